// The host's error state on POSIX: errno alone.
#include <cerrno>

#include "os/host_errors.h"

namespace tavrel {

Host_Errors keep_host_errors() noexcept { return {errno, 0}; }

void restore_host_errors(Host_Errors kept) noexcept { errno = kept.error_number; }

}  // namespace tavrel
