// Standard output and standard error through file descriptors. std_out writes to a duplicate
// of descriptor 1 taken at load, so a later dup2 onto 1 by the host is not followed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/posix/signal_guard_posix.h"
#include "os/std_stream.h"

namespace tavrel {
namespace {

struct Std_Stream {
    int descriptor;  // -1: no standard output, every line is lost
    bool may_raise_sigpipe;  // a pipe or a socket, whose reader may go
};

Std_Stream std_out{-1, false};

// Only a pipe or a socket raises SIGPIPE; a terminal, a file or /dev/null never does.
bool may_raise_sigpipe(int descriptor) noexcept {
    struct stat status;
    return fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

// A standard output that the host made non-blocking takes the rest once its reader has read:
// this waits for that as a blocking write would, after the project's locks are given back.
bool writable_again(int descriptor) noexcept {
    pollfd wanted{descriptor, POLLOUT, 0};
    int ready;
    while ((ready = poll(&wanted, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready == 1 && (wanted.revents & POLLNVAL) == 0;
}

// Every byte, or false at a failed or empty write. `reader_gone` tells whether the failure was
// a pipe without reader, whose SIGPIPE the caller takes back.
bool write_bytes(int descriptor, std::string_view bytes, bool& reader_gone) noexcept {
    while (!bytes.empty()) {
        size_t count = bytes.size() < MAX_WRITE_CHUNK ? bytes.size() : static_cast<size_t>(MAX_WRITE_CHUNK);
        ssize_t written = write(descriptor, bytes.data(), count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && writable_again(descriptor)) continue;
        if (written <= 0) {
            reader_gone = written < 0 && errno == EPIPE;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool write_all(int descriptor, std::string_view bytes, bool guard_sigpipe) noexcept {
    bool reader_gone = false;
    bool written_all;
    if (guard_sigpipe) {
        Signal_Guard guard = block_signal(SIGPIPE);
        written_all = write_bytes(descriptor, bytes, reader_gone);
        restore_signal(guard, reader_gone);
    } else {
        written_all = write_bytes(descriptor, bytes, reader_gone);
    }
    return written_all;
}

}  // namespace

void open_std_stream() noexcept {
    close_std_stream();
    // Above 2, so that a closed standard error is not filled with our copy of standard output.
    std_out.descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // Our own duplicate: what it refers to cannot change, so this is decided once.
    std_out.may_raise_sigpipe = std_out.descriptor >= 0 && may_raise_sigpipe(std_out.descriptor);
}

void close_std_stream() noexcept {
    if (std_out.descriptor >= 0) close(std_out.descriptor);
    std_out.descriptor = -1;
}

bool write_std_stream(std::string_view bytes) noexcept {
    if (bytes.empty()) return true;
    return std_out.descriptor >= 0 && write_all(std_out.descriptor, bytes, std_out.may_raise_sigpipe);
}

// Descriptor 2 is the host's and may be replaced at any time, so it keeps its guard.
void write_std_error(std::string_view report) noexcept {
    if (report.empty()) return;
    write_all(STDERR_FILENO, report, true);
}

}  // namespace tavrel
