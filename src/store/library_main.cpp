// The load-time routine: print the stored number, raise it in the file, print it again.
#include "os/build_lock.h"
#include "os/host_errors.h"
#include "os/load_hook.h"
#include "os/std_stream.h"
#include "store/helper.h"

namespace tavrel {
namespace {

void show_and_raise() noexcept {
    if (!read_build_number()) return;
    keep_number_line();
    if (!raise_build_number()) return;
    if (!read_build_number()) return;
    keep_number_line();
}

}  // namespace

void library_startup() noexcept {
    open_std_stream();
    prepare_build_lock();
}

// One turn for the whole routine, so that no other host comes between its read and its raise.
// The host's errno and last error are as the loader left them after the load.
void library_main() noexcept {
    Host_Errors host_errors = keep_host_errors();
    Turn turn = begin_section(LOAD_LOCK_BOUND_MS, Lines::Printed);
    if (turn.given) show_and_raise();
    end_section(turn);
    restore_host_errors(host_errors);
}

// Every text a call forms is freed before the call returns, so there is no temporary memory
// left to give back here; the platform's stream is closed where it holds one, and so is what
// the locks keep open between calls.
void library_cleanup() noexcept {
    close_std_stream();
    forget_build_lock();
}

}  // namespace tavrel
