// Fault reports. A report is formed whole in a buffer on the stack, with no lock and no memory
// taken, so that it still gets out when memory or the output lock is what failed, and it
// leaves in one write, so that reports of processes that share a standard error never mix.
#include "text/fault_report.h"

#include "text/decimal.h"

namespace tavrel {

void write_report_piece(Report_Text& text, std::string_view piece) noexcept {
    for (char byte : piece) {
        if (text.length == REPORT_BUFFER_SIZE) return;
        text.bytes[text.length++] = byte;
    }
}

void write_decimal_piece(Report_Text& text, int64_t value) noexcept {
    Number_Text digits = decimal_text(value);
    write_report_piece(text, {digits.bytes, digits.length});
}

namespace {

void write_location(Report_Text& report, Source_Code_Location location) noexcept {
    write_report_piece(report, location.file_path);
    write_report_piece(report, "(");
    write_decimal_piece(report, location.line);
    if (location.column != 0) {
        write_report_piece(report, ":");
        write_decimal_piece(report, location.column);
    }
    write_report_piece(report, ")");
}

// The report line always fits: its path, place and message are fixed when the library is
// built. A detail line is cut so that the report still ends with its line feed.
void write_detail_line(Report_Text& report, std::string_view detail) noexcept {
    if (detail.empty()) return;
    write_report_piece(report, "  ");
    write_report_piece(report, detail);
    if (report.length == REPORT_BUFFER_SIZE) --report.length;  // cut, and still ended by its line feed
    write_report_piece(report, "\n");
}

void form_fault_report(Report_Text& report, std::string_view message, Source_Code_Location location,
                       std::string_view detail) noexcept {
    report.length = 0;
    write_location(report, location);
    write_report_piece(report, " runtime assertion");
    if (!message.empty()) {
        write_report_piece(report, ": ");
        write_report_piece(report, message);
    }
    write_report_piece(report, "\n");
    write_detail_line(report, detail);
}

void form_slice_report(Report_Text& report, Source_Code_Location location, int64_t end, int64_t length,
                       std::string_view detail) noexcept {
    report.length = 0;
    write_location(report, location);
    write_report_piece(report, " Invalid slice indices ");
    write_decimal_piece(report, 0);
    write_report_piece(report, ":");
    write_decimal_piece(report, end);
    write_report_piece(report, " is out of range 0..<");
    write_decimal_piece(report, length);
    write_report_piece(report, "\n");
    write_detail_line(report, detail);
}

}  // namespace

bool fail_check(Report_Text& report, std::string_view message, Source_Code_Location location,
                std::string_view detail) noexcept {
    form_fault_report(report, message, location, detail);
    return false;
}

bool check_slice_end(Report_Text& report, Source_Code_Location location, int64_t end, int64_t length,
                     std::string_view detail) noexcept {
    if (0 <= end && end <= length) return true;
    form_slice_report(report, location, end, length, detail);
    return false;
}

}  // namespace tavrel
