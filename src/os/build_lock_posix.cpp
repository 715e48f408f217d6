// The locks on POSIX: a mutex in the process, flock on a descriptor of the folder, and an
// open-file-description lock on one byte of the build file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "os/build_lock.h"
#include "os/retrying_posix.h"

namespace tavrel {
namespace {

pthread_mutex_t build_number_lock = PTHREAD_MUTEX_INITIALIZER;

// The descriptors of the section in flight, for a child forked in the middle of it. Set under
// build_number_lock, and always cleared before the descriptors are closed, so that a child
// never closes a descriptor that another opening has taken since.
int in_flight_folder = -1;
int in_flight_file = -1;
bool fork_handler_registered = false;

uint64_t pause_random = 0;  // under build_number_lock

#if defined(F_OFD_SETLK)
// Locks of the open file description: they belong to our descriptor alone, are not lost when
// another descriptor of the file in this process is closed, and no other descriptor of this
// process passes them.
constexpr int OWN_LOCK = F_OFD_SETLK;
#else
constexpr int OWN_LOCK = F_SETLK;
#endif

struct Wait {
    timespec start;
    bool started;
    int64_t bound_us;
};

int64_t microseconds_since(const timespec& start) noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
}

void pause_for(int64_t microseconds) noexcept {
    timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&pause, nullptr);  // a signal only cuts the pause short
}

uint32_t random_for_pause() noexcept {
    if (pause_random == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        pause_random = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                       static_cast<uint64_t>(now.tv_sec) << 40 ^ 0x9E3779B97F4A7C15ULL;
    }
    return next_random(pause_random);
}

// Sleeps before the next try; false once the bound is reached. The clock is read only once a
// lock is found held.
bool pause_within(Wait& wait) noexcept {
    if (!wait.started) {
        clock_gettime(CLOCK_MONOTONIC, &wait.start);
        wait.started = true;
    }
    int64_t waited = microseconds_since(wait.start);
    if (waited >= wait.bound_us) return false;
    int64_t pause = next_pause_us(waited, random_for_pause());
    int64_t rest = wait.bound_us - waited;
    pause_for(rest < pause ? rest : pause);
    return true;
}

Lock_Try try_folder(int descriptor) noexcept {
    if (retrying([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) return Lock_Try::Taken;
    return errno == EWOULDBLOCK ? Lock_Try::Held : Lock_Try::None;
}

int set_byte_lock(int descriptor, int command, short type) noexcept {
    struct flock byte{};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(LOCKED_BYTE_OFFSET);
    byte.l_len = 1;
    byte.l_pid = 0;
    return retrying([&] { return fcntl(descriptor, command, &byte); });
}

// A kernel without open-file-description locks refuses the command (EINVAL); the classic lock
// then serves, which is why the held descriptor serves the read and the write as well.
Lock_Try try_file(int descriptor, bool writable) noexcept {
    short type = writable ? F_WRLCK : F_RDLCK;
    int set = set_byte_lock(descriptor, OWN_LOCK, type);
    if (set != 0 && errno == EINVAL && OWN_LOCK != F_SETLK) set = set_byte_lock(descriptor, F_SETLK, type);
    if (set == 0) return Lock_Try::Taken;
    return errno == EAGAIN || errno == EACCES ? Lock_Try::Held : Lock_Try::None;
}

int open_retrying(const char* path, int flags) noexcept {
    return retrying([&] { return open(path, flags); });
}

// The build file, for reading and writing where this user may, else for reading. Only a
// regular file is locked, and only a regular file is opened to be locked: a FIFO opened for
// both would make us its writer, and one that came and went ends the read of the FIFO's
// reader; a device has nothing to keep.
Held_File open_for_lock(const char* path) noexcept {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return NO_HELD_FILE;
    constexpr int FLAGS = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Held_File file{open_retrying(path, O_RDWR | FLAGS), true, -1};
    if (file.handle < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        file = {open_retrying(path, O_RDONLY | FLAGS), false, -1};
    return file.handle < 0 ? NO_HELD_FILE : file;
}

void close_kept(int descriptor, bool unlock_file) noexcept {
    // Without the fork handler, a child forked meanwhile shares the lock: give it up first.
    if (!fork_handler_registered) {
        if (unlock_file)
            set_byte_lock(descriptor, OWN_LOCK, F_UNLCK);
        else
            flock(descriptor, LOCK_UN);
    }
    close(descriptor);
}

// In the child only the forking thread lives on: a lock that another thread held would stay
// held for ever, and that thread's section would keep the project locked as long as the child
// lives. The descriptors are only closed, never unlocked: the locks are the parent's too.
void renew_in_child() noexcept {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    build_number_lock = fresh;
    int folder = in_flight_folder;
    int file = in_flight_file;
    in_flight_folder = -1;
    in_flight_file = -1;
    if (folder >= 0) close(folder);
    if (file >= 0) close(file);
    pause_random = 0;
}

}  // namespace

// glibc takes a library's fork handlers away when dlclose unloads it; elsewhere a handler
// could outlive the code it points to, so none is registered there.
void prepare_build_lock() noexcept {
#if defined(__GLIBC__)
    if (!fork_handler_registered) fork_handler_registered = pthread_atfork(nullptr, nullptr, renew_in_child) == 0;
#endif
}

// A thread cancelled inside a call would leave the locks taken for ever, so a locked call is
// never cancelled; a cancellation asked for meanwhile waits for the call's end.
Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&build_number_lock);
    int saved_errno = errno;
    Build_Lock lock{NO_FOLDER_LOCK, NO_HELD_FILE, nil, true, Waited_For::Nothing, bound_ms, cancel_state};
    Wait wait{{}, false, int64_t{bound_ms} * 1000};

    int descriptor = open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        lock.folder_error = platform_error(errno);
    } else {
        Lock_Try tried = try_within([&] { return try_folder(descriptor); }, [&] { return pause_within(wait); });
        if (tried == Lock_Try::Taken) {
            lock.folder_lock = descriptor;
            in_flight_folder = descriptor;
        } else {
            close(descriptor);
            if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::Folder);
        }
    }

    if (lock.taken) {
        Held_File held = open_for_lock(file);
        if (held.handle != NO_FILE) {
            int kept = static_cast<int>(held.handle);
            Lock_Try tried =
                try_within([&] { return try_file(kept, held.writable); }, [&] { return pause_within(wait); });
            if (tried == Lock_Try::Taken) {
                lock.file = held;
                in_flight_file = kept;
            } else {
                close(kept);
                if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::File);
            }
        }
    }
    if (!lock.taken) give_back_project_locks(lock);
    errno = saved_errno;
    return lock;
}

void give_back_project_locks(Build_Lock& lock) noexcept {
    int saved_errno = errno;
    if (lock.file.handle != NO_FILE) {
        in_flight_file = -1;
        close_kept(static_cast<int>(lock.file.handle), true);
        lock.file = NO_HELD_FILE;
    }
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        in_flight_folder = -1;
        close_kept(static_cast<int>(lock.folder_lock), false);
        lock.folder_lock = NO_FOLDER_LOCK;
    }
    errno = saved_errno;
}

void give_back_build_lock(Build_Lock& lock) noexcept {
    give_back_project_locks(lock);
    int thread_state = lock.thread_state;  // `lock` may be the next holder's once unlocked
    pthread_mutex_unlock(&build_number_lock);
    pthread_setcancelstate(thread_state, nullptr);
}

}  // namespace tavrel
