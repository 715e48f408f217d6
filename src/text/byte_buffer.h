// The library's one owned text whose size comes from outside (the file's content, a working
// directory too long for the stack): bytes from malloc, released before the call that made
// them returns.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/error.h"

namespace tavrel {

struct Byte_Buffer {
    char* bytes;  // null until the first reserve
    size_t length;
    size_t capacity;
};

inline constexpr Byte_Buffer EMPTY_BUFFER{nullptr, 0, 0};

// Room for at least `capacity` bytes, what the buffer holds kept. Out_Of_Memory leaves the
// buffer as it was.
Allocator_Error reserve_bytes(Byte_Buffer& buffer, size_t capacity) noexcept;

// Room for `more` bytes after what the buffer holds, growing by doubling so that a text read
// piece by piece is not copied again for every piece, but never past `limit` bytes in all.
Allocator_Error reserve_more_bytes(Byte_Buffer& buffer, size_t more, size_t limit) noexcept;

// Gives the memory back; the buffer is empty again.
void release_bytes(Byte_Buffer& buffer) noexcept;

constexpr std::string_view bytes_of(const Byte_Buffer& buffer) noexcept { return {buffer.bytes, buffer.length}; }

}  // namespace tavrel
