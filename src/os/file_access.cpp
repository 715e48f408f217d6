// Whole-file read and write of the build file: the read's cap and growth, the write's loop and
// its cut, the same on every platform; the calls they make are in file_access_<platform>.cpp.
#include "os/file_access.h"

#include "os/file_calls.h"
#include "text/number_text.h"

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

struct Head {
    char bytes[MOST_HEAD_BYTES];
};

// The file's first `count` bytes, or all of them where it is shorter, at offset 0.
Error read_head(Open_File file, size_t count, Head& head, size_t& length) noexcept {
    length = 0;
    while (length < count) {
        size_t got = 0;
        Error error = read_part(file, head.bytes + length, count - length, length, got);
        if (error != nil) return error;
        if (got == 0) break;
        length += got;
    }
    return nil;
}

// The old text's first bytes, as many as the new text has or the whole file where it is
// shorter, read through the held file before the write goes over them.
Old_Content read_old_head(Held_File held, size_t count, Head& head) noexcept {
    if (count > MOST_HEAD_BYTES) return OLD_CONTENT_UNKNOWN;
    int64_t size = held.size;
    if (size < 0 && size_for_reading({held.handle, true}, size) != nil) return OLD_CONTENT_UNKNOWN;
    if (size < 0) return OLD_CONTENT_UNKNOWN;
    if (static_cast<uint64_t>(size) < count) count = static_cast<size_t>(size);
    size_t length = 0;
    if (read_head({held.handle, true}, count, head, length) != nil || length != count) return OLD_CONTENT_UNKNOWN;
    return {{head.bytes, length}, size, true};
}

bool same_bytes(const char* one, const char* other, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i)
        if (one[i] != other[i]) return false;
    return true;
}

// What the file holds after a step that failed, read back through the held file: a failed
// call may have written all, some or none of its bytes (network and FUSE file systems land
// some and still fail), and POSIX promises a count only on success. Old: the old text, byte
// for byte where the write reaches and at its old length. New: the new text at the start,
// which a read takes up to its "$", whatever old tail follows it.
Found look_at_file(Open_File file, std::string_view bytes, Old_Content old) noexcept {
    int64_t size = -1;
    if (size_for_reading(file, size) != nil || size < 0) return Found::Unreadable;
    Head head;
    size_t length = 0;
    if (read_head(file, bytes.size(), head, length) != nil) return Found::Unreadable;
    if (old.known && size == old.size) {
        size_t reach = bytes.size() < old.bytes.size() ? bytes.size() : old.bytes.size();
        if (length == reach && same_bytes(head.bytes, old.bytes.data(), reach)) return Found::Old;
    }
    if (length == bytes.size() && same_bytes(head.bytes, bytes.data(), bytes.size())) return Found::New;
    return Found::Neither;
}

// The old bytes back over the start, and the file cut to its old length where the write took
// it past that. Overwriting bytes already written needs no new room, so this works where the
// write ran out of it.
Error put_back(Open_File file, Old_Content old) noexcept {
    size_t written = 0;
    Error error = write_all(file, old.bytes, written);
    int64_t size = -1;
    if (error == nil) error = size_for_reading(file, size);
    if (error == nil && size > old.size) error = shorten_file(file, static_cast<size_t>(old.size));
    return error;
}

// Whether the text before the file's first "$" is the new text's or the old one's, which a
// read takes as the new number or the old: the new digits and the old ones, where the old head
// reaches its "$", or the old head all of whose bytes the text begins with where it does not.
// The bytes are compared by hand: substr could throw, where the library links no C++ runtime,
// and a view's == calls memcmp, whose import alone would take the .so a page past its first.
bool reads_as_old_or_new(std::string_view text, std::string_view bytes, Old_Content old) noexcept {
    size_t digits = bytes.empty() ? 0 : bytes.size() - 1;
    if (text.size() == digits && same_bytes(text.data(), bytes.data(), digits)) return true;
    int64_t old_end = find_byte(old.bytes, '$');
    size_t old_digits = old_end >= 0 ? static_cast<size_t>(old_end) : old.bytes.size();
    bool whole = old_end >= 0 ? text.size() == old_digits : text.size() >= old_digits;
    return whole && same_bytes(text.data(), old.bytes.data(), old_digits);
}

// Where the old bytes could not go back and the file reads as a number that it never held (new
// digits over old ones: 19 from 99 and 100), it is cut before its "$": a file that reads as no
// number stops every later call with a report, where a wrong number would be handed out again.
// Cutting needs no room, so it may work where the writes do not.
void cut_before_wrong_number(Open_File file, std::string_view bytes, Old_Content old, Write_Outcome& outcome) noexcept {
    Head head;
    size_t length = 0;
    if (read_head(file, MOST_HEAD_BYTES, head, length) != nil) return;
    int64_t end = find_byte({head.bytes, length}, '$');
    if (end < 0 || reads_as_old_or_new({head.bytes, static_cast<size_t>(end)}, bytes, old)) return;
    outcome.cut_short = shorten_file(file, static_cast<size_t>(end)) == nil;
    if (outcome.cut_short) sync_file(file);
}

// After any failed step: where the file holds neither text, the old one goes back, and the
// outcome says what the file then holds.
void settle_after_failure(Open_File file, std::string_view bytes, Old_Content old, Write_Outcome& outcome) noexcept {
    outcome.found = look_at_file(file, bytes, old);
    if (outcome.found != Found::Neither || !old.known) return;
    outcome.put_back = true;
    if (put_back(file, old) == nil) sync_file(file);
    outcome.found = look_at_file(file, bytes, old);
    if (outcome.found == Found::Neither) cut_before_wrong_number(file, bytes, old, outcome);
}

// A text longer than the file (99 to 100) is given its length first, by its last byte alone,
// the "$": written at once with its digits, the new bytes stand for an instant under the old
// length, and a reader that takes no lock and reads to the end meets digits without "$". Until
// the digits land the file reads as its old number, followed by a tail that a read ignores.
// An empty file (one just created) has no number to keep.
Error lengthen_first(Open_File file, std::string_view bytes, int64_t old_size) noexcept {
    if (old_size <= 0 || bytes.size() <= static_cast<uint64_t>(old_size)) return nil;
    size_t taken = 0;
    Error error = write_part(file, bytes.data() + bytes.size() - 1, 1, bytes.size() - 1, taken);
    if (error == nil && taken == 0) return {Error_Kind::IO, 0};
    return error;
}

// The write, the cut and the sync through the held file; `step` names the one that failed.
Error write_cut_sync(Open_File file, std::string_view bytes, int64_t old_size, Write_Outcome& outcome) noexcept {
    outcome.step = Write_Step::Write;
    Error error = lengthen_first(file, bytes, old_size);
    if (error == nil) error = write_all(file, bytes, outcome.written);
    if (error != nil) return error;
    outcome.step = Write_Step::Cut;
    error = cut_file(file, bytes.size());
    if (error != nil) return error;
    outcome.step = Write_Step::Sync;
    error = sync_file(file);
    if (error == nil) outcome.step = Write_Step::Done;
    return error;
}

// What is not a regular file (a FIFO, a device) holds no number to keep and takes no lock: it
// is opened at the path, written and closed, as any program would.
Error write_by_path(const char* path, std::string_view bytes, Write_Outcome& outcome) noexcept {
    Open_File file{NO_FILE, false};
    Error error = open_for_writing(path, file.handle, outcome.created);
    if (error != nil) return error;
    error = write_cut_sync(file, bytes, -1, outcome);
    // Nothing can be read back of what a device took: only the system's count tells.
    if (error != nil && outcome.step == Write_Step::Write && outcome.written == 0) outcome.found = Found::Old;
    if (error == nil) outcome.step = Write_Step::Close;
    Error close_error = close_file(file.handle);
    if (error == nil && close_error == nil) outcome.step = Write_Step::Done;
    return error != nil ? error : close_error;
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

Error write_whole_file(const char* path, std::string_view bytes, Old_Content old, Held_File& held,
                       Write_Outcome& outcome) noexcept {
    outcome = {Write_Step::Open, 0, false, false, false, Found::Not_Read};
    if (held.handle == NO_FILE) return write_by_path(path, bytes, outcome);
    Open_File file{held.handle, true};
    Head head;
    if (!old.known) old = read_old_head(held, bytes.size(), head);
    Error error = write_cut_sync(file, bytes, old.known ? old.size : held.size, outcome);
    if (error != nil) settle_after_failure(file, bytes, old, outcome);
    held.size = error == nil ? static_cast<int64_t>(bytes.size()) : -1;
    return error;
}

// The size is the one the lock took: another machine's text of another length differs in the
// bytes read, or ends sooner.
bool still_holds(Held_File held, std::string_view expected) noexcept {
    if (!drop_cached_pages({held.handle, true})) return true;
    Byte_Buffer now = EMPTY_BUFFER;
    Error error = read_open_file({held.handle, true}, held.size, now);
    bool same = error == nil && now.length == expected.size() && same_bytes(now.bytes, expected.data(), expected.size());
    release_bytes(now);
    return same;
}

}  // namespace tavrel
