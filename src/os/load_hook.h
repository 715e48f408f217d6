// What the load hook of load_hook_<platform>.cpp runs as the loader loads and unloads the
// library; the store's load-time routine defines it (store/library_main.cpp).
#pragma once

namespace tavrel {

// At load, library_startup and then library_main; at unload, library_cleanup.
void library_startup() noexcept;
void library_main() noexcept;
void library_cleanup() noexcept;

}  // namespace tavrel
