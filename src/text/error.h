// The result of a file-system operation, and its text form on a console line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel {

enum class Allocator_Error : int32_t {
    None = 0,
    Out_Of_Memory = 1,
    Invalid_Pointer = 2,
    Invalid_Argument = 3,
    Mode_Not_Implemented = 4,
};

// IO: a device that took none of the bytes written to it, with no error of its own.
enum class Error_Kind : uint8_t { None, IO, Allocator, Platform };

// No error, or exactly one: `code` holds the Allocator_Error value or the platform's code.
struct Error {
    Error_Kind kind;
    int64_t code;
};

inline constexpr Error nil{Error_Kind::None, 0};

constexpr bool operator==(Error a, Error b) noexcept { return a.kind == b.kind && a.code == b.code; }

// None is no error.
constexpr Error allocator_error(Allocator_Error value) noexcept {
    if (value == Allocator_Error::None) return nil;
    return {Error_Kind::Allocator, static_cast<int64_t>(value)};
}
constexpr Error platform_error(int64_t code) noexcept { return {Error_Kind::Platform, code}; }

struct Error_Text {
    char bytes[24];
    size_t length;
};

// "nil" for no error, the Allocator_Error name for an allocation error, the platform's
// code in decimal for a platform error.
Error_Text error_text(Error error) noexcept;

// The text form of every Error but a platform error, which has no name of its own: a
// constant text that a line can take as it is.
std::string_view error_name(Error error) noexcept;

}  // namespace tavrel
