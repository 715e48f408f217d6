// The locks on POSIX: a mutex in the process, and flock on a descriptor of the folder.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "store/build_lock.h"

namespace tavrel {
namespace {

pthread_mutex_t build_number_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr long MAX_PAUSE_MS = 32;

int64_t milliseconds_since(const timespec& start) noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void pause_for(long milliseconds) noexcept {
    timespec pause{0, milliseconds * 1000000};
    nanosleep(&pause, nullptr);  // a signal only cuts the pause short
}

// flock itself cannot wait with a bound, so a refused try is tried again after pauses that
// double up to MAX_PAUSE_MS; the clock is read only once the lock is found taken.
bool lock_folder_within(int descriptor, int32_t bound_ms) noexcept {
    timespec start{};
    bool waiting = false;
    long pause = 1;
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;  // no such locks here (a network file system)
        if (!waiting) {
            clock_gettime(CLOCK_MONOTONIC, &start);
            waiting = true;
        }
        int64_t waited = milliseconds_since(start);
        if (waited >= bound_ms) return false;
        int64_t rest = bound_ms - waited;
        pause_for(rest < pause ? static_cast<long>(rest) : pause);
        if (pause < MAX_PAUSE_MS) pause *= 2;
    }
}

}  // namespace

// A thread cancelled inside a call would leave both locks taken for ever, so a locked call
// is never cancelled; a cancellation asked for meanwhile waits for the call's end.
Build_Lock take_build_lock(const char* folder, int32_t bound_ms) noexcept {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&build_number_lock);
    int saved_errno = errno;
    Build_Lock lock{NO_FOLDER_LOCK, nil, cancel_state};
    int descriptor;
    do descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        lock.folder_error = platform_error(errno);
    else if (lock_folder_within(descriptor, bound_ms))
        lock.folder_lock = descriptor;
    else
        close(descriptor);
    errno = saved_errno;
    return lock;
}

// Unlocked before the close: a child that the host forked meanwhile shares the descriptor's
// lock and must not keep it.
void give_back_build_lock(Build_Lock lock) noexcept {
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        int saved_errno = errno;
        int descriptor = static_cast<int>(lock.folder_lock);
        flock(descriptor, LOCK_UN);
        close(descriptor);
        errno = saved_errno;
    }
    pthread_mutex_unlock(&build_number_lock);
    pthread_setcancelstate(lock.thread_state, nullptr);
}

}  // namespace tavrel
