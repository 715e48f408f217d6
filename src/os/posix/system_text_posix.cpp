// Error texts from the C library: glibc's untranslated strerrordesc_np where it exists, else
// the standard strerror_r in whichever of its two forms the C library declares.
#include <string.h>

#include <cerrno>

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

// The GNU form gives the text, which may or may not be the buffer; the XSI form fills the
// buffer and gives 0.
[[maybe_unused]] const char* text_of_strerror_r(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* text_of_strerror_r(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : nullptr;
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
const char* untranslated_text(int code, char*, size_t) noexcept { return strerrordesc_np(code); }
#else
const char* untranslated_text(int code, char* buffer, size_t size) noexcept {
    return text_of_strerror_r(strerror_r(code, buffer, size), buffer);
}
#endif

}  // namespace

System_Text system_text(int64_t code) noexcept {
    int saved_errno = errno;
    char buffer[SYSTEM_TEXT_BYTES];
    buffer[0] = 0;
    System_Text text = copied(untranslated_text(static_cast<int>(code), buffer, sizeof buffer));
    errno = saved_errno;
    return text;
}

}  // namespace tavrel
