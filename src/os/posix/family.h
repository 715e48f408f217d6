// What differs between POSIX systems, behind a few calls: each family of systems has one
// file of them (family_<system>.cpp, picked by the build), and everything else under posix/
// is plain POSIX. A port to another POSIX system adds its family's file.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace tavrel {

// A file as a check of the path knows it: its device, its inode, and its size.
struct Posix_Identity {
    dev_t device;
    ino_t inode;
    int64_t size;
};

// The identity and size of the open file, asked of the file system itself, past what a
// network file system's client keeps of its own; false where the family has no such question
// or the system refused it (errno then says why), and fstat must serve.
bool fresh_identity(int descriptor, Posix_Identity& identity) noexcept;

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
