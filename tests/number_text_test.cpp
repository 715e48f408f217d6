// Tests of the number text forms: the texts of doubles, the reading of decimal
// integers, the byte search, and the build number as the store writes it and reads
// it back from a real file.
#include "in_process_tree.h"
#include "os/std_stream.h"
#include "support/std_capture.h"
#include "text/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text_of(const tavrel::Number_Text& t) {
    return std::string(t.bytes, static_cast<size_t>(t.length));
}

double from_bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

uint64_t bits_of(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

std::string hex_bits(double d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(bits_of(d)));
    return buffer;
}

// The digits that carry a value: no sign, point, exponent, leading or
// trailing zeros.
std::string significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    const size_t last = digits.find_last_not_of('0');
    return digits.substr(first, last - first + 1);
}

double read_back(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The shortest digits that read back as the value, in scientific form so that
// the notation does not add or hide zeros.
size_t shortest_digit_count(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return significant_digits(std::string(buffer, result.ptr)).size();
}

TEST(FormatDouble, Texts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double value;
        const char* text;
    } cases[] = {
        {"zero", 0.0, "0"},
        {"negative zero", -0.0, "-0"},
        {"one", 1.0, "1"},
        {"41", 41.0, "41"},
        {"-3", -3.0, "-3"},
        {"100000", 100000.0, "100000"},
        {"999999", 999999.0, "999999"},
        {"999999.5", 999999.5, "999999.5"},
        {"123456.7", 123456.7, "123456.7"},
        {"1000000", 1000000.0, "1e+06"},
        {"-1000000", -1000000.0, "-1e+06"},
        {"1000001", 1000001.0, "1.000001e+06"},
        {"1234567", 1234567.0, "1.234567e+06"},
        {"2^53", 9007199254740992.0, "9.007199254740992e+15"},
        {"2^53 + 2", 9007199254740994.0, "9.007199254740994e+15"},
        {"2^63", 9223372036854775808.0, "9.223372036854776e+18"},
        {"walk keeps the lower candidate", 498231867829573568.0, "4.9823186782957356e+17"},
        {"10^21", 1e21, "1e+21"},
        {"10^100", 1e100, "1e+100"},
        {"largest finite", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"-largest finite", -std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {"smallest normal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {"largest subnormal", from_bits(0x000fffffffffffff), "2.225073858507201e-308"},
        {"smallest subnormal", from_bits(1), "5e-324"},
        {"-smallest subnormal", -from_bits(1), "-5e-324"},
        {"0.5", 0.5, "0.5"},
        {"0.1", 0.1, "0.1"},
        {"0.0001", 0.0001, "0.0001"},
        {"0.00012345", 0.00012345, "0.00012345"},
        {"-0.00012345", -0.00012345, "-0.00012345"},
        {"0.00001", 0.00001, "1e-05"},
        {"0.000015", 0.000015, "1.5e-05"},
        {"longest text", -2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {"1/3", 1.0 / 3.0, "0.3333333333333333"},
        {"2/3 below 1e-4", 2.0 / 3.0 * 1e-4, "6.666666666666667e-05"},
        {"NaN", nan, "NaN"},
        {"negative NaN", -nan, "NaN"},
        {"NaN with payload", from_bits(0x7ff0000000000001), "NaN"},
        {"positive infinity", inf, "+Inf"},
        {"negative infinity", -inf, "-Inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(tavrel::format_double(c.value)), c.text) << c.name;
    }
}

// The places where the walk's exact comparison could go wrong: each way a position decides,
// the halfway points at powers of two (where the lower neighbour is half as far), the ends of
// the normal and subnormal ranges, and the neighbours of the notation's thresholds.
TEST(FormatDouble, WalkEdges) {
    const struct {
        const char* name;
        uint64_t bits;
        const char* text;
    } cases[] = {
        {"exactly half, odd digit raised", 0x430ffffffffffffe, "1.1258999068426238e+15"},
        {"exactly half, even digit kept", 0x4300000000000002, "5.629499534213122e+14"},
        {"2^-25, exactly half, even digit kept", 0x3e60000000000000, "2.9802322387695312e-08"},
        {"lower halfway point reached at its last digit", 0x4350000000000002, "1.801439850948199e+16"},
        {"raised through all nines", 0x0000000000000002, "1e-323"},
        {"three times the smallest subnormal", 0x0000000000000003, "1.5e-323"},
        {"up, the upper halfway point longer", 0x3f826e978d4fdf3b, "0.009"},
        {"up, a digit below the upper's", 0x3f86872b020c49ba, "0.011"},
        {"2^-1021, lower neighbour half as far", 0x0020000000000000, "4.450147717014403e-308"},
        {"2^54", 0x4350000000000000, "1.8014398509481984e+16"},
        {"2^1023", 0x7fe0000000000000, "8.98846567431158e+307"},
        {"2^64", 0x43f0000000000000, "1.8446744073709552e+19"},
        {"below 1", 0x3fefffffffffffff, "0.9999999999999999"},
        {"above 1", 0x3ff0000000000001, "1.0000000000000002"},
        {"2^53 - 1", 0x433fffffffffffff, "9.007199254740991e+15"},
        {"below 10^6", 0x412e847fffffffff, "999999.9999999999"},
        {"below 10^-4", 0x3f1a36e2eb1c432c, "9.999999999999999e-05"},
        {"nearest double to 10^23", 0x44b52d02c7e14af6, "1e+23"},
        {"above the smallest normal", 0x0010000000000001, "2.225073858507202e-308"},
        {"below the largest subnormal", 0x000ffffffffffffe, "2.2250738585072004e-308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(tavrel::format_double(from_bits(c.bits))), c.text) << c.name;
        EXPECT_EQ(text_of(tavrel::format_double(-from_bits(c.bits))), std::string("-") + c.text) << c.name;
    }
}

// Random bit patterns spread over every exponent: each finite value's text
// reads back as the same double and is no longer than the shortest digits.
TEST(FormatDouble, RandomValuesReadBackAndAreShortest) {
    std::mt19937_64 random(20240611);
    int finite = 0;
    for (int k = 0; k < 200000; k++) {
        const double value = from_bits(random());
        const std::string text = text_of(tavrel::format_double(value));
        if (std::isnan(value)) {
            ASSERT_EQ(text, "NaN") << hex_bits(value);
            continue;
        }
        if (std::isinf(value)) {
            ASSERT_EQ(text, value > 0 ? "+Inf" : "-Inf") << hex_bits(value);
            continue;
        }
        finite++;
        ASSERT_GE(text.size(), 1u) << hex_bits(value);
        ASSERT_LE(text.size(), 24u) << hex_bits(value);
        ASSERT_EQ(bits_of(read_back(text)), bits_of(value)) << hex_bits(value) << " " << text;
        ASSERT_LE(significant_digits(text).size(), shortest_digit_count(value)) << hex_bits(value) << " " << text;
    }
    EXPECT_GT(finite, 190000);
}

// An integer of magnitude up to 2^53 is its own digits: plain below 10^6, else its first digit,
// the rest without trailing zeros, and its exponent. Small integers, every power of ten and its
// neighbours, the top of the exact range and random integers of every length.
std::string integer_text(double value) {
    const std::string digits = std::to_string(static_cast<uint64_t>(std::fabs(value)));
    std::string text = std::signbit(value) ? "-" : "";
    if (digits.size() <= 6) return text + digits;
    const std::string rest = digits.substr(1, digits.find_last_not_of('0'));
    text += digits[0];
    if (!rest.empty()) text += "." + rest;
    return text + "e+" + (digits.size() <= 10 ? "0" : "") + std::to_string(digits.size() - 1);
}

TEST(FormatDouble, IntegersAreTheirOwnDigits) {
    std::vector<double> values;
    for (int i = 0; i <= 20000; i++) values.push_back(i);
    for (double p = 1; p <= 9007199254740992.0; p *= 10) {
        for (double d = -3; d <= 3; d++) values.push_back(p + d);
    }
    for (double d = -50; d <= 0; d++) values.push_back(9007199254740992.0 + d);
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; i++) {
        values.push_back(static_cast<double>(random() >> 11));                 // up to 2^53
        values.push_back(static_cast<double>(random() >> (11 + random() % 40)));  // all lengths
    }
    for (double v : values) {
        for (double signed_value : {v, -v}) {
            ASSERT_EQ(text_of(tavrel::format_double(signed_value)), integer_text(signed_value)) << signed_value;
        }
    }
}

TEST(ParseDecimalInteger, Texts) {
    const int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t max = std::numeric_limits<int64_t>::max();
    const struct {
        std::string text;
        int64_t value;
        bool ok;
    } cases[] = {
        {"", 0, false},
        {"0", 0, true},
        {"007", 7, true},
        {"124", 124, true},
        {"-5", -5, true},
        {"+5", 5, true},
        {"-0", 0, true},
        {"-", 0, false},
        {"+", 0, false},
        {"--5", 0, false},
        {"+-5", 0, false},
        {"1_000", 1000, true},
        {"_5_", 5, true},
        {"-_1__2_", -12, true},
        {"_", 0, false},
        {"-_", 0, false},
        {"+__", 0, false},
        {" 5", 0, false},
        {"5 ", 5, false},
        {"5\n", 5, false},
        {"5\r\n", 5, false},
        {"12a", 12, false},
        {"-12a", -12, false},
        {"1.5", 1, false},
        {"0x10", 0, false},
        {"1e+06", 1, false},
        {"\xEF\xBB\xBF" "5", 0, false},
        {std::string("5\0" "1", 3), 5, false},
        {"9223372036854775807", max, true},
        {"-9223372036854775808", min, true},
        {"-9_223_372_036_854_775_808", min, true},
        {"0000000000000000000000009223372036854775807", max, true},
        {"9223372036854775808", max, false},
        {"-9223372036854775809", min, false},
        {"18446744073709551615", max, false},
        {"18446744073709551616", max, false},
        {"99999999999999999999", max, false},
        {"-99999999999999999999", min, false},
        {"99999999999999999999x", max, false},
    };
    for (const auto& c : cases) {
        const tavrel::Parse_Result r = tavrel::parse_decimal_integer(c.text);
        EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(r.ok, c.ok) << '"' << c.text << '"';
    }
}

TEST(FindByte, Offsets) {
    const struct {
        std::string text;
        char byte;
        int64_t offset;
    } cases[] = {
        {"", '$', -1},
        {"124", '$', -1},
        {"$", '$', 0},
        {"$124", '$', 0},
        {"12$34$", '$', 2},
        {"124\n$", '$', 4},
        {"124$\n", '$', 3},
        {"\xE2\x82\xAC" "$", '$', 3},  // a multi-byte character holds no ASCII byte
        {std::string("a\0b", 3), '\0', 1},
        {"a\xFF" "b", '\xFF', 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrel::find_byte(c.text, c.byte), c.offset) << '"' << c.text << '"';
    }
}

bool same_double(double a, double b) { return bits_of(a) == bits_of(b); }

// What a read of the tree's file gives, and the report it wrote; the library's lines are lost,
// since the calls here are about the file and the number, and the line printer has its own tests.
struct Get {
    double number;
    std::string report;
};

Get get_in(const tavrel::test::In_Process_Tree& tree) {
    using tavrel::test::Standard_Stream;
    tavrel::close_std_stream();
    tavrel::test::Capture_Pipe* pipe = tavrel::test::open_message_pipe();
    if (pipe == nullptr || !tavrel::test::point_std_stream(Standard_Stream::Error, pipe)) {
        ADD_FAILURE() << "standard error not redirected";
        return {std::numeric_limits<double>::quiet_NaN(), ""};
    }
    const double number = tree.in_tree([] { return get_build_number(); });
    tavrel::test::restore_std_stream(Standard_Stream::Error);
    std::string report;
    for (const std::string& write : tavrel::test::close_pipe(pipe)) report += write;
    return {number, report};
}

// A read's report, as far as the cases tell them apart.
constexpr std::string_view NOT_A_NUMBER = ") runtime assertion: ok\n";

// The store writes a raised number as plain digits and "$", whatever form the console shows,
// and reads it back as the same number: from a million on too, where the number text form
// switches to exponent notation, and up to 2^53, the last number a double counts exactly.
TEST(BuildNumberText, WrittenAsDigitsAndReadBack) {
    const struct {
        const char* file;
        double read;
        const char* written;
    } cases[] = {
        {"0$", 0, "1$"},
        {"41$", 41, "42$"},
        {"999999$", 999999, "1000000$"},
        {"1000000$", 1000000, "1000001$"},
        {"-1$", -1, "0$"},
        {"-1000000$", -1000000, "-999999$"},
        {"-1000001$", -1000001, "-1000000$"},
        {"12345678901$", 12345678901, "12345678902$"},
        {"9007199254740991$", 9007199254740991.0, "9007199254740992$"},
        {"-9007199254740992$", -9007199254740992.0, "-9007199254740991$"},
        // Separators, leading zeros and the tail are the reader's; the writer writes digits.
        {"1_000$", 1000, "1001$"},
        {"007$ and a tail", 7, "8$"},
    };
    for (const auto& c : cases) {
        tavrel::test::In_Process_Tree tree(c.file);
        if (tree.root.empty()) GTEST_SKIP() << "this build's path leads out of any project tree";
        const Get read = get_in(tree);
        EXPECT_TRUE(same_double(read.number, c.read)) << c.file << ": read " << read.number;
        EXPECT_EQ(read.report, "") << c.file;
        tree.in_tree([] {
            increase_build_number();
            return 0;
        });
        EXPECT_EQ(tree.content(), c.written) << c.file;
        const Get read_back = get_in(tree);
        EXPECT_TRUE(same_double(read_back.number, c.read + 1)) << c.file << ": read back " << read_back.number;
        EXPECT_EQ(read_back.report, "") << c.file;
    }
}

// An integer past 2^53 would reach a double rounded to a neighbour (2^53 + 1 to 2^53, ties to
// even), and a raise from it would hand out a number twice: the read refuses it instead, keeps
// the remembered number and leaves the file, and every integer up to 2^53 arrives exactly.
TEST(BuildNumberText, IntegersPast2To53AreRefusedNotRounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* file;
        double read;  // NaN: refused
    } cases[] = {
        {"9007199254740991$", 9007199254740991.0},
        {"9007199254740992$", 9007199254740992.0},
        {"-9007199254740992$", -9007199254740992.0},
        {"9007199254740993$", nan},
        {"-9007199254740993$", nan},
        {"9007199254740995$", nan},
        {"9_007_199_254_740_993$", nan},
        {"18014398509481984$", nan},
        {"9223372036854775807$", nan},
        {"-9223372036854775808$", nan},
    };
    for (const auto& c : cases) {
        tavrel::test::In_Process_Tree tree("41$");
        if (tree.root.empty()) GTEST_SKIP() << "this build's path leads out of any project tree";
        ASSERT_EQ(get_in(tree).number, 41.0) << c.file;
        tree.write(c.file);
        const Get read = get_in(tree);
        if (std::isnan(c.read)) {
            EXPECT_TRUE(std::isnan(read.number)) << c.file << ": read " << read.number;
            EXPECT_NE(read.report.find(NOT_A_NUMBER), std::string::npos) << c.file << ": the report is " << read.report;
            EXPECT_EQ(tavrel::build_number, 41.0) << c.file << ": the remembered number";
        } else {
            EXPECT_TRUE(same_double(read.number, c.read)) << c.file << ": read " << read.number;
            EXPECT_EQ(read.report, "") << c.file;
            EXPECT_TRUE(same_double(tavrel::build_number, c.read)) << c.file << ": the remembered number";
        }
        EXPECT_EQ(tree.content(), c.file) << c.file << ": the file";
    }
}

}  // namespace
