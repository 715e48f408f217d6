// The line printer's text: one line of values, separated by one space, ended by a line feed,
// formed into the stream writes that carry it. The store sends them to its standard output.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "text/error.h"
#include "text/number_text.h"

namespace tavrel {

enum class Value_Kind : uint8_t { Text, Number, Error };

struct Value {
    Value_Kind kind;
    std::string_view text;
    double number;
    Error error;
};

constexpr Value text_value(std::string_view text) noexcept { return {Value_Kind::Text, text, 0.0, nil}; }
constexpr Value number_value(double number) noexcept { return {Value_Kind::Number, {}, number, nil}; }
constexpr Value error_value(Error error) noexcept { return {Value_Kind::Error, {}, 0.0, error}; }

inline constexpr int LINE_BUFFER_SIZE = 1024;

// A line being formed: the values still to come, what is left of the piece being taken (a
// value's text, a separator or the line feed), and the write being gathered.
struct Line_Form {
    const Value* next_value;
    const Value* end_value;
    bool separator_due;
    bool ended;  // the line feed has been taken
    std::string_view piece;
    Number_Text number;  // the text of the number being taken, which `piece` then points into
    Error_Text code;     // the same for a platform error's code
    char bytes[LINE_BUFFER_SIZE];
    size_t length;
};

// Starts the line of `values`, which must outlive the form, as must the form its writes.
void start_line(Line_Form& line, std::initializer_list<Value> values) noexcept;

// The line's next stream write, empty once the whole line has been given. A line of up to
// LINE_BUFFER_SIZE bytes is one write, which keeps it whole against the lines of other
// threads; a longer one fills the buffer and goes out a buffer at a time, and a piece too long
// for an empty buffer goes out as it is, uncopied. A caller whose write fails asks no more:
// the rest of the line is lost. The library prints its own lines in the turn of its build
// lock, which keeps their order too.
std::string_view next_line_write(Line_Form& line) noexcept;

}  // namespace tavrel
