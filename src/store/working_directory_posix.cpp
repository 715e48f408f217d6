// The working directory through getcwd, its bytes as they are.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/working_directory.h"

namespace tavrel {

Directory_Result query_working_directory() noexcept {
    std::string text;
    for (size_t size = 1024;; size *= 2) {
        try {
            text.resize(size);
        } catch (...) {
            return {{}, allocator_error(Allocator_Error::Out_Of_Memory)};
        }
        if (getcwd(text.data(), text.size()) != nullptr) {
            text.resize(std::strlen(text.c_str()));
            return {std::move(text), nil};
        }
        // The folder was removed, or may not be looked at: no text, and the reason.
        if (errno != ERANGE) return {{}, platform_error(errno)};
    }
}

}  // namespace tavrel
