// Plain decimal digits of an integer, for fault reports, error codes and the file's number.
#pragma once

#include <cstdint>

#include "text/number_text.h"

namespace tavrel {

// An optional "-" and the digits, with no leading zeros; INT64_MIN included.
constexpr Number_Text decimal_text(int64_t value) noexcept {
    char digits[20];
    int count = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    Number_Text text{};
    if (value < 0) text.bytes[text.length++] = '-';
    while (count > 0) text.bytes[text.length++] = digits[--count];
    return text;
}

}  // namespace tavrel
