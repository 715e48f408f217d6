// Whole-file read and write of the build file: the read's cap and growth, the write's loop and
// its cut, the same on every platform; the calls they make are in file_access_<platform>.cpp.
#include "os/file_access.h"

#include "os/file_calls.h"

namespace tavrel {
namespace {

// A file that tells no size is read this much at a time.
constexpr size_t PIECE_BYTES = 1024;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(Open_File file, Byte_Buffer& content, size_t size) noexcept {
    Allocator_Error taken = reserve_bytes(content, size);
    if (taken != Allocator_Error::None) return allocator_error(taken);
    while (content.length < size) {
        size_t rest = size - content.length;
        size_t got = 0;
        Error error = read_part(file, content.bytes + content.length, rest < MAX_CALL_BYTES ? rest : MAX_CALL_BYTES,
                                content.length, got);
        if (error != nil) return error;
        if (got == 0) break;
        content.length += got;
    }
    return nil;
}

// A file that tells no size (a FIFO, a device) is read a piece at a time to its end, straight
// into the content, which grows by doubling but never past MAX_CONTENT_BYTES.
Error read_in_pieces(Open_File file, Byte_Buffer& content) noexcept {
    for (;;) {
        if (content.length >= MAX_CONTENT_BYTES) return file_too_large();
        Allocator_Error taken = reserve_more_bytes(content, PIECE_BYTES, MAX_CONTENT_BYTES);
        if (taken != Allocator_Error::None) return allocator_error(taken);
        size_t got = 0;
        Error error = read_part(file, content.bytes + content.length, PIECE_BYTES, content.length, got);
        if (error != nil) return error;
        if (got == 0) return nil;
        content.length += got;
    }
}

Error read_open_file(Open_File file, Byte_Buffer& content) noexcept {
    int64_t size = -1;
    Error error = size_for_reading(file, size);
    if (error != nil) return error;
    if (size >= static_cast<int64_t>(MAX_CONTENT_BYTES)) return file_too_large();
    if (size > 0) return read_sized(file, content, static_cast<size_t>(size));
    return read_in_pieces(file, content);
}

Error write_all(Open_File file, std::string_view bytes, size_t& written) noexcept {
    written = 0;
    while (written < bytes.size()) {
        size_t rest = bytes.size() - written;
        size_t taken = 0;
        Error error = write_part(file, bytes.data() + written, rest < MAX_CALL_BYTES ? rest : MAX_CALL_BYTES, written,
                                 taken);
        if (error != nil) return error;
        if (taken == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        written += taken;
    }
    return nil;
}

}  // namespace

Read_Result read_whole_file(const char* path, Held_File held) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
    if (held.handle != NO_FILE) {
        result.error = read_open_file({held.handle, true}, result.content);
        return result;
    }
    int64_t handle = NO_FILE;
    result.error = open_for_reading(path, handle);
    if (result.error != nil) return result;
    result.error = read_open_file({handle, false}, result.content);
    close_file(handle);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes, Held_File held, Write_Outcome& outcome) noexcept {
    outcome = {Write_Step::Open, 0, false};
    bool own = held.handle == NO_FILE || !held.writable;
    Open_File file{held.handle, !own};
    if (own) {
        Error opened = open_for_writing(path, file.handle, outcome.created);
        if (opened != nil) return opened;
    }
    outcome.step = Write_Step::Write;
    Error error = write_all(file, bytes, outcome.written);
    if (error == nil) {
        outcome.step = Write_Step::Cut;
        error = cut_file(file, bytes.size());
    }
    if (error == nil) outcome.step = Write_Step::Close;
    if (!own) return error;
    Error close_error = close_file(file.handle);
    return error != nil ? error : close_error;
}

}  // namespace tavrel
