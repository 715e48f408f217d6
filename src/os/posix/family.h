// What differs between POSIX systems, behind a few calls: each family of systems has one
// file of them (family_<system>.cpp, picked by the build), and everything else under posix/
// is plain POSIX. A port to another POSIX system adds its family's file.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace tavrel {

// A file as a check of the path knows it: its device, its inode, its type (the S_IFMT bits)
// and its size.
struct Posix_Identity {
    dev_t device;
    ino_t inode;
    mode_t type;
    int64_t size;
};

// The identity, type and size of the open file; `fresh`, asked of the file system itself, past
// what a network file system's client keeps of its own. Nothing else is asked: a question for
// a file's times makes the file system stamp its next change finely, at the cost of a journal
// write of its own. False where the family has no such question or the system refused it
// (errno then says why): fstat serves.
bool identity_of_open_file(int descriptor, bool fresh, Posix_Identity& identity) noexcept;

// The identity and type of what stands at `name` in `folder` (AT_FDCWD: the working
// directory), links followed, asking for nothing else; false as above, and fstatat serves.
bool identity_at(int folder, const char* name, Posix_Identity& identity) noexcept;

// Whether this machine's cache of the open file's pages is the file's own: a file system of a
// disk or of memory on this machine, where a read through the cache sees every write of every
// host. False for a network or FUSE file system, whose client may keep pages that another
// machine's write has made old, and for any the family does not know or cannot ask about.
bool page_cache_is_own(int descriptor) noexcept;

// The fcntl command that locks bytes for the open file description alone, or F_SETLK where
// the family has none: the classic lock belongs to the process, and is lost on a close of any
// other descriptor of the file.
int own_byte_lock_command() noexcept;

// Waits for `mutex` at most `rest_us` (the family may wait a shorter slice); 0 once it is
// held, else the pthread error (ETIMEDOUT, EBUSY: try again).
int lock_mutex_within(pthread_mutex_t& mutex, int64_t rest_us) noexcept;

// Takes back the signals of `only` that are pending for this thread, without waiting.
void take_signal_back(const sigset_t& only) noexcept;

// Drops what this machine caches of the file's pages, so that the next read asks the file
// system; the advice may be refused.
void drop_page_cache(int descriptor) noexcept;

// Opens the folder only to reach into it (openat, fstatat), where this user may not read it;
// -1 where the family has no such descriptor.
int open_folder_to_reach(const char* folder) noexcept;

// A clock in milliseconds that counts the time the machine was suspended too, where the
// family has one; else the steady clock.
int64_t suspend_counting_ms() noexcept;

// Registers `renew` to run in the child of a fork, where the family takes a library's fork
// handlers away when the library is unloaded (a handler must never outlive its code); false
// where it registered none.
bool register_fork_child(void (*renew)()) noexcept;

// The system's untranslated text of an error code, or nullptr; `buffer` is room the family
// may fill.
const char* untranslated_error_text(int code, char* buffer, size_t size) noexcept;

}  // namespace tavrel
