// The guard of signals that the library's own writes raise, shared by the standard streams
// and the build file's write.
#include "os/posix/signal_guard_posix.h"

#include "os/posix/family.h"

namespace tavrel {

// A signal that the thread already blocked may be pending already, as the host's: only then
// is it worth asking.
Signal_Guard block_signal(int signal) noexcept {
    Signal_Guard guard;
    sigemptyset(&guard.only);
    sigaddset(&guard.only, signal);
    pthread_sigmask(SIG_BLOCK, &guard.only, &guard.previous);
    guard.was_pending = false;
    if (sigismember(&guard.previous, signal) == 1) {
        sigset_t pending;
        sigemptyset(&pending);
        guard.was_pending = sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
    }
    return guard;
}

void restore_signal(const Signal_Guard& guard, bool raised) noexcept {
    if (raised && !guard.was_pending) take_signal_back(guard.only);
    pthread_sigmask(SIG_SETMASK, &guard.previous, nullptr);
}

}  // namespace tavrel
