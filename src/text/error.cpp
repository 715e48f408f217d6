// Text forms of Error values.
#include "text/error.h"

#include <string_view>

#include "text/decimal.h"

namespace tavrel {
namespace {

constexpr std::string_view allocator_error_name(int64_t value) noexcept {
    switch (value) {
        case 1: return "Out_Of_Memory";
        case 2: return "Invalid_Pointer";
        case 3: return "Invalid_Argument";
        case 4: return "Mode_Not_Implemented";
        default: return "None";
    }
}

Error_Text text_of(std::string_view name) noexcept {
    Error_Text text{};
    for (char c : name) text.bytes[text.length++] = c;
    return text;
}

}  // namespace

Error_Text error_text(Error error) noexcept {
    switch (error.kind) {
        case Error_Kind::None: return text_of("nil");
        case Error_Kind::General: return text_of("File_System_Error");
        case Error_Kind::IO: return text_of("IO_Error");
        case Error_Kind::Allocator: return text_of(allocator_error_name(error.code));
        case Error_Kind::Platform: {
            Number_Text digits = decimal_text(error.code);
            return text_of({digits.bytes, static_cast<size_t>(digits.length)});
        }
    }
    return text_of("nil");
}

}  // namespace tavrel
