// The sections that the exports and the load-time routine run their bodies in, and those
// bodies with the result of their checks: the routine must stop at the first failed check,
// which the exports themselves cannot tell it.
#pragma once

#include <cstdint>

namespace tavrel {

// Takes the locks (waiting up to `bound_ms` for the project's) and makes the check that the
// turn was given; false after that check failed. Every begin_section is followed by
// end_section, whatever it gave.
bool begin_section(int32_t bound_ms) noexcept;

// Gives the project's locks back, then prints what the section kept, in the order it arose,
// and its report, and gives the process-wide lock back last.
void end_section() noexcept;

// Reads the file into build_number, keeping its two lines; false after a failed check.
bool read_build_number() noexcept;

// Raises build_number and writes it over the file; false after a failed check.
bool raise_build_number() noexcept;

// Keeps a line of build_number, to be printed at the section's end.
void keep_number_line() noexcept;

}  // namespace tavrel
