// format_double's digit walk on its own, without its integer path: for the tests and the fuzz
// target that hold both paths to the same texts. The library itself calls format_double.
#pragma once

#include "text/number_text.h"

namespace tavrel {

Number_Text format_double_by_digit_walk(double value) noexcept;

}  // namespace tavrel
