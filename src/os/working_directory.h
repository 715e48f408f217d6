// The process's current working directory as UTF-8. The platform half lives in
// working_directory_<platform>.cpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/byte_buffer.h"
#include "text/error.h"

namespace tavrel {

// Enough for any directory of up to 1024 UTF-16 units once converted to UTF-8.
inline constexpr size_t DIRECTORY_STACK_BYTES = 3 * 1024;

// Lives in the frame of the caller, which prints `text` and then releases it: the name sits
// in `stack` when it fits and in `heap` beyond.
struct Working_Directory {
    char stack[DIRECTORY_STACK_BYTES];
    Byte_Buffer heap;
    std::string_view text;
};

// Asked anew on every call. A name that cannot be converted gives the empty text and nil; no
// memory gives the empty text and the Allocator_Error; a platform that cannot report the
// directory gives the empty text and its error code.
Error query_working_directory(Working_Directory& directory) noexcept;

inline void release_working_directory(Working_Directory& directory) noexcept { release_bytes(directory.heap); }

}  // namespace tavrel
