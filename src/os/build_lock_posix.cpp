// The locks on POSIX: a mutex in the process, which a thread already inside a call is refused
// by a flag of its own, flock on a descriptor of the folder, and open-file-description locks
// on two bytes of the build file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

#include "os/build_lock.h"
#include "os/descriptor_posix.h"
#include "os/retrying_posix.h"

namespace tavrel {
namespace {

pthread_mutex_t build_number_lock = PTHREAD_MUTEX_INITIALIZER;

// Whether this thread is inside a call: set before the process-wide lock is tried, cleared
// once it is given back or refused. A signal handler that calls the library on this thread
// sees it at every instant of the outer call, where an error-checking mutex (EDEADLK) misses
// the instants between the change of its lock word and of its owner's record, and the handler
// would wait out its bound behind itself. Initial-exec: each access is one load from the
// thread pointer, with no call into the loader; the flag takes a byte of the static reserve.
__attribute__((tls_model("initial-exec"))) thread_local bool inside_call = false;

// The descriptors of the section in flight, for a child forked in the middle of it: each is
// set the moment its open returns, before any lock is tried, and cleared only once its lock
// has been given back, just before its close, so that a child never closes a descriptor that
// another opening has taken since.
int in_flight_folder = -1;
int in_flight_file = -1;
bool fork_handler_registered = false;

#if defined(F_OFD_SETLK)
// Locks of the open file description: they belong to our descriptor alone, are not lost when
// another descriptor of the file in this process is closed, and no other descriptor of this
// process passes them.
constexpr int OWN_LOCK = F_OFD_SETLK;
#else
constexpr int OWN_LOCK = F_SETLK;
#endif

// The command that locked the file's low byte: a kernel without open-file-description locks
// refuses them (EINVAL), and the classic lock then serves. Under build_number_lock.
int byte_lock_command = OWN_LOCK;

// The wait for the process-wide lock sleeps in the kernel, woken by the unlock, in slices
// whose ends are on the wall clock (pthread_mutex_timedlock, which every tool that checks
// threads knows; valgrind 3.19's helgrind does not know pthread_mutex_clocklock and would see
// every section as unlocked). The bound is measured on the steady clock between the slices,
// so a step of the wall clock stretches or shortens one slice only.
constexpr int64_t MOST_SLICE_US = 50000;

int lock_within(int64_t rest_us) noexcept {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    int64_t slice = rest_us < MOST_SLICE_US ? rest_us : MOST_SLICE_US;
    int64_t nanoseconds = deadline.tv_nsec + slice * 1000;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return pthread_mutex_timedlock(&build_number_lock, &deadline);
}

// A thread already inside a call is refused by its flag. The fences keep the compiler from
// moving the flag's stores across the mutex calls, which is all that a handler on the same
// thread needs.
Lock_Try take_process_lock(Wait& wait) noexcept {
    if (inside_call) return Lock_Try::None;
    inside_call = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int locked = pthread_mutex_trylock(&build_number_lock);
    while (locked == EBUSY || locked == ETIMEDOUT) {
        int64_t rest = rest_of_wait(wait);
        if (rest == 0) break;
        locked = lock_within(rest);
    }
    if (locked == 0) return Lock_Try::Taken;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inside_call = false;
    return Lock_Try::Held;
}

Lock_Try try_folder(int descriptor) noexcept {
    if (retrying([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) return Lock_Try::Taken;
    return errno == EWOULDBLOCK ? Lock_Try::Held : Lock_Try::None;
}

// Hosts of every platform and machine meet on these bytes: a 32-bit off_t would cut 2^62 to 0.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64: the lock bytes lie past 2^31");
static_assert(OLD_LOCKED_BYTE_OFFSET <= std::numeric_limits<off_t>::max());

// One byte from `offset`, or with `length` 0 every byte from there on.
int set_byte_lock(int descriptor, int command, short type, int64_t offset, off_t length) noexcept {
    struct flock byte{};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(offset);
    byte.l_len = length;
    byte.l_pid = 0;
    return retrying([&] { return fcntl(descriptor, command, &byte); });
}

Lock_Try tried_byte(int set) noexcept {
    if (set == 0) return Lock_Try::Taken;
    return errno == EAGAIN || errno == EACCES ? Lock_Try::Held : Lock_Try::None;
}

Lock_Try try_low_byte(int descriptor, short type) noexcept {
    byte_lock_command = OWN_LOCK;
    int set = set_byte_lock(descriptor, OWN_LOCK, type, LOCKED_BYTE_OFFSET, 1);
    if (set != 0 && errno == EINVAL && OWN_LOCK != F_SETLK) {
        byte_lock_command = F_SETLK;
        set = set_byte_lock(descriptor, F_SETLK, type, LOCKED_BYTE_OFFSET, 1);
    }
    return tried_byte(set);
}

// A file system that refuses the offset (EINVAL) has only the low byte, which every host of
// this release takes: the byte of 1.1's hosts is skipped there.
Lock_Try try_old_byte(int descriptor, short type) noexcept {
    return tried_byte(set_byte_lock(descriptor, byte_lock_command, type, OLD_LOCKED_BYTE_OFFSET, 1));
}

// Both bytes at once: every byte from the low one on.
void unlock_bytes(int descriptor) noexcept {
    set_byte_lock(descriptor, byte_lock_command, F_UNLCK, LOCKED_BYTE_OFFSET, 0);
}

// The build file, for reading and writing where this user may, else for reading. Only a
// regular file is locked, and only a regular file is opened to be locked: a FIFO opened for
// both would make us its writer, and one that came and went ends the read of the FIFO's
// reader; a device has nothing to keep.
Held_File open_for_lock(const char* path) noexcept {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return NO_HELD_FILE;
    constexpr int FLAGS = O_NONBLOCK | O_NOCTTY;
    Held_File file{open_above_standard_streams(path, O_RDWR | FLAGS), true, -1};
    if (file.handle < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        file = {open_above_standard_streams(path, O_RDONLY | FLAGS), false, -1};
    if (file.handle < 0) return NO_HELD_FILE;
    in_flight_file = static_cast<int>(file.handle);
    return file;
}

struct Identity {
    dev_t device;
    ino_t inode;
    int64_t size;
    bool known;
};

// The locked descriptor's identity and size, with no page of the file left cached: a client
// of a distributed file system would otherwise read its own old pages and its own old size
// after another machine's write. AT_STATX_FORCE_SYNC asks the server.
Identity identity_by_fstat(int descriptor) noexcept {
    struct stat plain;
    if (fstat(descriptor, &plain) != 0) return {0, 0, -1, false};
    return {plain.st_dev, plain.st_ino, static_cast<int64_t>(plain.st_size), true};
}

#if defined(STATX_SIZE)
Identity identity_of_descriptor(int descriptor) noexcept {
    struct statx status;
    if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &status) == 0)
        return {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                static_cast<int64_t>(status.stx_size), true};
    return errno == ENOSYS ? identity_by_fstat(descriptor) : Identity{0, 0, -1, false};
}
#else
Identity identity_of_descriptor(int descriptor) noexcept { return identity_by_fstat(descriptor); }
#endif

// Whether the path still names the locked file: a tool that saves the file by writing a new
// one and renaming it over the old may have done so while this section waited. The file's
// size is taken fresh on the way.
bool still_at_path(const char* path, Held_File& file) noexcept {
    int descriptor = static_cast<int>(file.handle);
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    Identity locked = identity_of_descriptor(descriptor);
    struct stat at_path;
    if (stat(path, &at_path) != 0) return false;
    file.size = locked.size;
    return !locked.known || (locked.device == at_path.st_dev && locked.inode == at_path.st_ino);
}

// The lock is given back before the close: a child forked since the open shares the open
// file description, and its copy would keep the lock otherwise.
void give_back_file(int descriptor) noexcept {
    unlock_bytes(descriptor);
    in_flight_file = -1;
    close(descriptor);
}

void give_back_folder(int descriptor) noexcept {
    flock(descriptor, LOCK_UN);
    in_flight_folder = -1;
    close(descriptor);
}

// The file's two bytes, within the wait; the file at the path again whenever the locked one
// was replaced meanwhile.
Lock_Try lock_file(const char* path, Held_File& file, Wait& wait) noexcept {
    auto pause = [&] { return pause_within(wait); };
    for (;;) {
        Held_File held = open_for_lock(path);
        if (held.handle == NO_FILE) return Lock_Try::None;
        int descriptor = static_cast<int>(held.handle);
        short type = held.writable ? F_WRLCK : F_RDLCK;
        Lock_Try tried = try_within([&] { return try_low_byte(descriptor, type); }, pause);
        if (tried == Lock_Try::Taken) {
            tried = try_within([&] { return try_old_byte(descriptor, type); }, pause);
            if (tried == Lock_Try::None) tried = Lock_Try::Taken;
        }
        if (tried == Lock_Try::Taken && still_at_path(path, held)) {
            file = held;
            return Lock_Try::Taken;
        }
        give_back_file(descriptor);
        if (tried != Lock_Try::Taken) return tried;
        if (rest_of_wait(wait) == 0) return Lock_Try::Held;
    }
}

// In the child only the forking thread lives on: a lock that another thread held would stay
// held for ever, and that thread's section would keep the project locked as long as the child
// lives. The descriptors are only closed, never unlocked: the locks are the parent's too.
void renew_in_child() noexcept {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    build_number_lock = fresh;
    inside_call = false;
    int folder = in_flight_folder;
    int file = in_flight_file;
    in_flight_folder = -1;
    in_flight_file = -1;
    if (folder >= 0) close(folder);
    if (file >= 0) close(file);
}

}  // namespace

int64_t monotonic_us() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void sleep_us(int64_t microseconds) noexcept {
    timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&pause, nullptr);  // a signal only cuts the pause short
}

uint64_t seed_for_pause() noexcept { return static_cast<uint64_t>(getpid()) << 32; }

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
    int saved_errno = errno;
    Build_Lock lock{NO_FOLDER_LOCK, NO_HELD_FILE, nil, true, Waited_For::Nothing, bound_ms, cancel_state, false};
    Wait wait = wait_for_ms(bound_ms);
    Lock_Try process = take_process_lock(wait);
    if (process != Lock_Try::Taken) {
        refuse_turn(lock, process == Lock_Try::None ? Waited_For::This_Thread : Waited_For::Process);
        pthread_setcancelstate(cancel_state, nullptr);  // the end of a call that holds nothing has no record
        errno = saved_errno;
        return lock;
    }
    lock.holds_process_lock = true;

    int descriptor = open_above_standard_streams(folder, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) {
        lock.folder_error = platform_error(errno);
        // The file's open must not land on a standard slot that the host has closed.
        fill_standard_streams();
    } else {
        in_flight_folder = descriptor;
        Lock_Try tried = try_within([&] { return try_folder(descriptor); }, [&] { return pause_within(wait); });
        if (tried == Lock_Try::Taken) {
            lock.folder_lock = descriptor;
        } else {
            in_flight_folder = -1;
            close(descriptor);
            if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::Folder);
        }
    }

    if (lock.taken && lock_file(file, lock.file, wait) == Lock_Try::Held) refuse_turn(lock, Waited_For::File);
    if (!lock.taken) give_back_project_locks(lock);
    errno = saved_errno;
    return lock;
}

void give_back_project_locks(Build_Lock& lock) noexcept {
    int saved_errno = errno;
    if (lock.file.handle != NO_FILE) {
        give_back_file(static_cast<int>(lock.file.handle));
        lock.file = NO_HELD_FILE;
    }
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        give_back_folder(static_cast<int>(lock.folder_lock));
        lock.folder_lock = NO_FOLDER_LOCK;
    }
    errno = saved_errno;
}

void give_back_build_lock(Build_Lock& lock) noexcept {
    give_back_project_locks(lock);
    int thread_state = lock.thread_state;  // `lock` may be the next holder's once unlocked
    if (!lock.holds_process_lock) return;
    lock.holds_process_lock = false;
    pthread_mutex_unlock(&build_number_lock);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inside_call = false;
    pthread_setcancelstate(thread_state, nullptr);
}

}  // namespace tavrel
