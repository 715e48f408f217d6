// The process's standard output and standard error, as the line printer and the fault
// reports reach them. The platform half lives in std_stream_<platform>.cpp.
#pragma once

#include <string_view>

namespace tavrel {

// Creates `std_out` from the standard output as it stands now; later changes to the
// process's standard output are not followed. Cannot fail: with no usable standard output
// every later stream write fails.
void open_std_stream() noexcept;

// Gives back what open_std_stream took, where the platform took anything.
void close_std_stream() noexcept;

// One stream write: under the write lock (unless the caller keeps other writers away itself),
// in chunks of at most MAX_WRITE_CHUNK bytes, until all bytes are taken (true) or a write
// fails or takes nothing (false). Empty: no call, true.
bool write_std_stream(std::string_view bytes, bool take_write_lock = true) noexcept;

// A whole fault report, straight to the standard error as it is at this moment, in one write
// (a write of up to PIPE_BUF bytes arrives whole through a pipe, unmixed with other writers'):
// no lock, no allocation; failures are ignored.
void write_std_error(std::string_view report) noexcept;

// In a child forked while another thread wrote, the write lock would stay taken for ever: the
// child starts with a free one. Nothing to do where processes do not fork.
void renew_std_stream_lock() noexcept;

inline constexpr long long MAX_WRITE_CHUNK = 1LL << 30;

}  // namespace tavrel
