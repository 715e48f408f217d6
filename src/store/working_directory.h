// The process's current working directory as UTF-8. The platform half lives in
// working_directory_<platform>.cpp.
#pragma once

#include <string>

#include "text/error.h"

namespace tavrel {

struct Directory_Result {
    std::string text;
    Error error;
};

// Asked anew on every call. A name that cannot be converted gives the empty text and nil; no
// memory gives the empty text and the Allocator_Error; a platform that cannot report the
// directory gives the empty text and its error code.
Directory_Result query_working_directory() noexcept;

}  // namespace tavrel
