// Fault reports of failed checks, each formed whole, for the store to write to standard error
// in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#if !defined(__clang__)
#include <source_location>
#endif

// Where the macro stands. __FILE__ follows -ffile-prefix-map, so the path is relative to the
// project root. g++ 12 gives the column through std::source_location only; clang 14 with
// libstdc++ 12 has no std::source_location, but has __builtin_COLUMN.
#if defined(__clang__)
#define TAVREL_COLUMN() __builtin_COLUMN()
#else
#define TAVREL_COLUMN() static_cast<int32_t>(std::source_location::current().column())
#endif
#define TAVREL_HERE ::tavrel::Source_Code_Location{__FILE__, __LINE__, TAVREL_COLUMN()}

namespace tavrel {

struct Source_Code_Location {
    std::string_view file_path;
    int32_t line;
    int32_t column;  // 0: no column
};

// A check whose report gains a detail line for a person, formed into `report` (a Report_Text)
// to be sent later. `detail`, a text, is formed only once the condition has failed.
#define TAVREL_CHECK_BECAUSE(report, condition, detail) \
    ((condition) || ::tavrel::fail_check((report), #condition, TAVREL_HERE, (detail)))

// A check that `call`, an operation that gives an Error, gave none; the message is the call's
// own text and " == nil". The result is kept in `error`, for the detail.
#define TAVREL_CHECK_CALL(report, error, call, detail) \
    ((((error) = (call)) == ::tavrel::nil) || ::tavrel::fail_check((report), #call " == nil", TAVREL_HERE, (detail)))

// A report is formed whole in a buffer of this size and written at once: PIPE_BUF, the
// largest write that a pipe never splits.
inline constexpr size_t REPORT_BUFFER_SIZE = 4096;

// A report, or its detail line, being formed on the stack; each piece is written into it, and
// what does not fit is cut.
struct Report_Text {
    char bytes[REPORT_BUFFER_SIZE];
    size_t length;
};

void write_report_piece(Report_Text& text, std::string_view piece) noexcept;
void write_decimal_piece(Report_Text& text, int64_t value) noexcept;
constexpr std::string_view text_of_report(const Report_Text& text) noexcept { return {text.bytes, text.length}; }

// Forms the "runtime assertion" report with its detail line (when `detail` is not empty: two
// spaces, the detail and a line feed) into `report`, for a caller that sends it once it holds
// no lock that others wait for; gives false.
bool fail_check(Report_Text& report, std::string_view message, Source_Code_Location location,
                std::string_view detail) noexcept;

// Guards the cut of a text of `length` bytes to its first `end` bytes: true when
// 0 <= end <= length, otherwise forms the slice report (and the detail line, when there is
// one) into `report` and gives false.
bool check_slice_end(Report_Text& report, Source_Code_Location location, int64_t end, int64_t length,
                     std::string_view detail) noexcept;

}  // namespace tavrel
