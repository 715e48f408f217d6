// Whole-file access to the build-number file. The policy (the read's cap and growth, the write's
// loop and cut) is file_access.cpp; the system calls are file_access_<platform>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/byte_buffer.h"
#include "text/error.h"

namespace tavrel {

// A build file is a few bytes. Anything this size or larger is no build file, and reading it
// whole (a device such as /dev/zero never ends) would take the host's memory.
inline constexpr size_t MAX_CONTENT_BYTES = size_t{64} << 20;

inline constexpr int64_t NO_FILE = -1;

// The build file as the section's lock holds it open: the read and the write go through it,
// at offset 0, so that the lock is never lost to a close of another opening. NO_FILE when the
// section holds none and each operation opens the path itself.
struct Held_File {
    int64_t handle;  // the platform's handle, or NO_FILE
    bool writable;
    int64_t size;  // the file's size as taken fresh under the lock, or -1 when not known
};

inline constexpr Held_File NO_HELD_FILE{NO_FILE, false, -1};

struct Read_Result {
    Byte_Buffer content;  // the caller releases it, whatever the error
    Error error;
};

// Reads every byte of the held file, or of the file at `path` opened without blocking (never
// creating it) and closed again; a failed close is ignored. The held file's size, where the
// lock took it, is not asked again. Content of MAX_CONTENT_BYTES or more fails as too large.
Read_Result read_whole_file(const char* path, Held_File held) noexcept;

// How far a write went before it failed, for the person who reads its report; Done after a
// whole write.
enum class Write_Step : uint8_t { Open, Write, Cut, Sync, Close, Done };

// What the file was found to hold when it was read back after a failed step (and after the
// old bytes went back, where they did). Old: the text it held before; New: the new text at
// its start, which a read takes; Neither: anything else; Unreadable: the read-back failed.
enum class Found : uint8_t { Not_Read, Old, New, Neither, Unreadable };

struct Write_Outcome {
    Write_Step step;  // the step that failed, or Done
    size_t written;   // bytes of the new text that the system said it took
    bool created;     // the file did not exist before this write
    bool put_back;    // the file held neither text after the failure, and the old bytes were written back
    bool cut_short;   // they could not be, and the file was cut before a "$" that followed a wrong number
    Found found;
};

// What the file held before a write, as far as the caller knows it: the whole content, or its
// first bytes up to at least the new text's length, and its length. Unknown: the write reads
// the old head itself where it can.
struct Old_Content {
    std::string_view bytes;
    int64_t size;
    bool known;
};

inline constexpr Old_Content OLD_CONTENT_UNKNOWN{{}, -1, false};

// Writes `bytes` over the start of the held file, cuts it to their length and syncs it to the
// disk, so that the file holds the old text until the new one has landed, never reads as
// empty, and keeps the new one through a power cut once the write has returned. After any
// step that fails the file is read back through the held file; where it holds neither the old
// text nor the new (a write that landed some bytes and still failed), the old bytes are
// written back, from `old` or from the head read before the write, and read back again:
// `outcome.found` says what it holds. Where they cannot go back and the file would read as a
// number it never held, it is cut before its "$", so that it reads as no number. With no held file (no regular file at the path: a FIFO,
// a device) the file at `path` is opened without blocking, written and closed. The write's
// error comes first, then the cut's, the sync's, the close's. The held file's size is then the
// new text's length, which the next read need not ask for, or unknown after a failure.
Error write_whole_file(const char* path, std::string_view bytes, Old_Content old, Held_File& held,
                       Write_Outcome& outcome) noexcept;

// Whether the held file still holds `expected`, read again past this machine's cached pages
// where it keeps any: a file whose lock was taken away (a network file system's lock manager
// gives it to another client after a silence) may hold another machine's number by now.
bool still_holds(Held_File held, std::string_view expected) noexcept;

}  // namespace tavrel
