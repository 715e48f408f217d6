// The two exports and their checks. A failed check writes its report and ends the call; the
// host goes on, and get_build_number gives NaN so that a failure never looks like a number.
#include "store/helper.h"

#include <limits>
#include <string_view>

#include "store/build_lock.h"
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

// Up to 2^53 a double counts every integer exactly. A number read beyond it would change on
// the way in, and one raised from it could not move.
constexpr double LARGEST_EXACT_INTEGER = 9007199254740992.0;
constexpr int64_t LARGEST_EXACT_VALUE = int64_t{1} << 53;

constexpr bool counts_exactly(int64_t value) noexcept {
    return -LARGEST_EXACT_VALUE <= value && value <= LARGEST_EXACT_VALUE;
}

void print_working_directory() noexcept {
    Working_Directory directory;  // filled by the query; not value-initialised
    Error error = query_working_directory(directory);
    print_line({text_value(directory.text), error_value(error)});
    release_working_directory(directory);
}

bool take_number(const Read_Result& read) noexcept {
    Error error = read.error;
    if (!TAVREL_CHECK(error == nil)) return false;
    std::string_view content = bytes_of(read.content);
    print_line({text_value(content)});
    int64_t end = find_byte(content, '$');
    if (!check_slice_end(TAVREL_HERE, end, static_cast<int64_t>(content.size()))) return false;
    Parse_Result number = parse_decimal_integer({content.data(), static_cast<size_t>(end)});
    bool ok = number.ok && counts_exactly(number.value);
    if (!TAVREL_CHECK(ok)) return false;
    build_number = static_cast<double>(number.value);
    return true;
}

}  // namespace

bool read_build_number() noexcept {
    print_working_directory();
    Read_Result read = read_whole_file(BUILD_PATH);
    bool taken = take_number(read);
    release_bytes(read.content);
    return taken;
}

// build_number is always an integer a double counts exactly, so its file text is its plain
// digits; the number text form's exponent notation from 1e6 on could not be read back.
bool raise_build_number() noexcept {
    if (!TAVREL_CHECK(build_number < LARGEST_EXACT_INTEGER)) return false;
    build_number += 1.0;
    Number_Text number = decimal_text(static_cast<int64_t>(build_number));
    number.bytes[number.length++] = '$';
    std::string_view build_str(number.bytes, static_cast<size_t>(number.length));
    return TAVREL_CHECK(write_whole_file(BUILD_PATH, build_str) == nil);
}

}  // namespace tavrel

extern "C" double get_build_number(void) noexcept {
    tavrel::Build_Lock lock = tavrel::take_build_lock(tavrel::BUILD_FOLDER.path, tavrel::CALL_LOCK_BOUND_MS);
    bool read = tavrel::read_build_number();
    double number = tavrel::build_number;
    tavrel::give_back_build_lock(lock);
    return read ? number : std::numeric_limits<double>::quiet_NaN();
}

extern "C" void increase_build_number(void) noexcept {
    tavrel::Build_Lock lock = tavrel::take_build_lock(tavrel::BUILD_FOLDER.path, tavrel::CALL_LOCK_BOUND_MS);
    tavrel::raise_build_number();
    tavrel::give_back_build_lock(lock);
}
