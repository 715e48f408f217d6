// The number text forms of the build-number file and the console: a double's
// text, a decimal integer's value, and the first place of a byte in a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel {

// A double's text: ASCII, 1 to 24 bytes, no terminator.
struct Number_Text {
    char bytes[24];
    size_t length;
};

// The shortest text that reads back as the same double; "NaN", "+Inf", "-Inf"
// for the values that have no digits.
Number_Text format_double(double value) noexcept;

struct Parse_Result {
    int64_t value;
    bool ok;
};

// Base-10 text to a signed 64-bit integer. "_" is skipped anywhere; ok is true
// only when every byte after an optional sign was read, at least one digit was
// seen and the value fits in 64 bits.
Parse_Result parse_decimal_integer(std::string_view text) noexcept;

// Zero-based offset of the first byte equal to `byte`, or -1.
int64_t find_byte(std::string_view text, char byte) noexcept;

}  // namespace tavrel
