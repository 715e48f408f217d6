// The load hook: the dynamic loader runs the constructor before dlopen returns and the
// destructor when dlclose unloads the library.
#include "os/load_hook.h"

namespace {

__attribute__((constructor)) void load_library() noexcept {
    tavrel::library_startup();
    tavrel::library_main();
}

__attribute__((destructor)) void unload_library() noexcept { tavrel::library_cleanup(); }

}  // namespace
