// The line printer: one line of values, separated by one space, ended by a line feed.
#pragma once

#include <initializer_list>
#include <string_view>

#include "text/error.h"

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

// Writes the line to `std_out`. Never reports a failure: a line that cannot be written is
// lost from its failed stream write on. A line of up to LINE_BUFFER_SIZE bytes leaves in one
// stream write, which keeps it whole against the lines of other threads; the library prints
// its own lines in the turn of its build lock, which keeps their order too.
void print_line(std::initializer_list<Value> values) noexcept;

}  // namespace tavrel
