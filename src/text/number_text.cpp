// Number text forms: a double's shortest text by an exact digit walk, decimal
// text to a 64-bit integer, and the first place of a byte in a text.
#include "text/number_text.h"

#include <bit>
#include <cstring>

#include "text/decimal.h"

namespace tavrel {

namespace {

// The exact values of the walk are N * 2^e with N below 2^56: big integers in base 10^9, whose
// decimal digits fall straight out of the limbs. The largest is below 2^55 * 5^1076, a halfway
// point at the smallest binary exponent scaled by 10^1076: 769 digits, 86 limbs.
constexpr uint32_t LIMB_BASE = 1000000000;
constexpr int LIMB_DIGITS = 9;
constexpr int LIMBS = 90;
constexpr int MAX_DIGITS = LIMBS * LIMB_DIGITS;

// The exact decimal digits of a positive number, without leading or trailing zeros, and the
// decimal exponent of the first one.
struct Expansion {
    char digits[MAX_DIGITS];
    int count;
    int exponent;
};

// The expansion of n * 2^e, n > 0: n times 2^e, or times 5^-e with the point -e places from the
// right. The power is multiplied in afresh, 12 factors at a time (5^12 and 2^12 stay below the
// limb base, so a product's carry is one limb), rather than kept in tables that would be a third
// of the library's image; speed matters little here, since each text goes to a file or a
// console.
void expand(uint64_t n, int e, Expansion& out) noexcept {
    uint32_t limbs[LIMBS];
    int count = 0;
    for (; n != 0; n /= LIMB_BASE) limbs[count++] = static_cast<uint32_t>(n % LIMB_BASE);
    const int scale = e < 0 ? -e : 0;
    for (int left = e < 0 ? -e : e; left > 0; left -= 12) {
        uint32_t factor = 1;
        for (int i = 0; i < left && i < 12; i++) factor *= e < 0 ? 5 : 2;
        uint64_t carry = 0;
        for (int i = 0; i < count; i++) {
            const uint64_t t = uint64_t{limbs[i]} * factor + carry;
            limbs[i] = static_cast<uint32_t>(t % LIMB_BASE);
            carry = t / LIMB_BASE;
        }
        if (carry != 0) limbs[count++] = static_cast<uint32_t>(carry);
    }
    int length = 0;
    while (count > 0) {
        const uint32_t limb = limbs[--count];
        for (uint32_t place = LIMB_BASE / 10; place != 0; place /= 10) {
            const char digit = static_cast<char>('0' + limb / place % 10);
            if (length > 0 || digit != '0') out.digits[length++] = digit;
        }
    }
    out.exponent = length - 1 - scale;
    while (out.digits[length - 1] == '0') length--;
    out.count = length;
}

// Whether the digits of s past the first `kept` are more than half a unit of the last kept
// place, or exactly half with an odd last digit.
bool rest_rounds_up(const Expansion& s, int kept) noexcept {
    if (kept >= s.count) return false;
    const char next = s.digits[kept];
    if (next != '5') return next > '5';
    if (kept + 1 < s.count) return true;
    return (s.digits[kept - 1] - '0') % 2 == 1;
}

void put(Number_Text& text, char c) noexcept {
    if (text.length < sizeof text.bytes) text.bytes[text.length++] = c;
}

void put_literal(Number_Text& text, const char* literal) noexcept {
    while (*literal != '\0') put(text, *literal++);
}

// Appends the shortest digits of a finite non-zero magnitude M * 2^(P - 52), in plain notation
// for 1e-4 <= |v| < 1e6 and exponent notation outside, whatever the number of digits.
void put_magnitude(Number_Text& text, uint64_t m, int p) noexcept {
    // All three points are N * 2^(P - 54): the value is 4M, the upper halfway point 4M + 2, the
    // lower one 4M - 2, or 4M - 1 at a power of two whose lower neighbour is only half as far
    // away.
    const int e = p - 54;
    const bool lower_is_closer = m == (uint64_t{1} << 52) && p > -1022;
    Expansion s;
    Expansion u;
    Expansion l;
    expand(4 * m, e, s);
    expand(4 * m + 2, e, u);
    expand(4 * m - (lower_is_closer ? 1 : 2), e, l);
    // A halfway point rounds to the even neighbour, so it reads back as this value exactly when
    // M is even.
    const bool inclusive = m % 2 == 0;

    // The digits are compared position by position from each string's first digit, whatever
    // its decimal exponent; the first position that lets the value part from a neighbour
    // decides. When none does, every digit of the value is kept.
    int kept = s.count;
    bool raise = false;
    for (int i = 1; i <= s.count; i++) {
        const char ld = i <= l.count ? l.digits[i - 1] : '0';
        const char md = s.digits[i - 1];
        const char ud = i <= u.count ? u.digits[i - 1] : '0';
        const bool can_cut_down = ld != md || (inclusive && l.count == i);
        const bool can_go_up = md != ud && (inclusive || md + 1 < ud || u.count > i);
        if (can_cut_down || can_go_up) {
            kept = i;
            raise = can_cut_down && can_go_up ? rest_rounds_up(s, i) : can_go_up;
            break;
        }
    }
    // Raising carries through trailing 9s; all 9s become "1" a place higher.
    int x = s.exponent;
    if (raise) {
        while (kept > 0 && s.digits[kept - 1] == '9') kept--;
        if (kept == 0) {
            s.digits[kept++] = '1';
            x++;
        } else {
            s.digits[kept - 1]++;
        }
    }
    while (kept > 1 && s.digits[kept - 1] == '0') kept--;

    const char* d = s.digits;
    if (x < -4 || x >= 6) {
        put(text, d[0]);
        if (kept > 1) {
            put(text, '.');
            for (int i = 1; i < kept; i++) put(text, d[i]);
        }
        put(text, 'e');
        put(text, x < 0 ? '-' : '+');
        const int magnitude = x < 0 ? -x : x;
        if (magnitude >= 100) put(text, static_cast<char>('0' + magnitude / 100));
        put(text, static_cast<char>('0' + magnitude / 10 % 10));
        put(text, static_cast<char>('0' + magnitude % 10));
    } else if (x >= 0) {
        for (int i = 0; i <= x; i++) put(text, i < kept ? d[i] : '0');
        if (kept > x + 1) {
            put(text, '.');
            for (int i = x + 1; i < kept; i++) put(text, d[i]);
        }
    } else {
        put_literal(text, "0.");
        for (int i = 0; i < -x - 1; i++) put(text, '0');
        for (int i = 0; i < kept; i++) put(text, d[i]);
    }
}

}  // namespace

Number_Text format_double(double value) noexcept {
    const auto bits = std::bit_cast<uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);

    Number_Text text;
    text.length = 0;
    if (exponent_field == 0x7ff) {
        put_literal(text, fraction != 0 ? "NaN" : negative ? "-Inf" : "+Inf");
        return text;
    }
    if (negative) put(text, '-');
    if (exponent_field == 0 && fraction == 0) {
        put(text, '0');
        return text;
    }
    const uint64_t m = exponent_field == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int p = exponent_field == 0 ? -1022 : exponent_field - 1023;
    // A whole number below 10^6, which every build number of a working project is, prints as
    // its own digits, which the walk would find too, at a hundred times the cost.
    if (p >= 0 && p <= 52 && (m & ((uint64_t{1} << (52 - p)) - 1)) == 0 && (m >> (52 - p)) < 1000000) {
        const Number_Text digits = decimal_text(static_cast<int64_t>(m >> (52 - p)));
        for (size_t i = 0; i < digits.length; i++) put(text, digits.bytes[i]);
        return text;
    }
    put_magnitude(text, m, p);
    return text;
}

Parse_Result parse_decimal_integer(std::string_view text) noexcept {
    if (text.empty()) return Parse_Result{0, false};
    size_t i = 0;
    bool negative = false;
    if (text.size() > 1 && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    // The magnitude may reach 2^63 only on the negative side.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    const uint64_t limit_tens = limit / 10;
    const uint64_t limit_units = limit % 10;
    uint64_t magnitude = 0;
    bool seen_digit = false;
    bool overflow = false;
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (c == '_') continue;
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude >= limit_tens && (magnitude > limit_tens || digit > limit_units)) {
            overflow = true;
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
        seen_digit = true;
    }
    // Two's complement negation of a magnitude of at most 2^63.
    const auto value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
    return Parse_Result{value, seen_digit && !overflow && i == text.size()};
}

int64_t find_byte(std::string_view text, char byte) noexcept {
    if (text.empty()) return -1;
    const void* found = std::memchr(text.data(), static_cast<unsigned char>(byte), text.size());
    if (found == nullptr) return -1;
    return static_cast<const char*>(found) - text.data();
}

}  // namespace tavrel
