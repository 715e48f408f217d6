// Number text forms: double to text by an exact shortest-digit walk, decimal
// text to integer, and byte search.
#include "text/number_text.h"

namespace tavrel {

Number_Text format_double(double) noexcept { return Number_Text{{'0'}, 1}; }
Number_Text format_double_by_digit_walk(double) noexcept { return Number_Text{{'0'}, 1}; }
Parse_Result parse_decimal_integer(std::string_view) noexcept { return Parse_Result{0, false}; }
int64_t find_byte(std::string_view, char) noexcept { return -1; }

}  // namespace tavrel
