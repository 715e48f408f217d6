// Fuzz target: the text of a double read from the first 8 input bytes reads
// back as the same double, is no longer than the shortest digits, and is byte
// for byte the text of the earlier formatter kept as the reference.
#include "format_double_reference.h"
#include "text/number_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Digits that carry the value: none of the sign, point, exponent, leading or
// trailing zeros.
int significant_digit_count(std::string_view text) {
    const size_t e = text.find('e');
    if (e != std::string_view::npos) text = text.substr(0, e);
    int first = -1;
    int last = -1;
    int position = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (c != '0') {
            if (first < 0) first = position;
            last = position;
        }
        position++;
    }
    return first < 0 ? 0 : last - first + 1;
}

bool only_number_bytes(std::string_view text) {
    for (char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);

    const tavrel::Number_Text t = tavrel::format_double(value);
    if (t.length < 1 || t.length > 24) std::abort();
    const std::string_view text(t.bytes, static_cast<size_t>(t.length));

    const tavrel::Number_Text reference = format_double_reference::format_double(value);
    if (std::string_view(reference.bytes, static_cast<size_t>(reference.length)) != text) std::abort();

    if (std::isnan(value)) {
        if (text != "NaN") std::abort();
        return 0;
    }
    if (std::isinf(value)) {
        if (text != (value > 0 ? "+Inf" : "-Inf")) std::abort();
        return 0;
    }
    if (text[0] == '+' || !only_number_bytes(text)) std::abort();
    if ((text[0] == '-') != std::signbit(value)) std::abort();

    char terminated[32];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    const double back = std::strtod(terminated, nullptr);
    if (std::memcmp(&back, &value, sizeof value) != 0) std::abort();

    char shortest[64];
    const auto result = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const int shortest_count = significant_digit_count(std::string_view(shortest, static_cast<size_t>(result.ptr - shortest)));
    if (significant_digit_count(text) > shortest_count) std::abort();
    return 0;
}
