// The two exports and their checks. A failed check writes its report and ends the call; the
// host goes on, and get_build_number gives NaN so that a failure never looks like a number.
#include "store/helper.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "store/file_access.h"
#include "store/internal.h"
#include "store/working_directory.h"
#include "text/console.h"
#include "text/decimal.h"
#include "text/fault_report.h"
#include "text/number_text.h"

namespace tavrel {

double build_number = 0.0;

namespace {

// Up to 2^53 a double counts every integer exactly.
constexpr double LARGEST_EXACT_INTEGER = 9007199254740992.0;

// The number as the file holds it. Exponent notation could not be read back, so every
// integer a double counts exactly is written as plain digits; below a magnitude of 1e6 that is
// the number text form byte for byte.
Number_Text file_number_text(double number) noexcept {
    if (std::fabs(number) <= LARGEST_EXACT_INTEGER && std::trunc(number) == number)
        return decimal_text(static_cast<int64_t>(number));
    return format_double(number);
}

}  // namespace

bool read_build_number() noexcept {
    auto [directory, directory_error] = query_working_directory();
    print_line({text_value(directory), error_value(directory_error)});
    auto [content, error] = read_whole_file(BUILD_PATH);
    if (!TAVREL_CHECK(error == nil)) return false;
    print_line({text_value(content)});
    int64_t end = find_byte(content, '$');
    if (!check_slice_end(TAVREL_HERE, end, static_cast<int64_t>(content.size()))) return false;
    auto [value, ok] = parse_decimal_integer(std::string_view(content.data(), static_cast<size_t>(end)));
    if (!TAVREL_CHECK(ok)) return false;
    build_number = static_cast<double>(value);
    return true;
}

bool raise_build_number() noexcept {
    build_number += 1.0;
    Number_Text number = file_number_text(build_number);
    number.bytes[number.length++] = '$';
    std::string_view build_str(number.bytes, static_cast<size_t>(number.length));
    return TAVREL_CHECK(write_whole_file(BUILD_PATH, build_str) == nil);
}

}  // namespace tavrel

extern "C" double get_build_number(void) noexcept {
    if (!tavrel::read_build_number()) return std::numeric_limits<double>::quiet_NaN();
    return tavrel::build_number;
}

extern "C" void increase_build_number(void) noexcept { tavrel::raise_build_number(); }
