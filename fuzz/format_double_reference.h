// The number text formatter as the library had it before its compact one (tables of digit pairs
// and powers of ten, a direct path for integers, a digit walk over a short prefix first): the
// reference that the fuzz target holds the library's texts to, byte for byte.
#pragma once

#include "text/number_text.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace format_double_reference {

using tavrel::Number_Text;

namespace {

// Exact values of the walk are kept as big integers in base 10^9 so that their
// decimal digits fall straight out of the limbs. The largest one is
// (2^55 + 2) * 5^1076, the upper halfway point of the largest subnormal scaled
// by 10^1076: about 10^769, which is 86 limbs.
constexpr uint32_t LIMB_BASE = 1000000000;
constexpr int LIMB_DIGITS = 9;
constexpr int BIG_LIMBS = 90;
constexpr int BIG_DIGITS = BIG_LIMBS * LIMB_DIGITS;

struct Big_Integer {
    uint32_t limbs[BIG_LIMBS];  // least significant first
    int count;
};

constexpr void big_multiply_small(Big_Integer& a, uint32_t factor) noexcept {
    uint64_t carry = 0;
    for (int i = 0; i < a.count; i++) {
        uint64_t t = uint64_t{a.limbs[i]} * factor + carry;
        a.limbs[i] = static_cast<uint32_t>(t % LIMB_BASE);
        carry = t / LIMB_BASE;
    }
    while (carry != 0) {
        a.limbs[a.count++] = static_cast<uint32_t>(carry % LIMB_BASE);
        carry /= LIMB_BASE;
    }
}

// a += b * factor * LIMB_BASE^shift
void big_add_multiple(Big_Integer& a, const Big_Integer& b, uint32_t factor, int shift) noexcept {
    while (a.count < b.count + shift) a.limbs[a.count++] = 0;
    uint64_t carry = 0;
    int i = 0;
    for (; i < b.count; i++) {
        uint64_t t = uint64_t{a.limbs[i + shift]} + uint64_t{b.limbs[i]} * factor + carry;
        a.limbs[i + shift] = static_cast<uint32_t>(t % LIMB_BASE);
        carry = t / LIMB_BASE;
    }
    for (i += shift; carry != 0; i++) {
        if (i == a.count) a.limbs[a.count++] = 0;
        uint64_t t = uint64_t{a.limbs[i]} + carry;
        a.limbs[i] = static_cast<uint32_t>(t % LIMB_BASE);
        carry = t / LIMB_BASE;
    }
}

// a -= b * factor, where the result is known not to be negative.
void big_subtract_multiple(Big_Integer& a, const Big_Integer& b, uint32_t factor) noexcept {
    uint64_t borrow = 0;
    for (int i = 0; i < a.count && (i < b.count || borrow != 0); i++) {
        uint64_t t = (i < b.count ? uint64_t{b.limbs[i]} * factor : 0) + borrow;
        uint32_t low = static_cast<uint32_t>(t % LIMB_BASE);
        borrow = t / LIMB_BASE;
        if (a.limbs[i] >= low) {
            a.limbs[i] -= low;
        } else {
            a.limbs[i] = a.limbs[i] + LIMB_BASE - low;
            borrow++;
        }
    }
    while (a.count > 1 && a.limbs[a.count - 1] == 0) a.count--;
}

constexpr uint32_t small_power(uint32_t base, int exponent) noexcept {
    uint32_t p = 1;
    for (int i = 0; i < exponent; i++) p *= base;
    return p;
}

// a *= base^exponent for base 2 or 5, by factors that keep a limb product in
// 64 bits: 2^31 and 5^13 are below 2^32.
constexpr void big_multiply_power(Big_Integer& a, uint32_t base, int exponent) noexcept {
    const int chunk = base == 2 ? 31 : 13;
    for (; exponent >= chunk; exponent -= chunk) big_multiply_small(a, small_power(base, chunk));
    if (exponent > 0) big_multiply_small(a, small_power(base, exponent));
}

// base^exponent, multiplied out afresh: a table of powers would be a third of the library's
// image, for a path that the build numbers themselves (integers, formatted directly) never
// take. The largest exponents used are 5^1076 and 2^969, some 80 and 30 passes.
Big_Integer big_power(uint32_t base, int exponent) noexcept {
    Big_Integer a;
    a.limbs[0] = 1;
    a.count = 1;
    big_multiply_power(a, base, exponent);
    return a;
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits at a time, with no branch on the value: `count` must be even.
void write_fixed_digits(char* out, uint32_t n, int count) noexcept {
    for (int i = count - 2; i >= 0; i -= 2) {
        const auto pair = static_cast<size_t>(n % 100) * 2;
        n /= 100;
        out[i] = DIGIT_PAIRS[pair];
        out[i + 1] = DIGIT_PAIRS[pair + 1];
    }
}

// The exact decimal digits of a positive number, without leading or trailing
// zeros, and the decimal exponent of the first digit. Only the first `written`
// digits are stored; `count` is the length of the whole string.
struct Expansion {
    char digits[BIG_DIGITS];
    int written;
    int count;
    int exponent;
};

int trailing_zeros(uint32_t limb) noexcept {
    int zeros = 0;
    for (; limb % 10 == 0; limb /= 10) zeros++;
    return zeros;
}

// The expansion of a * 10^-scale, a > 0, with at least `wanted` digits
// stored when it has that many.
void expand(const Big_Integer& a, int scale, int wanted, Expansion& out) noexcept {
    int n = 0;
    uint32_t top = a.limbs[a.count - 1];
    char top_digits[LIMB_DIGITS];
    int top_count = 0;
    do {
        top_digits[top_count++] = static_cast<char>('0' + top % 10);
        top /= 10;
    } while (top != 0);
    const int length = top_count + (a.count - 1) * LIMB_DIGITS;
    while (top_count > 0) out.digits[n++] = top_digits[--top_count];
    for (int i = a.count - 2; i >= 0 && n < wanted; i--) {
        const uint32_t limb = a.limbs[i];
        out.digits[n] = static_cast<char>('0' + limb / 100000000);
        write_fixed_digits(out.digits + n + 1, limb % 100000000, 8);
        n += LIMB_DIGITS;
    }
    int zero_limbs = 0;
    while (a.limbs[zero_limbs] == 0) zero_limbs++;
    out.exponent = length - 1 - scale;
    out.count = length - zero_limbs * LIMB_DIGITS - trailing_zeros(a.limbs[zero_limbs]);
    out.written = n < out.count ? n : out.count;
}

// The digits chosen for a double and the decimal exponent of the first one.
struct Decimal_Digits {
    const char* digits;
    int count;
    int exponent;
};

bool rest_rounds_up(const Expansion& s, int kept) noexcept {
    if (kept >= s.count) return false;
    char next = s.digits[kept];
    if (next != '5') return next > '5';
    if (kept + 1 < s.count) return true;
    return (s.digits[kept - 1] - '0') % 2 == 1;  // exactly half: to even
}

// Keeps the first `kept` digits of s, raised by one in the last place when
// `raise` is set, and drops trailing zeros.
Decimal_Digits cut_digits(Expansion& s, int kept, bool raise) noexcept {
    int exponent = s.exponent;
    if (raise) {
        int j = kept - 1;
        while (j >= 0 && s.digits[j] == '9') j--;
        if (j < 0) {
            s.digits[0] = '1';
            kept = 1;
            exponent++;
        } else {
            s.digits[j]++;
            kept = j + 1;
        }
    }
    while (kept > 1 && s.digits[kept - 1] == '0') kept--;
    return Decimal_Digits{s.digits, kept, exponent};
}

constexpr int SHORT_PREFIX = 40;

// The digits are compared position by position from each string's first
// digit, whatever its decimal exponent. Gives false when the stored digits
// run out before a position decides.
bool walk_digits(Expansion& s, const Expansion& l, const Expansion& u, bool inclusive, Decimal_Digits& d) noexcept {
    for (int i = 1; i <= s.count; i++) {
        // The rounding below looks at one digit past position i.
        if (i >= s.written && i < s.count) return false;
        if ((i > l.written && i <= l.count) || (i > u.written && i <= u.count)) return false;
        const char ld = i <= l.count ? l.digits[i - 1] : '0';
        const char md = s.digits[i - 1];
        const char ud = i <= u.count ? u.digits[i - 1] : '0';
        const bool can_cut_down = ld != md || (inclusive && l.count == i);
        const bool can_go_up = md != ud && (inclusive || md + 1 < ud || u.count > i);
        if (can_cut_down && can_go_up) {
            d = cut_digits(s, i, rest_rounds_up(s, i));
            return true;
        }
        if (can_cut_down || can_go_up) {
            d = cut_digits(s, i, can_go_up);
            return true;
        }
    }
    d = Decimal_Digits{s.digits, s.count, s.exponent};
    return true;
}

// Picks the digits of a finite non-zero magnitude M * 2^(P - 52) by walking the
// exact expansions of the value and of the halfway points to its neighbours.
// The three expansions are stored in `work`, which the result points into.
Decimal_Digits shortest_digits(uint64_t m, int p, Expansion (&work)[3]) noexcept {
    // All three points are N * 2^e with e = P - 54: the value is 4M, the upper
    // halfway point 4M + 2, the lower one 4M - 2, or 4M - 1 at a power of two
    // whose lower neighbour is only half as far away.
    const int e = p - 54;
    const bool lower_is_closer = m == (uint64_t{1} << 52) && p > -1022;
    // 2^e for e >= 0; 5^-e scaled by 10^e otherwise.
    const Big_Integer unit = e >= 0 ? big_power(2, e) : big_power(5, -e);
    const int scale = e >= 0 ? 0 : -e;

    const uint64_t n = 4 * m;
    Big_Integer value;
    value.count = 0;
    big_add_multiple(value, unit, static_cast<uint32_t>(n % LIMB_BASE), 0);
    big_add_multiple(value, unit, static_cast<uint32_t>(n / LIMB_BASE), 1);
    while (value.count > 1 && value.limbs[value.count - 1] == 0) value.count--;

    Big_Integer upper = value;
    big_add_multiple(upper, unit, 2, 0);
    Big_Integer lower = value;
    big_subtract_multiple(lower, unit, lower_is_closer ? 1 : 2);

    // A halfway point rounds to the even neighbour, so it reads back as this
    // value exactly when M is even.
    const bool inclusive = m % 2 == 0;
    Expansion& s = work[0];
    Expansion& u = work[1];
    Expansion& l = work[2];
    // The walk settles within about 20 digits, where the value parts from its
    // halfway points, so a short prefix of each string is enough; all digits
    // are formed only if it ever does not.
    for (const int wanted : {SHORT_PREFIX, BIG_DIGITS}) {
        expand(value, scale, wanted, s);
        expand(upper, scale, wanted, u);
        expand(lower, scale, wanted, l);
        Decimal_Digits d;
        if (walk_digits(s, l, u, inclusive, d)) return d;
    }
    return Decimal_Digits{s.digits, s.count, s.exponent};
}

// Exponent notation outside 1e-4 <= |v| < 1e6, plain notation inside,
// whatever the number of digits.
Number_Text write_number(bool negative, Decimal_Digits d) noexcept {
    // A shortest text has at most 17 digits and 24 bytes; the scratch buffer
    // is sized so that no digit count can write past its end.
    constexpr int MAX_DIGITS = 40;
    char out[MAX_DIGITS + 16];
    const int count = d.count < MAX_DIGITS ? d.count : MAX_DIGITS;
    const int x = d.exponent;
    int n = 0;
    if (negative) out[n++] = '-';
    if (x < -4 || x >= 6) {
        out[n++] = d.digits[0];
        if (count > 1) {
            out[n++] = '.';
            for (int i = 1; i < count; i++) out[n++] = d.digits[i];
        }
        out[n++] = 'e';
        out[n++] = x < 0 ? '-' : '+';
        const int magnitude = x < 0 ? -x : x;
        if (magnitude >= 100) out[n++] = static_cast<char>('0' + magnitude / 100);
        out[n++] = static_cast<char>('0' + magnitude / 10 % 10);
        out[n++] = static_cast<char>('0' + magnitude % 10);
    } else if (x >= 0) {
        for (int i = 0; i <= x; i++) out[n++] = i < count ? d.digits[i] : '0';
        if (count > x + 1) {
            out[n++] = '.';
            for (int i = x + 1; i < count; i++) out[n++] = d.digits[i];
        }
    } else {
        out[n++] = '0';
        out[n++] = '.';
        for (int i = 0; i < -x - 1; i++) out[n++] = '0';
        for (int i = 0; i < count; i++) out[n++] = d.digits[i];
    }
    // Copied byte by byte, as the digits above: a copy whose length the compiler cannot bound
    // becomes a call to the C library's checked memcpy, an import of its own.
    Number_Text text;
    text.length = static_cast<size_t>(n < 24 ? n : 24);
    for (size_t i = 0; i < text.length; i++) text.bytes[i] = out[i];
    return text;
}

// The length from the literal's type: no call to count it.
template <size_t SIZE>
Number_Text literal_text(const char (&literal)[SIZE]) noexcept {
    Number_Text text;
    text.length = SIZE - 1;
    std::memcpy(text.bytes, literal, text.length);
    return text;
}

// Writes the decimal digits of n so that the last one lands just before `end`.
void write_digits(char* end, uint64_t n) noexcept {
    while (n >= 100) {
        const auto pair = static_cast<size_t>(n % 100) * 2;
        n /= 100;
        *--end = DIGIT_PAIRS[pair + 1];
        *--end = DIGIT_PAIRS[pair];
    }
    if (n >= 10) {
        const auto pair = static_cast<size_t>(n) * 2;
        *--end = DIGIT_PAIRS[pair + 1];
        *--end = DIGIT_PAIRS[pair];
    } else {
        *--end = static_cast<char>('0' + n);
    }
}

constexpr uint64_t POWERS_OF_TEN[] = {
    1,           10,           100,           1000,           10000,           100000,
    1000000,     10000000,     100000000,     1000000000,     10000000000,     100000000000,
    1000000000000, 10000000000000, 100000000000000, 1000000000000000, 10000000000000000,
};

// For 1 <= n < 10^16: log10(2) ~ 1233 / 4096 turns the bit length into the
// number of digits, or one less, which one comparison mends.
int decimal_length(uint64_t n) noexcept {
    const int guess = (static_cast<int>(std::bit_width(n)) * 1233) >> 12;
    return guess + (n >= POWERS_OF_TEN[guess] ? 1 : 0);
}

// An integer of magnitude up to 2^53 is exactly its own digits: no shorter
// decimal lies within half a unit of it, so the digit walk would keep them all.
// Below 10^6 they are written plain; above, with the exponent of the first.
Number_Text format_integer(bool negative, uint64_t n) noexcept {
    Number_Text text;
    char* out = text.bytes;
    if (negative) *out++ = '-';
    if (n < 1000000) {
        const int count = 1 + (n >= 10) + (n >= 100) + (n >= 1000) + (n >= 10000) + (n >= 100000);
        write_digits(out + count, n);
        text.length = static_cast<size_t>(out - text.bytes + count);
        return text;
    }
    // All 16 places of n < 2^53 < 10^16, then the part from its first digit.
    char places[16];
    write_fixed_digits(places, static_cast<uint32_t>(n / 100000000), 8);
    write_fixed_digits(places + 8, static_cast<uint32_t>(n % 100000000), 8);
    const int count = decimal_length(n);  // 7 to 16
    const char* digits = places + 16 - count;
    int kept = count;
    while (digits[kept - 1] == '0') kept--;
    *out++ = digits[0];
    if (kept > 1) {
        *out++ = '.';
        for (int i = 1; i < kept; i++) *out++ = digits[i];
    }
    const int exponent = count - 1;
    *out++ = 'e';
    *out++ = '+';
    *out++ = static_cast<char>('0' + exponent / 10);
    *out++ = static_cast<char>('0' + exponent % 10);
    text.length = static_cast<size_t>(out - text.bytes);
    return text;
}

}  // namespace

// Every double, the integers included, through the digit walk.
inline Number_Text format_double_by_digit_walk(double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);

    if (exponent_field == 0x7ff) {
        if (fraction != 0) return literal_text("NaN");
        return negative ? literal_text("-Inf") : literal_text("+Inf");
    }
    if (exponent_field == 0 && fraction == 0) return negative ? literal_text("-0") : literal_text("0");

    const uint64_t m = exponent_field == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int p = exponent_field == 0 ? -1022 : exponent_field - 1023;
    Expansion work[3];
    return write_number(negative, shortest_digits(m, p, work));
}

inline Number_Text format_double(double value) noexcept {
    const double magnitude = std::fabs(value);
    // False for NaN, so only integers of at most 2^53 take this path.
    if (magnitude <= 9007199254740992.0) {
        const auto n = static_cast<uint64_t>(magnitude);
        if (static_cast<double>(n) == magnitude) return format_integer(std::signbit(value), n);
    }
    return format_double_by_digit_walk(value);
}

}  // namespace format_double_reference
