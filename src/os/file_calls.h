// The system calls that the whole-file read and write of file_access.cpp are made of; each
// platform's are in file_access_<platform>.cpp. Nothing but file_access.cpp uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/error.h"

namespace tavrel {

// An open file and whether its offsets are given (the held file, shared by several operations
// of one section) or follow the file's own position (an opening of our own, at its start).
struct Open_File {
    int64_t handle;
    bool at_offsets;
};

// The file at `path` for reading, opened without blocking and never created.
Error open_for_reading(const char* path, int64_t& handle) noexcept;

// The existing file for writing, or a new one (`created`) where nothing stands at the path,
// opened without blocking; never through a dangling link, and never a folder.
Error open_for_writing(const char* path, int64_t& handle, bool& created) noexcept;

Error close_file(int64_t handle) noexcept;

// Makes the file ready to be read and gives its size: -1 or 0 when it tells none (a pipe, a
// device), and it is read a piece at a time.
Error size_for_reading(Open_File file, int64_t& size) noexcept;

// One read of at most `count` bytes (at most MAX_CALL_BYTES), at `offset` when the file's
// offsets are given; `got` is 0 at the end.
Error read_part(Open_File file, char* into, size_t count, size_t offset, size_t& got) noexcept;

// One write of at most `count` bytes (at most MAX_CALL_BYTES), at `offset` when the file's
// offsets are given; `taken` may be fewer. A write stopped by the process's file-size limit
// fails with the platform's error and raises no signal.
Error write_part(Open_File file, const char* bytes, size_t count, size_t offset, size_t& taken) noexcept;

// Cuts the file to `length` bytes, which a whole write from its start has just filled; a pipe
// or a device has no length to cut and keeps what it took.
Error cut_file(Open_File file, size_t length) noexcept;

// Cuts the file to `length` bytes wherever its pointer stands: the put-back of a failed write.
Error shorten_file(Open_File file, size_t length) noexcept;

// Brings what was written to the disk; a pipe or a device has nothing to sync.
Error sync_file(Open_File file) noexcept;

// Drops what this machine keeps cached of the file, so that the next read asks the file
// system itself (a network file system's client would otherwise give its own old pages after
// another machine's write); false where the platform keeps no such pages of its own.
bool drop_cached_pages(Open_File file) noexcept;

// The platform's error for a file too large to be read whole.
Error file_too_large() noexcept;

// The most that one read or write call is asked to move.
inline constexpr size_t MAX_CALL_BYTES = size_t{1} << 30;

}  // namespace tavrel
