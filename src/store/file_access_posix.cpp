// Whole-file read and write through open, read and write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_access.h"

namespace tavrel {
namespace {

Error last_error() noexcept { return platform_error(errno); }

int open_retrying(const char* path, int flags, mode_t mode) noexcept {
    int descriptor;
    do descriptor = open(path, flags, mode);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// One read call, retried when a signal interrupts it: the count, 0 at the end, -1 on error.
ssize_t read_some(int descriptor, char* into, size_t count) noexcept {
    ssize_t got;
    do got = read(descriptor, into, count);
    while (got < 0 && errno == EINTR);
    return got;
}

constexpr size_t MAX_CHUNK = size_t{1} << 30;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(int descriptor, std::string& content, off_t size) noexcept {
    try {
        content.resize(static_cast<size_t>(size));
    } catch (...) {
        return allocator_error(Allocator_Error::Out_Of_Memory);
    }
    size_t filled = 0;
    while (filled < content.size()) {
        size_t rest = content.size() - filled;
        ssize_t got = read_some(descriptor, content.data() + filled, rest < MAX_CHUNK ? rest : MAX_CHUNK);
        if (got < 0) return last_error();
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    content.resize(filled);
    return nil;
}

// A file that tells no size (a FIFO, a device) is read 1024 bytes at a time to its end.
Error read_in_pieces(int descriptor, std::string& content) noexcept {
    char piece[1024];
    for (;;) {
        ssize_t got = read_some(descriptor, piece, sizeof piece);
        if (got < 0) return last_error();
        if (got == 0) return nil;
        try {
            content.append(piece, static_cast<size_t>(got));
        } catch (...) {
            return allocator_error(Allocator_Error::Out_Of_Memory);
        }
    }
}

Error write_all(int descriptor, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t written = write(descriptor, bytes.data(), bytes.size() < MAX_CHUNK ? bytes.size() : MAX_CHUNK);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return last_error();
        if (written == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return nil;
}

}  // namespace

Read_Result read_whole_file(const char* path) noexcept {
    int descriptor = open_retrying(path, O_RDONLY | O_CLOEXEC, 0);
    if (descriptor < 0) return {{}, last_error()};
    Read_Result result{{}, nil};
    struct stat status;
    if (fstat(descriptor, &status) == 0 && status.st_size > 0)
        result.error = read_sized(descriptor, result.content, status.st_size);
    else
        result.error = read_in_pieces(descriptor, result.content);
    close(descriptor);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes) noexcept {
    int descriptor = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return last_error();
    Error error = write_all(descriptor, bytes);
    Error close_error = close(descriptor) == 0 ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
