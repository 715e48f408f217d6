// The Linux family: the kernel's statx, open-file-description locks, O_PATH, CLOCK_BOOTTIME
// and page-cache advice, and glibc's timed mutex wait, error texts and fork handlers.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cerrno>

#include "os/posix/descriptor_posix.h"
#include "os/posix/family.h"

namespace tavrel {

// AT_STATX_FORCE_SYNC: a client of a distributed file system would otherwise give its own old
// size after another machine's write. Any refusal (a kernel without statx, ENOSYS; glibc's
// emulation of it, EINVAL for the flag; a sandbox, EPERM) leaves fstat to serve.
bool fresh_identity(int descriptor, Posix_Identity& identity) noexcept {
#if defined(STATX_SIZE)
    struct statx status;
    if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &status) != 0 ||
        (status.stx_mask & (STATX_INO | STATX_SIZE)) != (STATX_INO | STATX_SIZE))
        return false;
    identity = {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, static_cast<int64_t>(status.stx_size)};
    return true;
#else
    (void)descriptor;
    (void)identity;
    return false;
#endif
}

// Locks of the open file description: they belong to our descriptor alone, are not lost when
// another descriptor of the file in this process is closed, and no other descriptor of this
// process passes them.
int own_byte_lock_command() noexcept {
#if defined(F_OFD_SETLK)
    return F_OFD_SETLK;
#else
    return F_SETLK;
#endif
}

// The wait sleeps in the kernel, woken by the unlock, in slices whose ends are on the wall
// clock (pthread_mutex_timedlock, which every tool that checks threads knows; valgrind 3.19's
// helgrind does not know pthread_mutex_clocklock and would see every section as unlocked).
// The caller measures its bound on the steady clock between the slices, so a step of the wall
// clock stretches or shortens one slice only.
int lock_mutex_within(pthread_mutex_t& mutex, int64_t rest_us) noexcept {
    constexpr int64_t MOST_SLICE_US = 50000;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    int64_t slice = rest_us < MOST_SLICE_US ? rest_us : MOST_SLICE_US;
    int64_t nanoseconds = deadline.tv_nsec + slice * 1000;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return pthread_mutex_timedlock(&mutex, &deadline);
}

void take_signal_back(const sigset_t& only) noexcept {
    timespec no_wait{0, 0};
    while (sigtimedwait(&only, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
}

void drop_page_cache(int descriptor) noexcept { posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED); }

int open_folder_to_reach(const char* folder) noexcept {
    return open_above_standard_streams(folder, O_PATH | O_DIRECTORY);
}

// CLOCK_BOOTTIME counts a suspended machine's sleep, which CLOCK_MONOTONIC leaves out.
int64_t suspend_counting_ms() noexcept {
    timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// glibc takes a library's fork handlers away when dlclose unloads it; another C library on
// Linux may not, and gets none.
bool register_fork_child(void (*renew)()) noexcept {
#if defined(__GLIBC__)
    return pthread_atfork(nullptr, nullptr, renew) == 0;
#else
    (void)renew;
    return false;
#endif
}

namespace {

// The GNU form gives the text, which may or may not be the buffer; the XSI form fills the
// buffer and gives 0.
[[maybe_unused]] const char* text_of_strerror_r(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* text_of_strerror_r(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : nullptr;
}

}  // namespace

// glibc's untranslated strerrordesc_np where it exists, else the standard strerror_r in
// whichever of its two forms the C library declares.
const char* untranslated_error_text(int code, char* buffer, size_t size) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    (void)buffer;
    (void)size;
    return strerrordesc_np(code);
#else
    return text_of_strerror_r(strerror_r(code, buffer, size), buffer);
#endif
}

}  // namespace tavrel
