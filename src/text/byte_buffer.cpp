// The owned byte buffer on the C library's heap, so that no C++ runtime is needed for it.
#include "text/byte_buffer.h"

#include <cstdlib>

namespace tavrel {

Allocator_Error reserve_bytes(Byte_Buffer& buffer, size_t capacity) noexcept {
    if (capacity <= buffer.capacity) return Allocator_Error::None;
    void* grown = std::realloc(buffer.bytes, capacity);
    if (grown == nullptr) return Allocator_Error::Out_Of_Memory;
    buffer.bytes = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return Allocator_Error::None;
}

Allocator_Error reserve_more_bytes(Byte_Buffer& buffer, size_t more, size_t limit) noexcept {
    if (buffer.capacity - buffer.length >= more) return Allocator_Error::None;
    size_t doubled = buffer.capacity > limit / 2 ? limit : 2 * buffer.capacity;
    size_t needed = buffer.length + more;
    return reserve_bytes(buffer, needed > doubled ? needed : doubled);
}

void release_bytes(Byte_Buffer& buffer) noexcept {
    if (buffer.bytes != nullptr) std::free(buffer.bytes);  // a buffer that never grew holds no memory
    buffer = EMPTY_BUFFER;
}

}  // namespace tavrel
