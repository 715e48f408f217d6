// The locks on POSIX: a mutex in the process, which a thread already inside a call is refused
// by a flag of its own, flock on a descriptor of the folder, and open-file-description locks
// on two bytes of the build file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

#include "os/build_lock.h"
#include "os/posix/descriptor_posix.h"
#include "os/posix/family.h"
#include "os/posix/retrying_posix.h"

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

// The holder's cancellation state before its call, given back with the process-wide lock.
// Under build_number_lock.
int holder_cancel_state = PTHREAD_CANCEL_ENABLE;

// The command that locked the file's low byte: a kernel without open-file-description locks
// refuses them (EINVAL), and the classic lock then serves. Under build_number_lock.
int byte_lock_command = F_SETLK;

// A thread already inside a call is refused by its flag. The fences keep the compiler from
// moving the flag's stores across the mutex calls, which is all that a handler on the same
// thread needs.
Lock_Try take_process_lock(Wait& wait) noexcept {
    if (inside_call) return Lock_Try::Refused;
    inside_call = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int locked = pthread_mutex_trylock(&build_number_lock);
    while (locked == EBUSY || locked == ETIMEDOUT) {
        int64_t rest = rest_of_wait(wait);
        if (rest == 0) break;
        locked = lock_mutex_within(build_number_lock, rest);
    }
    if (locked == 0) return Lock_Try::Taken;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inside_call = false;
    return Lock_Try::Held;
}

Lock_Try try_folder(int descriptor) noexcept {
    if (retrying([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) return Lock_Try::Taken;
    return errno == EWOULDBLOCK ? Lock_Try::Held : Lock_Try::Refused;
}

// Hosts of every platform and machine meet on these bytes: a 32-bit off_t would cut the old one
// to 0.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64: the lock bytes lie past 32-bit offsets");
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
    return errno == EAGAIN || errno == EACCES ? Lock_Try::Held : Lock_Try::Refused;
}

// The open file description's lock first, then the classic one, which every POSIX system has:
// any answer but another's hold (a kernel without the first, EINVAL; a sandbox's filter,
// EPERM or ENOSYS; a lock service that is down, ENOLCK) moves on to the next kind. The
// classic lock belongs to the process and would be lost on a close of any other descriptor
// of the file, but the section opens none. A refusal leaves the last answer in errno.
Lock_Try try_low_byte(int descriptor, short type) noexcept {
    byte_lock_command = own_byte_lock_command();
    Lock_Try tried = tried_byte(set_byte_lock(descriptor, byte_lock_command, type, LOCKED_BYTE_OFFSET, 1));
    if (tried == Lock_Try::Refused && byte_lock_command != F_SETLK) {
        byte_lock_command = F_SETLK;
        tried = tried_byte(set_byte_lock(descriptor, F_SETLK, type, LOCKED_BYTE_OFFSET, 1));
    }
    return tried;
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

// The build file's name in its folder: what follows the path's last "/".
const char* name_in_folder(const char* path) noexcept {
    const char* name = path;
    for (const char* at = path; *at != 0; ++at)
        if (*at == '/') name = at + 1;
    return name;
}

// Where the section reaches the file: through the folder it opened, else (no folder could be
// opened) through the path, which then fails as the folder did or finds the same file.
struct Place {
    int folder;        // a descriptor of the folder, or AT_FDCWD
    const char* name;  // the file's name there
};

Place place_of(const Build_Lock& lock, const char* path) noexcept {
    if (lock.folder == NO_FOLDER_LOCK) return {AT_FDCWD, path};
    return {static_cast<int>(lock.folder), name_in_folder(path)};
}

Posix_Identity identity_of_stat(const struct stat& plain) noexcept {
    return {plain.st_dev, plain.st_ino, static_cast<mode_t>(plain.st_mode & S_IFMT), static_cast<int64_t>(plain.st_size)};
}

// What stands at `name` in `folder`, as the family asks it where it can, else as fstatat
// does; 0 when known, else what the system answered.
int identity_of_name(int folder, const char* name, Posix_Identity& identity) noexcept {
    if (identity_at(folder, name, identity)) return 0;
    struct stat plain;
    if (fstatat(folder, name, &plain, 0) != 0) return errno;
    identity = identity_of_stat(plain);
    return 0;
}

// The build file, for reading and writing where this user may, else for reading. Only a
// regular file is locked, and only a regular file is opened to be locked: a FIFO opened for
// both would make us its writer, and one that came and went ends the read of the FIFO's
// reader; a device has nothing to keep.
void open_for_lock(Place place, Build_Lock& lock) noexcept {
    lock.file = NO_HELD_FILE;
    lock.file_error = nil;
    Posix_Identity status;
    if (int error = identity_of_name(place.folder, place.name, status); error != 0) {
        lock.file_state = error == ENOENT || error == ENOTDIR ? File_State::Missing : File_State::Unopened;
        lock.file_error = platform_error(error);
        return;
    }
    if (status.type != S_IFREG) {
        lock.file_state = File_State::Not_Regular;
        return;
    }
    constexpr int FLAGS = O_NONBLOCK | O_NOCTTY;
    Held_File file{open_above_standard_streams_at(place.folder, place.name, O_RDWR | FLAGS), true, -1, false};
    if (file.handle < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        lock.file_error = platform_error(errno);
        file = {open_above_standard_streams_at(place.folder, place.name, O_RDONLY | FLAGS), false, -1, false};
    }
    if (file.handle < 0) {
        lock.file_state = errno == ENOENT ? File_State::Missing : File_State::Unopened;
        lock.file_error = platform_error(errno);
        return;
    }
    in_flight_file = static_cast<int>(file.handle);
    lock.file = file;
    lock.file_state = File_State::Held;
}

// The locked descriptor's identity and size (`fresh`: asked of the file system itself) where
// the family can ask, else of fstat; 0 when known, else what the system answered.
int identity_of_descriptor(int descriptor, bool fresh, Posix_Identity& identity) noexcept {
    if (identity_of_open_file(descriptor, fresh, identity)) return 0;
    struct stat plain;
    if (fstat(descriptor, &plain) != 0) return errno;
    identity = identity_of_stat(plain);
    return 0;
}

// Whether the build file's device keeps its own pages, asked of the system once for as long
// as the file stays on that device. Under build_number_lock.
struct Page_Cache_Answer {
    dev_t device;
    bool known;
    bool own;
};

Page_Cache_Answer page_cache_answer{0, false, false};

// Whether the path still names the locked file: a tool that saves the file by writing a new
// one and renaming it over the old may have done so while this section waited, and the folder
// may have been moved. An identity that cannot be learned is never the same. Where this
// machine's pages of the file may not be the file's own (a client of a distributed file
// system would read its own old pages after another machine's write), none stays cached and
// the identity and size are asked of the file system itself. The first call asks the file
// system's type before anything; later ones take the last device's answer before the device
// is known, and where the device turns out another, ask again, dropping the pages and asking
// the identity afresh if they took them for the file's own. The file's size is taken on the
// way.
enum class Path_Check : uint8_t { Same, Changed, Unknown };

Path_Check check_path(const char* path, Held_File& file, int& error) noexcept {
    int descriptor = static_cast<int>(file.handle);
    const bool known = page_cache_answer.known;
    bool own = known ? page_cache_answer.own : page_cache_is_own(descriptor);
    if (!own) drop_page_cache(descriptor);
    Posix_Identity locked;
    error = identity_of_descriptor(descriptor, !own, locked);
    if (error != 0) return Path_Check::Unknown;
    if (!known) {
        page_cache_answer = {locked.device, true, own};
    } else if (locked.device != page_cache_answer.device) {
        bool took_own = own;
        page_cache_answer = {locked.device, true, page_cache_is_own(descriptor)};
        own = page_cache_answer.own;
        if (took_own && !own) {
            drop_page_cache(descriptor);
            error = identity_of_descriptor(descriptor, true, locked);
            if (error != 0) return Path_Check::Unknown;
        }
    }
    Posix_Identity at_path;
    error = identity_of_name(AT_FDCWD, path, at_path);
    if (error != 0) return error == ENOENT || error == ENOTDIR ? Path_Check::Changed : Path_Check::Unknown;
    file.size = locked.size;
    file.own_pages = own;
    return locked.device == at_path.device && locked.inode == at_path.inode ? Path_Check::Same : Path_Check::Changed;
}

// The lock is given back before the close: a child forked since the open shares the open
// file description, and its copy would keep the lock otherwise.
void give_back_file(int descriptor) noexcept {
    unlock_bytes(descriptor);
    in_flight_file = -1;
    close(descriptor);
}

void give_back_folder(Build_Lock& lock) noexcept {
    if (lock.folder == NO_FOLDER_LOCK) return;
    int descriptor = static_cast<int>(lock.folder);
    if (lock.folder_lock != NO_FOLDER_LOCK) flock(descriptor, LOCK_UN);
    lock.folder_lock = NO_FOLDER_LOCK;
    lock.folder = NO_FOLDER_LOCK;
    in_flight_folder = -1;
    close(descriptor);
}

// The file's low byte, then 1.1's; a refusal leaves the system's answer in `refusal`.
Lock_Try lock_bytes(const Held_File& held, Build_Lock& lock, Wait& wait) noexcept {
    auto pause = [&] { return pause_within(wait); };
    int descriptor = static_cast<int>(held.handle);
    short type = held.writable ? F_WRLCK : F_RDLCK;
    Lock_Try tried = try_within([&] { return try_low_byte(descriptor, type); }, pause);
    if (tried == Lock_Try::Refused) lock.refusal = platform_error(errno);
    if (tried != Lock_Try::Taken) return tried;
    tried = try_within([&] { return try_old_byte(descriptor, type); }, pause);
    return tried == Lock_Try::Refused ? Lock_Try::Taken : tried;
}

// The file's two bytes, within the wait; the file at the path again whenever the locked one
// was replaced meanwhile, and after a pause whenever which file is which could not be learned.
// A section that finds no regular file to lock goes on holding none, and says what it found.
// False once the section is refused its turn.
bool lock_file(const char* path, Build_Lock& lock, Wait& wait) noexcept {
    Place place = place_of(lock, path);
    for (;;) {
        open_for_lock(place, lock);
        if (lock.file_state != File_State::Held) return true;
        Held_File held = lock.file;
        lock.file = NO_HELD_FILE;
        Lock_Try tried = lock_bytes(held, lock, wait);
        int error = 0;
        Path_Check check = tried == Lock_Try::Taken ? check_path(path, held, error) : Path_Check::Changed;
        if (check == Path_Check::Same) {
            lock.file = held;
            lock.granted_ms = boot_clock_ms();
            return true;
        }
        give_back_file(static_cast<int>(held.handle));
        lock.file_state = File_State::Unopened;
        Waited_For refused = tried == Lock_Try::Refused   ? Waited_For::No_Lock
                             : tried == Lock_Try::Held ? Waited_For::File
                                                       : Waited_For::Nothing;
        if (refused == Waited_For::Nothing && check == Path_Check::Unknown) {
            lock.refusal = platform_error(error);
            if (!pause_within(wait)) refused = Waited_For::No_Identity;
        } else if (refused == Waited_For::Nothing && rest_of_wait(wait) == 0) {
            refused = Waited_For::File;
        }
        if (refused != Waited_For::Nothing) {
            refuse_turn(lock, refused, wait);
            return false;
        }
    }
}

// The folder for the section: read access to lock it, where this user has it; else (a 0733
// folder of another user) a descriptor that only reaches into it, which takes no lock but
// still lets the section open and create the file in this very folder.
int open_folder(const char* folder) noexcept {
    int descriptor = open_above_standard_streams(folder, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0 && errno == EACCES) descriptor = open_folder_to_reach(folder);
    return descriptor;
}

// The folder, open and locked where it can be; false once the section is refused its turn.
bool lock_folder(const char* folder, Build_Lock& lock, Wait& wait) noexcept {
    lock.folder_error = nil;
    int descriptor = open_folder(folder);
    if (descriptor < 0) {
        lock.folder_error = platform_error(errno);
        // The file's open must not land on a standard slot that the host has closed.
        fill_standard_streams();
        return true;
    }
    lock.folder = descriptor;
    in_flight_folder = descriptor;
    Lock_Try tried = try_within([&] { return try_folder(descriptor); }, [&] { return pause_within(wait); });
    if (tried == Lock_Try::Taken) lock.folder_lock = descriptor;
    if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::Folder, wait);
    return lock.taken;
}

// Whether a section that found no file looked in the folder that stands at the path: one
// renamed away since it was opened holds no file of the project, and a first increase must not
// create the file there. A section that holds the file knows its folder by the file's own
// check of the path.
bool folder_still_at_path(const char* folder, const Build_Lock& lock) noexcept {
    if (lock.file_state != File_State::Missing || lock.folder == NO_FOLDER_LOCK) return true;
    Posix_Identity opened;
    Posix_Identity at_path;
    return identity_of_descriptor(static_cast<int>(lock.folder), false, opened) == 0 &&
           identity_of_name(AT_FDCWD, folder, at_path) == 0 && opened.device == at_path.device &&
           opened.inode == at_path.inode;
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

int64_t boot_clock_ms() noexcept { return suspend_counting_ms(); }

uint64_t seed_for_pause() noexcept { return static_cast<uint64_t>(getpid()) << 32; }

// Where a fork handler could outlive the code it points to, none is registered.
void prepare_build_lock() noexcept {
    if (!fork_handler_registered) fork_handler_registered = register_fork_child(renew_in_child);
}

// Every section closes what it opened.
void forget_build_lock() noexcept {}

// A thread cancelled inside a call would leave the locks taken for ever, so a locked call is
// never cancelled; a cancellation asked for meanwhile waits for the call's end.
Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    Build_Lock lock{NO_FOLDER_LOCK, NO_FOLDER_LOCK, NO_HELD_FILE, File_State::Missing, nil, nil, nil, true,
                    Waited_For::Nothing, bound_ms, 0, 0, false};
    // The clock starts with the call (a read of it makes no system call), so that a report
    // tells the whole wait, a stall of the file system before any lock was found held included.
    Wait wait = wait_for_ms(bound_ms);
    start_wait(wait);
    Lock_Try process = take_process_lock(wait);
    if (process != Lock_Try::Taken) {
        refuse_turn(lock, process == Lock_Try::Refused ? Waited_For::This_Thread : Waited_For::Process, wait);
        pthread_setcancelstate(cancel_state, nullptr);  // the end of a call that holds nothing has no record
        return lock;
    }
    lock.holds_process_lock = true;
    holder_cancel_state = cancel_state;

    for (;;) {
        if (!lock_folder(folder, lock, wait) || !lock_file(file, lock, wait) || folder_still_at_path(folder, lock)) break;
        give_back_project_locks(lock);
        if (!pause_within(wait)) {
            refuse_turn(lock, Waited_For::Folder, wait);
            break;
        }
    }
    if (!lock.taken) give_back_project_locks(lock);
    return lock;
}

// O_EXCL refuses to follow a symbolic link, so a dangling one is never given a target: it
// fails as the missing file it names. A file that another host made since the section looked
// is not written over: this one never learned its number.
Error create_build_file(Build_Lock& lock, const char* file) noexcept {
    if (lock.folder == NO_FOLDER_LOCK) return lock.folder_error;
    Place place = place_of(lock, file);
    constexpr int FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY;
    int descriptor = open_above_standard_streams_at(place.folder, place.name, FLAGS, 0644);
    Error error = nil;
    if (descriptor < 0) {
        error = platform_error(errno);
        struct stat status;
        if (errno == EEXIST && fstatat(place.folder, place.name, &status, 0) != 0 && errno == ENOENT)
            error = platform_error(ENOENT);
        return error;
    }
    in_flight_file = descriptor;
    Held_File held{descriptor, true, 0, false};
    Wait wait = wait_for_ms(lock.bound_ms);
    start_wait(wait);
    Lock_Try tried = lock_bytes(held, lock, wait);
    if (tried == Lock_Try::Taken) {
        lock.file = held;
        lock.file_state = File_State::Held;
        lock.granted_ms = boot_clock_ms();
    } else {
        error = tried == Lock_Try::Refused ? lock.refusal : platform_error(EAGAIN);
        give_back_file(descriptor);
    }
    return error;
}

void give_back_project_locks(Build_Lock& lock) noexcept {
    if (lock.file.handle != NO_FILE) {
        give_back_file(static_cast<int>(lock.file.handle));
        lock.file = NO_HELD_FILE;
    }
    give_back_folder(lock);
}

void give_back_build_lock(Build_Lock& lock) noexcept {
    give_back_project_locks(lock);
    if (!lock.holds_process_lock) return;
    int cancel_state = holder_cancel_state;  // the next holder's once unlocked
    lock.holds_process_lock = false;
    pthread_mutex_unlock(&build_number_lock);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inside_call = false;
    pthread_setcancelstate(cancel_state, nullptr);
}

}  // namespace tavrel
