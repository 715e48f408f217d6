// The host's platform half on POSIX: dlopen, dlsym, dlclose.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "host_platform.h"

namespace tavrel {
namespace {

// The library beside the host program, by full path, so that nothing on the library search
// path can stand in for it.
std::string library_beside_host() {
    std::string path(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    path.resize(length > 0 ? static_cast<size_t>(length) : 0);
    path.resize(path.find_last_of('/') + 1);
    return path + "libtavrel_helper.so";
}

}  // namespace

Loaded_Library load_library(std::string_view path) noexcept {
    try {
        std::string file = path.empty() ? library_beside_host() : std::string(path);
        void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return {nullptr, nullptr, nullptr, -1};
        return {module, reinterpret_cast<Get_Build_Number>(dlsym(module, "get_build_number")),
                reinterpret_cast<Increase_Build_Number>(dlsym(module, "increase_build_number")), 0};
    } catch (...) {
        return {nullptr, nullptr, nullptr, -1};
    }
}

void unload_library(Loaded_Library library) noexcept { dlclose(library.module); }

void close_standard_output() noexcept { close(STDOUT_FILENO); }

}  // namespace tavrel
