// Whole-file read and write through open, read and write; through pread and pwrite at the
// file's start when the section's lock holds the file open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/file_access.h"

namespace tavrel {
namespace {

Error last_error() noexcept { return platform_error(errno); }

int open_retrying(const char* path, int flags, mode_t mode) noexcept {
    int descriptor;
    do descriptor = open(path, flags, mode);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// A descriptor and whether its offsets are given (a held file, shared by several operations of
// one section) or follow the descriptor's own position (an opening of our own, at its start).
struct Opened {
    int descriptor;
    bool at_offsets;
};

// One read call, retried when a signal interrupts it: the count, 0 at the end, -1 on error.
ssize_t read_some(Opened file, char* into, size_t count, size_t offset) noexcept {
    ssize_t got;
    do got = file.at_offsets ? pread(file.descriptor, into, count, static_cast<off_t>(offset))
                             : read(file.descriptor, into, count);
    while (got < 0 && errno == EINTR);
    return got;
}

constexpr size_t MAX_CHUNK = size_t{1} << 30;
constexpr size_t PIECE_BYTES = 1024;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(Opened file, Byte_Buffer& content, size_t size) noexcept {
    Allocator_Error taken = reserve_bytes(content, size);
    if (taken != Allocator_Error::None) return allocator_error(taken);
    while (content.length < size) {
        size_t rest = size - content.length;
        ssize_t got = read_some(file, content.bytes + content.length, rest < MAX_CHUNK ? rest : MAX_CHUNK, content.length);
        if (got < 0) return last_error();
        if (got == 0) break;
        content.length += static_cast<size_t>(got);
    }
    return nil;
}

// A file that tells no size (a FIFO, a device) is read a piece at a time to its end, straight
// into the content, which grows by doubling but never past MAX_CONTENT_BYTES.
Error read_in_pieces(Opened file, Byte_Buffer& content) noexcept {
    for (;;) {
        if (content.length >= MAX_CONTENT_BYTES) return platform_error(EFBIG);
        Allocator_Error taken = reserve_more_bytes(content, PIECE_BYTES, MAX_CONTENT_BYTES);
        if (taken != Allocator_Error::None) return allocator_error(taken);
        ssize_t got = read_some(file, content.bytes + content.length, PIECE_BYTES, content.length);
        if (got < 0) return last_error();
        if (got == 0) return nil;
        content.length += static_cast<size_t>(got);
    }
}

Error read_open_file(Opened file, Byte_Buffer& content) noexcept {
    struct stat status;
    if (fstat(file.descriptor, &status) != 0) return read_in_pieces(file, content);
    // The open did not wait for a writer; the read does, as any read of a pipe would.
    if (S_ISFIFO(status.st_mode) && fcntl(file.descriptor, F_SETFL, 0) != 0) return last_error();
    if (status.st_size >= static_cast<off_t>(MAX_CONTENT_BYTES)) return platform_error(EFBIG);
    if (status.st_size > 0) return read_sized(file, content, static_cast<size_t>(status.st_size));
    return read_in_pieces(file, content);
}

Error write_all(Opened file, std::string_view bytes, size_t& written) noexcept {
    written = 0;
    while (written < bytes.size()) {
        size_t rest = bytes.size() - written;
        size_t count = rest < MAX_CHUNK ? rest : MAX_CHUNK;
        ssize_t taken = file.at_offsets
                            ? pwrite(file.descriptor, bytes.data() + written, count, static_cast<off_t>(written))
                            : write(file.descriptor, bytes.data() + written, count);
        if (taken < 0 && errno == EINTR) continue;
        if (taken < 0) return last_error();
        if (taken == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        written += static_cast<size_t>(taken);
    }
    return nil;
}

// Only a regular file has a length to cut; a FIFO or a device (EINVAL) keeps what it took.
Error cut_to(int descriptor, size_t length) noexcept {
    int cut;
    do cut = ftruncate(descriptor, static_cast<off_t>(length));
    while (cut != 0 && errno == EINTR);
    return cut == 0 || errno == EINVAL ? nil : last_error();
}

constexpr int WRITE_FLAGS = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The existing file, or a new one where nothing stands at the path. O_EXCL refuses to follow a
// symbolic link, so a dangling one is never given a target: the second open finds it dangling
// still and fails as a missing file. A file made by another host between the opens is opened.
int open_for_writing(const char* path, bool& created) noexcept {
    created = false;
    int descriptor = open_retrying(path, WRITE_FLAGS, 0);
    if (descriptor >= 0 || errno != ENOENT) return descriptor;
    descriptor = open_retrying(path, WRITE_FLAGS | O_CREAT | O_EXCL, 0644);
    if (descriptor >= 0) {
        created = true;
        return descriptor;
    }
    if (errno != EEXIST) return descriptor;
    return open_retrying(path, WRITE_FLAGS, 0);
}

}  // namespace

// Non-blocking opens: a FIFO with no writer must not hold the host in open, and one with no
// reader fails the write's open at once (ENXIO) instead of waiting for one.
Read_Result read_whole_file(const char* path, Held_File held) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
    if (held.handle != NO_FILE) {
        result.error = read_open_file({static_cast<int>(held.handle), true}, result.content);
        return result;
    }
    int descriptor = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (descriptor < 0) {
        result.error = last_error();
        return result;
    }
    result.error = read_open_file({descriptor, false}, result.content);
    close(descriptor);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes, Held_File held, Write_Outcome& outcome) noexcept {
    outcome = {Write_Step::Open, 0, false};
    bool own = held.handle == NO_FILE || !held.writable;
    Opened file{static_cast<int>(held.handle), true};
    if (own) {
        file = {open_for_writing(path, outcome.created), false};
        if (file.descriptor < 0) return last_error();
    }
    outcome.step = Write_Step::Write;
    Error error = write_all(file, bytes, outcome.written);
    if (error == nil) {
        outcome.step = Write_Step::Cut;
        error = cut_to(file.descriptor, bytes.size());
    }
    if (error == nil) outcome.step = Write_Step::Close;
    if (!own) return error;
    Error close_error = close(file.descriptor) == 0 ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
