// Signals that the library's own writes raise, kept from the host: SIGPIPE from a standard
// stream whose reader has gone, SIGXFSZ from a write of the build file past the process's
// file-size limit. Either would end a host that leaves the signal at its default.
#pragma once

#include <signal.h>

namespace tavrel {

struct Signal_Guard {
    sigset_t only;      // the one signal
    sigset_t previous;  // the thread's mask before
    bool was_pending;   // one was pending before the write: that one is the host's
};

// Blocks `signal` in this thread, so that one raised by the write that follows stays pending
// instead of being delivered.
Signal_Guard block_signal(int signal) noexcept;

// Takes back the signal that the write `raised`, unless one was already pending before, and
// restores the thread's mask.
void restore_signal(const Signal_Guard& guard, bool raised) noexcept;

}  // namespace tavrel
