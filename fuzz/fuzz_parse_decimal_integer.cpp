// Fuzz target: the decimal integer reader against a plain reference that reads
// the same shape with 128-bit arithmetic.
#include "text/number_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

tavrel::Parse_Result reference_parse(std::string_view text) {
    if (text.empty()) return {0, false};
    size_t i = 0;
    bool negative = false;
    // A sign counts only with something after it: a lone "-" stays at i = 0, stops the loop at
    // once and gives {0, false}.
    if (text.size() > 1 && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Past 2^64 the exact magnitude no longer matters: it is out of range.
    const __int128 cap = static_cast<__int128>(1) << 64;
    __int128 magnitude = 0;
    bool seen_digit = false;
    for (; i < text.size(); i++) {
        if (text[i] == '_') continue;
        if (text[i] < '0' || text[i] > '9') break;
        seen_digit = true;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Held at 2^64, the next step's times 10 plus 9 still fits 128 bits however many digits
        // follow, and either sign stays out of range.
        if (magnitude > cap) magnitude = cap;
    }
    const bool consumed_all = i == text.size();
    const __int128 value = negative ? -magnitude : magnitude;
    const __int128 min = std::numeric_limits<int64_t>::min();
    const __int128 max = std::numeric_limits<int64_t>::max();
    // Range comes before shape: twenty nines and then "x" give the int64_t maximum, not ok.
    if (value < min) return {std::numeric_limits<int64_t>::min(), false};
    if (value > max) return {std::numeric_limits<int64_t>::max(), false};
    // A failed parse keeps its prefix: "12x" gives {12, false}, "_" gives {0, false}.
    return {static_cast<int64_t>(value), consumed_all && seen_digit};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tavrel::Parse_Result got = tavrel::parse_decimal_integer(text);
    const tavrel::Parse_Result want = reference_parse(text);
    // Values must agree even when both refuse the text.
    if (got.ok != want.ok || got.value != want.value) std::abort();
    return 0;
}
