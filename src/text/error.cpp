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
        // Reached for 0 and for codes outside 1 to 4.
        default: return "None";
    }
}

// Copies without a bound check, so a name must fit the 24 bytes: "Mode_Not_Implemented" and the
// digits of INT64_MIN take 20 each.
Error_Text text_of(std::string_view name) noexcept {
    Error_Text text{};
    for (char c : name) text.bytes[text.length++] = c;
    return text;
}

}  // namespace

std::string_view error_name(Error error) noexcept {
    switch (error.kind) {
        case Error_Kind::None: return "nil";
        case Error_Kind::IO: return "IO_Error";
        case Error_Kind::Allocator: return allocator_error_name(error.code);
        // The digits would need storage that a returned view cannot own, so callers test for this
        // kind first and use error_text.
        case Error_Kind::Platform: return {};
    }
    return "nil";
}

Error_Text error_text(Error error) noexcept {
    if (error.kind != Error_Kind::Platform) return text_of(error_name(error));
    // `digits` is local; text_of copies it into the returned value.
    Number_Text digits = decimal_text(error.code);
    return text_of({digits.bytes, digits.length});
}

}  // namespace tavrel
