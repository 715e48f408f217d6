// The platform's own words for one of its error codes, for the detail line of a report; the
// host program and the tests show them through this lookup too, so that their texts are the
// reports'. The platform half lives in system_text_<platform>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel {

// Enough for any message the platform gives; a longer one is cut.
inline constexpr size_t SYSTEM_TEXT_BYTES = 768;

struct System_Text {
    char bytes[SYSTEM_TEXT_BYTES];
    size_t length;
};

// UTF-8, untranslated where the platform allows, with no line end; the empty text when the
// platform has no words for the code. Takes no heap memory.
System_Text system_text(int64_t code) noexcept;

}  // namespace tavrel
