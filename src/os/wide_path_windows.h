// The library's fixed paths in the wide form the Windows file calls take.
#pragma once

#include <windows.h>

namespace tavrel {

// The paths are fixed when the library is built and checked to be ASCII then, so widening
// them byte by byte is exact and needs no conversion call.
inline constexpr int MAX_PATH_UNITS = 1024;

struct Wide_Path {
    wchar_t units[MAX_PATH_UNITS];
    bool ok;
};

inline Wide_Path widen_path(const char* path) noexcept {
    Wide_Path wide;
    wide.ok = false;
    for (int i = 0; i < MAX_PATH_UNITS; ++i) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (byte >= 0x80) return wide;
        wide.units[i] = static_cast<wchar_t>(byte);
        if (byte == 0) {
            wide.ok = true;
            return wide;
        }
    }
    return wide;
}

}  // namespace tavrel
