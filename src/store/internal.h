// The exports' bodies, with the result of their checks, for the load-time routine: it must
// stop at the first failed check, which the exports themselves cannot tell it. The bodies take
// no lock: their callers hold the build lock around them.
#pragma once

#include "store/build_lock.h"

namespace tavrel {

// Reads the file into build_number; false after a failed check.
bool read_build_number(const Build_Lock& lock) noexcept;

// Raises build_number and writes it over the file; false after a failed check.
bool raise_build_number(const Build_Lock& lock) noexcept;

}  // namespace tavrel
