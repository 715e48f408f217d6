// The load-time routine: print the stored number, raise it in the file, print it again.
#include "store/build_lock.h"
#include "store/helper.h"
#include "store/internal.h"
#include "text/console.h"
#include "text/std_stream.h"

namespace tavrel {
namespace {

void show_and_raise(const Build_Lock& lock) noexcept {
    if (!read_build_number(lock)) return;
    print_line({number_value(build_number)}, Line_Turn::Build_Lock_Held);
    if (!raise_build_number(lock)) return;
    if (!read_build_number(lock)) return;
    print_line({number_value(build_number)}, Line_Turn::Build_Lock_Held);
}

}  // namespace

void library_startup() noexcept { open_std_stream(); }

// One turn for the whole routine, so that no other host comes between its read and its raise.
void library_main() noexcept {
    Build_Lock lock = take_build_lock(BUILD_FOLDER.path, LOAD_LOCK_BOUND_MS);
    show_and_raise(lock);
    give_back_build_lock(lock);
}

// Every text a call forms is freed before the call returns, so there is no temporary memory
// left to give back here; the platform's stream is closed where it holds one.
void library_cleanup() noexcept { close_std_stream(); }

}  // namespace tavrel
