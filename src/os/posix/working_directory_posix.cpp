// The working directory through getcwd, its bytes as they are.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/working_directory.h"

namespace tavrel {

Error query_working_directory(Working_Directory& directory) noexcept {
    directory.heap = EMPTY_BUFFER;
    directory.text = {};
    char* name = directory.stack;
    size_t size = sizeof directory.stack;
    for (;;) {
        if (getcwd(name, size) != nullptr) {
            // getcwd ends the name within `size`; memchr, which the reads use too, finds it.
            const char* end = static_cast<const char*>(std::memchr(name, '\0', size));
            directory.text = {name, static_cast<size_t>(end - name)};
            return nil;
        }
        // The folder was removed, or may not be looked at: no text, and the reason.
        if (errno != ERANGE) return platform_error(errno);
        if (size > SIZE_MAX / 2) return allocator_error(Allocator_Error::Out_Of_Memory);
        size *= 2;
        Allocator_Error grown = reserve_bytes(directory.heap, size);
        if (grown != Allocator_Error::None) return allocator_error(grown);
        name = directory.heap.bytes;
    }
}

}  // namespace tavrel
