// The library's one owned text whose size comes from outside (the file's content, a working
// directory too long for the stack): bytes from malloc, released before the call that made
// them returns.
#pragma once

#include <cstddef>
#include <cstdlib>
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
inline Allocator_Error reserve_bytes(Byte_Buffer& buffer, size_t capacity) noexcept {
    if (capacity <= buffer.capacity) return Allocator_Error::None;
    void* grown = std::realloc(buffer.bytes, capacity);
    if (grown == nullptr) return Allocator_Error::Out_Of_Memory;
    buffer.bytes = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return Allocator_Error::None;
}

// Room for `more` bytes after what the buffer holds, growing by doubling so that a text read
// piece by piece is not copied again for every piece, but never past `limit` bytes in all.
inline Allocator_Error reserve_more_bytes(Byte_Buffer& buffer, size_t more, size_t limit) noexcept {
    if (buffer.capacity - buffer.length >= more) return Allocator_Error::None;
    size_t doubled = buffer.capacity > limit / 2 ? limit : 2 * buffer.capacity;
    size_t needed = buffer.length + more;
    return reserve_bytes(buffer, needed > doubled ? needed : doubled);
}

// Gives the memory back; the buffer is empty again.
inline void release_bytes(Byte_Buffer& buffer) noexcept {
    if (buffer.bytes != nullptr) std::free(buffer.bytes);  // a buffer that never grew holds no memory
    buffer = EMPTY_BUFFER;
}

constexpr std::string_view bytes_of(const Byte_Buffer& buffer) noexcept { return {buffer.bytes, buffer.length}; }

}  // namespace tavrel
