// The build-number store: the two exports, the number they share and the load-time routine.
#pragma once

#include <cstddef>

#include "tavrel_helper.h"

namespace tavrel {

inline constexpr char BUILD_PATH[] = TAVREL_BUILD_PATH;

// BUILD_PATH up to its last "/", "." when it has none: the folder whose lock gives the calls
// their turns. Its text is never longer than BUILD_PATH's, or than ".".
struct Build_Folder {
    char path[sizeof BUILD_PATH < 2 ? 2 : sizeof BUILD_PATH];
};

constexpr Build_Folder folder_of_build_path() noexcept {
    Build_Folder folder{};
    size_t end = sizeof BUILD_PATH - 1;
    while (end > 0 && BUILD_PATH[end - 1] != '/') --end;
    if (end == 0) {
        folder.path[0] = '.';
        return folder;
    }
    // "/build.txt" lies in the root, which the cut alone would leave empty.
    size_t length = end == 1 ? 1 : end - 1;
    for (size_t i = 0; i < length; ++i) folder.path[i] = BUILD_PATH[i];
    return folder;
}

inline constexpr Build_Folder BUILD_FOLDER = folder_of_build_path();

// The last number read or written; 0 at load. Read and written only under the build lock.
extern double build_number;

// What the load hook runs: at load, library_startup and then library_main; at unload,
// library_cleanup.
void library_startup() noexcept;
void library_main() noexcept;
void library_cleanup() noexcept;

}  // namespace tavrel
