// The working directory through GetCurrentDirectoryW, converted to UTF-8 in one call.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "store/working_directory.h"

namespace tavrel {

Directory_Result query_working_directory() noexcept {
    DWORD units = GetCurrentDirectoryW(0, nullptr);  // the terminating zero included
    if (units == 0) return {{}, platform_error(static_cast<int64_t>(GetLastError()))};
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[units]);
    if (!wide) return {{}, allocator_error(Allocator_Error::Out_Of_Memory)};
    DWORD filled = GetCurrentDirectoryW(units, wide.get());
    if (filled == 0) return {{}, platform_error(static_cast<int64_t>(GetLastError()))};
    // Another thread moved to a longer directory between the two calls.
    if (filled >= units) return {{}, platform_error(ERROR_INSUFFICIENT_BUFFER)};

    // A UTF-16 unit never needs more than three UTF-8 bytes, so one conversion call is enough.
    std::string text;
    try {
        text.resize(3 * static_cast<size_t>(units));
    } catch (...) {
        return {{}, allocator_error(Allocator_Error::Out_Of_Memory)};
    }
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.get(), static_cast<int>(filled + 1),
                                    text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    if (bytes == 0) return {{}, nil};  // not valid UTF-16: no text, and no error either
    text.resize(std::strlen(text.c_str()));
    return {std::move(text), nil};
}

}  // namespace tavrel
