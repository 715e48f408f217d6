// Error texts from the C library, untranslated where the family can give them so.
#include "os/posix/family.h"
#include "os/system_text.h"

namespace tavrel {
namespace {

System_Text copied(const char* text) noexcept {
    System_Text result;
    result.length = 0;
    if (text == nullptr) return result;
    while (text[result.length] != 0 && result.length < SYSTEM_TEXT_BYTES) {
        result.bytes[result.length] = text[result.length];
        ++result.length;
    }
    return result;
}

}  // namespace

System_Text system_text(int64_t code) noexcept {
    char buffer[SYSTEM_TEXT_BYTES];
    buffer[0] = 0;
    return copied(untranslated_error_text(static_cast<int>(code), buffer, sizeof buffer));
}

}  // namespace tavrel
