// The host's own error state, which the exports leave as it was when they were called: a host
// that tests errno or GetLastError after an unrelated call of its own must never find ours.
// The platform half lives in host_errors_<platform>.cpp.
#pragma once

#include <cstdint>

namespace tavrel {

struct Host_Errors {
    int error_number;     // errno
    uint32_t last_error;  // the thread's last error where the platform keeps one, else 0
};

Host_Errors keep_host_errors() noexcept;
void restore_host_errors(Host_Errors kept) noexcept;

}  // namespace tavrel
