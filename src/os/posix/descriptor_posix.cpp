// Descriptors above the standard streams, as SQLite keeps its own: a free slot below 3 is
// filled with /dev/null for good, since the host that closed it writes there still.
#include "os/posix/descriptor_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/posix/retrying_posix.h"

namespace tavrel {
namespace {

constexpr int FIRST_OWN_DESCRIPTOR = 3;

int open_retrying(int folder, const char* path, int flags, mode_t mode) noexcept {
    return retrying([&] { return openat(folder, path, flags, mode); });
}

// /dev/null in every free slot below 3 (each open takes the lowest free one); gives the first
// descriptor of it that landed above them, or -1.
int fill_free_slots() noexcept {
    int descriptor;
    while ((descriptor = open_retrying(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0)) >= 0 &&
           descriptor < FIRST_OWN_DESCRIPTOR) {
    }
    return descriptor;
}

}  // namespace

void fill_standard_streams() noexcept {
    int spare = fill_free_slots();
    if (spare >= 0) close(spare);
}

// Our file is moved above 2 first, then its low slot is freed and filled with /dev/null with
// the other free ones: a host that opens a file of its own in that instant only gets the slot
// for it, which is where its writes to 1 and 2 then belong.
int open_above_standard_streams_at(int folder, const char* name, int flags, mode_t mode) noexcept {
    int descriptor = open_retrying(folder, name, flags | O_CLOEXEC, mode);
    if (descriptor < 0 || descriptor >= FIRST_OWN_DESCRIPTOR) return descriptor;
    int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, FIRST_OWN_DESCRIPTOR);
    close(descriptor);
    if (moved < 0) {
        errno = EMFILE;
        return -1;
    }
    fill_standard_streams();
    return moved;
}

int open_above_standard_streams(const char* path, int flags, mode_t mode) noexcept {
    return open_above_standard_streams_at(AT_FDCWD, path, flags, mode);
}

}  // namespace tavrel
