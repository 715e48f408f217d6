// Whole-file access to the build-number file. The platform half lives in
// file_access_<platform>.cpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/byte_buffer.h"
#include "text/error.h"

namespace tavrel {

// A build file is a few bytes. Anything this size or larger is no build file, and reading it
// whole (a device such as /dev/zero never ends) would take the host's memory.
inline constexpr size_t MAX_CONTENT_BYTES = size_t{64} << 20;

struct Read_Result {
    Byte_Buffer content;  // the caller releases it, whatever the error
    Error error;
};

// Opens the existing file without blocking (never creating it), reads every byte, closes it.
// A failed close is ignored. Content of MAX_CONTENT_BYTES or more fails as too large.
Read_Result read_whole_file(const char* path) noexcept;

// Opens the file for writing without blocking, created with 0644 or truncated, writes every
// byte in place and closes it whatever the write gave. The write's error comes first, then
// the close's.
Error write_whole_file(const char* path, std::string_view bytes) noexcept;

}  // namespace tavrel
