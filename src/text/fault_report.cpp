// Fault reports. Each piece goes to standard error on its own, with no lock and no memory
// taken, so a report still gets out when memory or the output lock is what failed.
#include "text/fault_report.h"

#include "text/decimal.h"
#include "text/std_stream.h"

namespace tavrel {
namespace {

void write_decimal_piece(int64_t value) noexcept {
    Number_Text text = decimal_text(value);
    write_report_piece({text.bytes, static_cast<size_t>(text.length)});
}

void write_location(Source_Code_Location location) noexcept {
    write_report_piece(location.file_path);
    write_report_piece("(");
    write_decimal_piece(location.line);
    if (location.column != 0) {
        write_report_piece(":");
        write_decimal_piece(location.column);
    }
    write_report_piece(")");
}

}  // namespace

void write_fault_report(std::string_view prefix, std::string_view message,
                        Source_Code_Location location) noexcept {
    write_location(location);
    write_report_piece(" ");
    write_report_piece(prefix);
    if (!message.empty()) {
        write_report_piece(": ");
        write_report_piece(message);
    }
    write_report_piece("\n");
}

bool assert_condition(bool condition, std::string_view message, Source_Code_Location location) noexcept {
    if (condition) return true;
    write_fault_report("runtime assertion", message, location);
    return false;
}

bool check_slice_end(Source_Code_Location location, int64_t end, int64_t length) noexcept {
    if (0 <= end && end <= length) return true;
    write_location(location);
    write_report_piece(" Invalid slice indices ");
    write_decimal_piece(0);
    write_report_piece(":");
    write_decimal_piece(end);
    write_report_piece(" is out of range 0..<");
    write_decimal_piece(length);
    write_report_piece("\n");
    return false;
}

}  // namespace tavrel
