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

Error read_open_file(Open_File file, int64_t known_size, Byte_Buffer& content) noexcept {
    int64_t size = known_size;
    Error error = size < 0 ? size_for_reading(file, size) : nil;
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

// A build file's text is at most 19 bytes ("-9007199254740992$"); the head kept for a put-back
// is never longer than the text written over it.
constexpr size_t MOST_HEAD_BYTES = 32;

struct Old_Head {
    char bytes[MOST_HEAD_BYTES];
};

// The old text's first bytes, as many as the new text has or the whole file where it is
// shorter, read through the held file before the write goes over them.
Old_Content read_head(Held_File held, size_t count, Old_Head& head) noexcept {
    if (held.handle == NO_FILE || count > MOST_HEAD_BYTES) return OLD_CONTENT_UNKNOWN;
    if (held.size >= 0 && static_cast<uint64_t>(held.size) < count) count = static_cast<size_t>(held.size);
    size_t length = 0;
    while (length < count) {
        size_t got = 0;
        if (read_part({held.handle, true}, head.bytes + length, count - length, length, got) != nil)
            return OLD_CONTENT_UNKNOWN;
        if (got == 0) break;
        length += got;
    }
    return {{head.bytes, length}, true};
}

// The old bytes back over the `landed` new ones, and the file cut to its old length where the
// write took it past that (`reached`). Overwriting bytes already written needs no new room, so
// this works where the write ran out of it.
Error put_back(Open_File file, Old_Content old, size_t landed, size_t reached) noexcept {
    Open_File at_start{file.handle, true};
    size_t count = landed < old.bytes.size() ? landed : old.bytes.size();
    size_t written = 0;
    Error error = write_all(at_start, {old.bytes.data(), count}, written);  // substr could throw
    if (error == nil && reached > old.bytes.size()) error = shorten_file(at_start, old.bytes.size());
    return error;
}

// A text longer than the file (99 to 100) is given its length first, by its last byte alone,
// the "$": written at once with its digits, the new bytes stand for an instant under the old
// length, and a reader that takes no lock and reads to the end meets digits without "$". Until
// the digits land the file reads as its old number, followed by a tail that a read ignores.
Error lengthen_first(Open_File file, std::string_view bytes, int64_t old_size, bool& lengthened) noexcept {
    lengthened = false;
    if (!file.at_offsets || old_size < 0 || bytes.size() <= static_cast<uint64_t>(old_size)) return nil;
    size_t taken = 0;
    Error error = write_part(file, bytes.data() + bytes.size() - 1, 1, bytes.size() - 1, taken);
    if (error == nil && taken == 0) return {Error_Kind::IO, 0};
    lengthened = error == nil;
    return error;
}

}  // namespace

Read_Result read_whole_file(const char* path, Held_File held) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
    if (held.handle != NO_FILE) {
        result.error = read_open_file({held.handle, true}, held.size, result.content);
        return result;
    }
    int64_t handle = NO_FILE;
    result.error = open_for_reading(path, handle);
    if (result.error != nil) return result;
    result.error = read_open_file({handle, false}, -1, result.content);
    close_file(handle);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes, Old_Content old, Held_File held,
                       Write_Outcome& outcome) noexcept {
    outcome = {Write_Step::Open, 0, false, false};
    bool own = held.handle == NO_FILE || !held.writable;
    Open_File file{held.handle, !own};
    if (own) {
        Error opened = open_for_writing(path, file.handle, outcome.created);
        if (opened != nil) return opened;
    }
    Old_Head head;
    if (!old.known) old = outcome.created ? Old_Content{{}, true} : read_head(held, bytes.size(), head);
    outcome.step = Write_Step::Write;
    bool lengthened = false;
    Error error = lengthen_first(file, bytes, held.size, lengthened);
    if (error == nil) error = write_all(file, bytes, outcome.written);
    size_t reached = lengthened ? bytes.size() : outcome.written;
    if (error != nil && reached != 0 && old.known)
        outcome.put_back = put_back(file, old, outcome.written, reached) == nil;
    if (error == nil) {
        outcome.step = Write_Step::Cut;
        error = cut_file(file, bytes.size());
    }
    if (error == nil) {
        outcome.step = Write_Step::Sync;
        error = sync_file(file);
    }
    if (error == nil) outcome.step = own ? Write_Step::Close : Write_Step::Done;
    if (!own) return error;
    Error close_error = close_file(file.handle);
    if (error == nil && close_error == nil) outcome.step = Write_Step::Done;
    return error != nil ? error : close_error;
}

}  // namespace tavrel
