// Whole-file access to the build-number file. The platform half lives in
// file_access_<platform>.cpp.
#pragma once

#include <string>
#include <string_view>

#include "text/error.h"

namespace tavrel {

struct Read_Result {
    std::string content;
    Error error;
};

// Opens the existing file (never creating it), reads every byte, closes it. A failed close
// is ignored.
Read_Result read_whole_file(const char* path) noexcept;

// Opens the file for writing, created with 0644 or truncated, writes every byte in place and
// closes it whatever the write gave. The write's error comes first, then the close's.
Error write_whole_file(const char* path, std::string_view bytes) noexcept;

}  // namespace tavrel
