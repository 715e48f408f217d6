// The build-number store: the two exports, the number they share and the load-time routine.
#pragma once

#include "tavrel_helper.h"

namespace tavrel {

inline constexpr char BUILD_PATH[] = TAVREL_BUILD_PATH;

// The last number read or written; 0 at load.
extern double build_number;

// What the load hook runs: at load, library_startup and then library_main; at unload,
// library_cleanup.
void library_startup() noexcept;
void library_main() noexcept;
void library_cleanup() noexcept;

}  // namespace tavrel
