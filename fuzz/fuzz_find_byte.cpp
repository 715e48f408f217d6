// Fuzz target: the byte search against std::string_view::find and memchr. The
// first input byte is the byte sought, the rest is the text.
#include "text/number_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char byte = static_cast<char>(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int64_t got = tavrel::find_byte(text, byte);

    const size_t found = text.find(byte);
    const int64_t want = found == std::string_view::npos ? -1 : static_cast<int64_t>(found);
    if (got != want) std::abort();

    const void* place = text.empty() ? nullptr : std::memchr(text.data(), data[0], text.size());
    const int64_t by_memchr = place == nullptr ? -1 : static_cast<const char*>(place) - text.data();
    if (got != by_memchr) std::abort();
    return 0;
}
