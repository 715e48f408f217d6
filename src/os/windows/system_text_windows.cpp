// Error texts from the system's message table, asked for in US English so that a report reads
// the same on every machine, in the user's language where the system has no English text.
// FormatMessageA would allocate, so the wide form fills a stack buffer and is converted.
#include <windows.h>

#include "os/system_text.h"

namespace tavrel {
namespace {

constexpr DWORD FLAGS = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

DWORD message_of(DWORD code, wchar_t* into, DWORD units) noexcept {
    DWORD length = FormatMessageW(FLAGS, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), into, units,
                                  nullptr);
    if (length == 0) length = FormatMessageW(FLAGS, nullptr, code, 0, into, units, nullptr);
    return length;
}

}  // namespace

System_Text system_text(int64_t code) noexcept {
    System_Text text;
    text.length = 0;
    wchar_t wide[SYSTEM_TEXT_BYTES / 3];  // a UTF-16 unit takes at most three UTF-8 bytes
    DWORD units = message_of(static_cast<DWORD>(code), wide, SYSTEM_TEXT_BYTES / 3);
    while (units > 0 && (wide[units - 1] == L'\n' || wide[units - 1] == L'\r')) --units;
    if (units > 0) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), text.bytes,
                                        static_cast<int>(SYSTEM_TEXT_BYTES), nullptr, nullptr);
        text.length = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    }
    return text;
}

}  // namespace tavrel
