// The working directory through GetCurrentDirectoryW, converted to UTF-8 in one call.
#include <windows.h>

#include "os/working_directory.h"

namespace tavrel {
namespace {

constexpr DWORD STACK_UNITS = 1024;

Error last_error() noexcept { return platform_error(static_cast<int64_t>(GetLastError())); }

// The name's units, from `stack` when it fits and from `wide_heap` beyond; `units` is the
// name's length without its terminating zero.
Error query_wide(wchar_t* stack, Byte_Buffer& wide_heap, const wchar_t*& wide, DWORD& units) noexcept {
    // With room enough the call gives the length without the zero; else the size it needs,
    // the zero included.
    units = GetCurrentDirectoryW(STACK_UNITS, stack);
    if (units == 0) return last_error();
    wide = stack;
    if (units < STACK_UNITS) return nil;
    Allocator_Error grown = reserve_bytes(wide_heap, units * sizeof(wchar_t));
    if (grown != Allocator_Error::None) return allocator_error(grown);
    wchar_t* heap_units = reinterpret_cast<wchar_t*>(wide_heap.bytes);
    DWORD filled = GetCurrentDirectoryW(units, heap_units);
    if (filled == 0) return last_error();
    // Another thread moved to a longer directory between the two calls.
    if (filled >= units) return platform_error(ERROR_INSUFFICIENT_BUFFER);
    wide = heap_units;
    units = filled;
    return nil;
}

// A UTF-16 unit never needs more than three UTF-8 bytes, so one conversion call is enough.
Error convert_to_utf8(const wchar_t* wide, DWORD units, Working_Directory& directory) noexcept {
    size_t room = 3 * (static_cast<size_t>(units) + 1);
    char* text = directory.stack;
    if (room > sizeof directory.stack) {
        Allocator_Error grown = reserve_bytes(directory.heap, room);
        if (grown != Allocator_Error::None) return allocator_error(grown);
        text = directory.heap.bytes;
    } else {
        room = sizeof directory.stack;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(units + 1), text,
                                    static_cast<int>(room), nullptr, nullptr);
    if (bytes == 0) return nil;  // not valid UTF-16: no text, and no error either
    directory.text = {text, static_cast<size_t>(bytes - 1)};  // the count takes in the zero
    return nil;
}

}  // namespace

Error query_working_directory(Working_Directory& directory) noexcept {
    directory.heap = EMPTY_BUFFER;
    directory.text = {};
    wchar_t stack[STACK_UNITS];
    Byte_Buffer wide_heap = EMPTY_BUFFER;
    const wchar_t* wide = nullptr;
    DWORD units = 0;
    Error error = query_wide(stack, wide_heap, wide, units);
    if (error == nil) error = convert_to_utf8(wide, units, directory);
    release_bytes(wide_heap);
    return error;
}

}  // namespace tavrel
