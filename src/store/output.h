// Where the store's lines and reports go: the text layer forms their bytes, and the store
// hands them to the platform's standard streams.
#pragma once

#include <initializer_list>
#include <string_view>

#include "os/std_stream.h"
#include "text/line_form.h"
#include "text/fault_report.h"

namespace tavrel {

// One line to `std_out`. Never reports a failure: a line that cannot be written is lost from
// its failed stream write on.
inline void print_line(std::initializer_list<Value> values) noexcept {
    Line_Form line;  // not value-initialised: start_line sets what is read
    start_line(line, values);
    for (std::string_view bytes = next_line_write(line); !bytes.empty(); bytes = next_line_write(line))
        if (!write_std_stream(bytes)) return;
}

// A report formed by the checks, in one write to standard error; nothing for an empty one.
inline void send_report(const Report_Text& report) noexcept { write_std_error(text_of_report(report)); }

}  // namespace tavrel
