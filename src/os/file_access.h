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

struct Write_Outcome {
    Write_Step step;  // the step that failed, or Done
    size_t written;   // bytes of the new text that the system took
    bool created;     // the file did not exist before this write
    bool put_back;    // a write that failed part-way: the old bytes went back over the new ones
};

// What the file held before a write, as far as the caller knows it: the whole content, or its
// first bytes up to at least the new text's length. Unknown: the write reads the old head
// itself where it can.
struct Old_Content {
    std::string_view bytes;
    bool known;
};

inline constexpr Old_Content OLD_CONTENT_UNKNOWN{{}, false};

// Writes `bytes` over the start of the file, cuts it to their length and syncs it to the
// disk, so that the file holds the old text until the new one has landed, never reads as
// empty, and keeps the new one through a power cut once the write has returned. A write that
// stops part-way and then fails (a file-size limit, a quota) writes the old bytes back over
// the new ones that landed, so that the file never reads as a smaller number: from `old`, or
// from the head read through the held file before the write. The held file when it is
// writable; otherwise the file at `path`, opened without blocking and created with 0644 only
// where nothing stands at the path (never through a dangling link), then closed whatever the
// write gave. The write's error comes first, then the cut's, the sync's, the close's.
Error write_whole_file(const char* path, std::string_view bytes, Old_Content old, Held_File held,
                       Write_Outcome& outcome) noexcept;

// Whether a file that holds data stands at `path`, or what stands there cannot be told (access
// refused): false where nothing does, or a folder, a FIFO or a device, which hold no number.
bool file_stands_at(const char* path) noexcept;

}  // namespace tavrel
