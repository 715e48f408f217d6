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
constexpr size_t PIECE_BYTES = 1024;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(int descriptor, Byte_Buffer& content, size_t size) noexcept {
    Allocator_Error taken = reserve_bytes(content, size);
    if (taken != Allocator_Error::None) return allocator_error(taken);
    while (content.size < size) {
        size_t rest = size - content.size;
        ssize_t got = read_some(descriptor, content.bytes + content.size, rest < MAX_CHUNK ? rest : MAX_CHUNK);
        if (got < 0) return last_error();
        if (got == 0) break;
        content.size += static_cast<size_t>(got);
    }
    return nil;
}

// A file that tells no size (a FIFO, a device) is read a piece at a time to its end, straight
// into the content, which grows by doubling but never past MAX_CONTENT_BYTES.
Error read_in_pieces(int descriptor, Byte_Buffer& content) noexcept {
    for (;;) {
        if (content.size >= MAX_CONTENT_BYTES) return platform_error(EFBIG);
        Allocator_Error taken = reserve_more_bytes(content, PIECE_BYTES, MAX_CONTENT_BYTES);
        if (taken != Allocator_Error::None) return allocator_error(taken);
        ssize_t got = read_some(descriptor, content.bytes + content.size, PIECE_BYTES);
        if (got < 0) return last_error();
        if (got == 0) return nil;
        content.size += static_cast<size_t>(got);
    }
}

Error read_open_file(int descriptor, Byte_Buffer& content) noexcept {
    struct stat status;
    if (fstat(descriptor, &status) != 0) return read_in_pieces(descriptor, content);
    // The open did not wait for a writer; the read does, as any read of a pipe would.
    if (S_ISFIFO(status.st_mode) && fcntl(descriptor, F_SETFL, 0) != 0) return last_error();
    if (status.st_size >= static_cast<off_t>(MAX_CONTENT_BYTES)) return platform_error(EFBIG);
    if (status.st_size > 0) return read_sized(descriptor, content, static_cast<size_t>(status.st_size));
    return read_in_pieces(descriptor, content);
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

// Non-blocking opens: a FIFO with no writer must not hold the host in open, and one with no
// reader fails the write's open at once (ENXIO) instead of waiting for one.
Read_Result read_whole_file(const char* path) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
    int descriptor = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (descriptor < 0) {
        result.error = last_error();
        return result;
    }
    result.error = read_open_file(descriptor, result.content);
    close(descriptor);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes) noexcept {
    int descriptor = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) return last_error();
    Error error = write_all(descriptor, bytes);
    Error close_error = close(descriptor) == 0 ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
