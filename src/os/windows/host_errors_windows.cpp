// The host's error state on Windows: the thread's last error and the C runtime's errno.
#include <windows.h>

#include <cerrno>

#include "os/host_errors.h"

namespace tavrel {

Host_Errors keep_host_errors() noexcept { return {errno, static_cast<uint32_t>(GetLastError())}; }

// The last error last: setting errno may make calls of its own.
void restore_host_errors(Host_Errors kept) noexcept {
    errno = kept.error_number;
    SetLastError(static_cast<DWORD>(kept.last_error));
}

}  // namespace tavrel
