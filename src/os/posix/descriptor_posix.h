// The library's own descriptors on POSIX: never 0, 1 or 2. A host may have closed its standard
// streams, and whatever it then writes to 1 or 2 must never reach a file of ours.
#pragma once

#include <sys/types.h>

namespace tavrel {

// open(2), made again while a signal interrupts it, at a descriptor of 3 or above. When the open
// lands on a free standard slot, the descriptor is moved above 2 and every free standard slot
// is filled with /dev/null: the host's writes to 1 and 2 go nowhere rather than into our file,
// and our later opens land above 2.
int open_above_standard_streams(const char* path, int flags, mode_t mode = 0) noexcept;

// The same, for `name` in the folder open at `folder` (openat(2)); AT_FDCWD for the working
// directory.
int open_above_standard_streams_at(int folder, const char* name, int flags, mode_t mode = 0) noexcept;

// Fills every free standard slot with /dev/null, for a section about to open the build file
// without having opened its folder first (which would have found a free slot by landing on it).
// An open and a close where no slot is free.
void fill_standard_streams() noexcept;

}  // namespace tavrel
