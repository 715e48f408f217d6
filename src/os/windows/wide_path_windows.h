// The library's fixed paths in the wide form the Windows file calls take.
#pragma once

#include <windows.h>

#include <cstddef>

namespace tavrel {

// The library opens only the build file and its folder, whose paths are fixed when it is built
// and checked to be printable ASCII then: widening them byte by byte is exact, and room for the
// build file's path is room for its folder's, or for ".".
inline constexpr size_t PATH_UNITS = sizeof TAVREL_BUILD_PATH < 2 ? 2 : sizeof TAVREL_BUILD_PATH;

struct Wide_Path {
    wchar_t units[PATH_UNITS];
};

inline Wide_Path widen_path(const char* path) noexcept {
    Wide_Path wide;
    size_t i = 0;
    for (; i + 1 < PATH_UNITS && path[i] != 0; ++i) wide.units[i] = static_cast<wchar_t>(path[i]);
    wide.units[i] = 0;
    return wide;
}

}  // namespace tavrel
