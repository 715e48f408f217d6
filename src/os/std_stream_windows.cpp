// Standard output and standard error through the Windows handles: bytes as they are, whatever
// the handle refers to, with no console-specific call.
#include <windows.h>

#include "os/std_stream.h"

namespace tavrel {
namespace {

HANDLE std_out = nullptr;

bool write_all(HANDLE handle, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD count = static_cast<DWORD>(bytes.size() < MAX_WRITE_CHUNK ? bytes.size() : MAX_WRITE_CHUNK);
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), count, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

void open_std_stream() noexcept {
    // Kept as given, null or INVALID_HANDLE_VALUE included: then every write fails quietly.
    std_out = GetStdHandle(STD_OUTPUT_HANDLE);
}

// The handle belongs to the process, which may go on using it after we are gone.
void close_std_stream() noexcept {}

bool write_std_stream(std::string_view bytes) noexcept {
    if (bytes.empty()) return true;
    return write_all(std_out, bytes);
}

void write_std_error(std::string_view report) noexcept {
    if (report.empty()) return;
    write_all(GetStdHandle(STD_ERROR_HANDLE), report);
}

}  // namespace tavrel
