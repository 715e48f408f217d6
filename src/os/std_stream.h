// The process's standard output and standard error, as the line printer and the fault
// reports reach them. The platform half lives in std_stream_<platform>.cpp.
#pragma once

#include <string_view>

namespace tavrel {

// Creates `std_out` from a duplicate of the standard output as it stands now; later changes to the
// process's standard output are not followed. Cannot fail: with no usable standard output
// every later stream write fails.
void open_std_stream() noexcept;

// Gives back what open_std_stream took, where the platform took anything.
void close_std_stream() noexcept;

// One stream write, in chunks of at most MAX_WRITE_CHUNK bytes, until all bytes are taken
// (true) or a write fails or takes nothing (false). Empty: no call, true. It takes no lock:
// the library prints its lines in the turn of its build lock, and a write call of a line is
// never split by another thread's write.
bool write_std_stream(std::string_view bytes) noexcept;

// A whole fault report, straight to the standard error as it is at this moment, in one write
// (a write of up to PIPE_BUF bytes arrives whole through a pipe, unmixed with other writers'):
// no lock, no allocation; failures are ignored.
void write_std_error(std::string_view report) noexcept;

inline constexpr long long MAX_WRITE_CHUNK = 1LL << 30;

}  // namespace tavrel
