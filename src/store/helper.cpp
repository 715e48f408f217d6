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
#include "text/system_text.h"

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

// The details of a failed check, for the person who reads the report.
constexpr std::string_view NO_DOLLAR = "the content holds no \"$\"; the file holds the number and then \"$\", as in 42$";
constexpr std::string_view NOT_A_NUMBER =
    "the text before the first \"$\" must be a whole number from -9007199254740992 to 9007199254740992 in "
    "decimal digits, with an optional sign and \"_\" separators";
constexpr std::string_view CANNOT_RAISE =
    "the number cannot be raised exactly: past 9007199254740992 (2^53) a double no longer counts every "
    "whole number";

// The system's words and its code, or the name of an Error that has no code.
void append_error(Report_Text& detail, Error error) noexcept {
    if (error.kind != Error_Kind::Platform) {
        write_report_piece(detail, error_name(error));
        return;
    }
    System_Text words = system_text(error.code);
    write_report_piece(detail, {words.bytes, words.length});
    write_report_piece(detail, words.length == 0 ? "error " : " (error ");
    write_decimal_piece(detail, error.code);
    if (words.length != 0) write_report_piece(detail, ")");
}

// Where the path led and what the system said, for the file and for its folder: a missing
// folder and a missing file give the same error on some platforms.
Report_Text file_detail(std::string_view doing, Error error, const Build_Lock& lock) noexcept {
    Report_Text detail;  // not value-initialised: only its first `count` bytes are read
    detail.count = 0;
    write_report_piece(detail, doing);
    write_report_piece(detail, BUILD_PATH);
    write_report_piece(detail, " in ");
    Working_Directory directory;
    Error directory_error = query_working_directory(directory);
    if (!directory.text.empty()) {
        write_report_piece(detail, directory.text);
    } else {
        write_report_piece(detail, "a working directory that cannot be named [");
        append_error(detail, directory_error);
        write_report_piece(detail, "]");
    }
    release_working_directory(directory);
    write_report_piece(detail, ": ");
    append_error(detail, error);
    write_report_piece(detail, "; the folder ");
    write_report_piece(detail, BUILD_FOLDER.path);
    if (lock.folder_error == nil) {
        write_report_piece(detail, " exists");
    } else {
        write_report_piece(detail, ": ");
        append_error(detail, lock.folder_error);
    }
    return detail;
}

void print_working_directory() noexcept {
    Working_Directory directory;  // filled by the query; not value-initialised
    Error error = query_working_directory(directory);
    print_line({text_value(directory.text), error_value(error)}, Line_Turn::Build_Lock_Held);
    release_working_directory(directory);
}

bool take_number(const Read_Result& read, const Build_Lock& lock) noexcept {
    Error error = read.error;
    if (!TAVREL_CHECK_BECAUSE(error == nil, text_of_report(file_detail("reading ", error, lock)))) return false;
    std::string_view content = bytes_of(read.content);
    print_line({text_value(content)}, Line_Turn::Build_Lock_Held);
    int64_t end = find_byte(content, '$');
    if (!check_slice_end(TAVREL_HERE, end, static_cast<int64_t>(content.size()), NO_DOLLAR)) return false;
    Parse_Result number = parse_decimal_integer({content.data(), static_cast<size_t>(end)});
    bool ok = number.ok && counts_exactly(number.value);
    if (!TAVREL_CHECK_BECAUSE(ok, NOT_A_NUMBER)) return false;
    build_number = static_cast<double>(number.value);
    return true;
}

}  // namespace

bool read_build_number(const Build_Lock& lock) noexcept {
    print_working_directory();
    Read_Result read = read_whole_file(BUILD_PATH);
    bool taken = take_number(read, lock);
    release_bytes(read.content);
    return taken;
}

// build_number is always an integer a double counts exactly, so its file text is its plain
// digits; the number text form's exponent notation from 1e6 on could not be read back.
bool raise_build_number(const Build_Lock& lock) noexcept {
    if (!TAVREL_CHECK_BECAUSE(build_number < LARGEST_EXACT_INTEGER, CANNOT_RAISE)) return false;
    build_number += 1.0;
    Number_Text number = decimal_text(static_cast<int64_t>(build_number));
    number.bytes[number.length++] = '$';
    std::string_view build_str(number.bytes, static_cast<size_t>(number.length));
    Error error = nil;
    return TAVREL_CHECK_CALL(error, write_whole_file(BUILD_PATH, build_str),
                             text_of_report(file_detail("writing ", error, lock)));
}

}  // namespace tavrel

extern "C" double get_build_number(void) noexcept {
    tavrel::Build_Lock lock = tavrel::take_build_lock(tavrel::BUILD_FOLDER.path, tavrel::CALL_LOCK_BOUND_MS);
    bool read = tavrel::read_build_number(lock);
    double number = tavrel::build_number;
    tavrel::give_back_build_lock(lock);
    return read ? number : std::numeric_limits<double>::quiet_NaN();
}

extern "C" void increase_build_number(void) noexcept {
    tavrel::Build_Lock lock = tavrel::take_build_lock(tavrel::BUILD_FOLDER.path, tavrel::CALL_LOCK_BOUND_MS);
    tavrel::raise_build_number(lock);
    tavrel::give_back_build_lock(lock);
}
