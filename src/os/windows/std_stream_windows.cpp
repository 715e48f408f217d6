// Standard output and standard error through the Windows handles: bytes as they are, whatever
// the handle refers to, with no console-specific call.
#include <windows.h>

#include "os/std_stream.h"

namespace tavrel {
namespace {

HANDLE std_out = nullptr;
bool std_out_is_duplicate = false;  // our own handle, closed at detach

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

// Our own duplicate: a host that closes its standard-output handle and opens a file, which may
// get the same handle value, never finds our lines in that file. A missing or invalid handle,
// or one that cannot be duplicated, is kept as given: then every write fails quietly, or goes
// where the handle leads.
void open_std_stream() noexcept {
    close_std_stream();
    std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (std_out == nullptr || std_out == INVALID_HANDLE_VALUE) return;
    // What GetCurrentProcess gives, without the call: the load's calls are counted.
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(process, std_out, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        std_out = duplicate;
        std_out_is_duplicate = true;
    }
}

void close_std_stream() noexcept {
    if (std_out_is_duplicate) CloseHandle(std_out);
    std_out = nullptr;
    std_out_is_duplicate = false;
}

bool write_std_stream(std::string_view bytes) noexcept {
    if (bytes.empty()) return true;
    return write_all(std_out, bytes);
}

void write_std_error(std::string_view report) noexcept {
    if (report.empty()) return;
    write_all(GetStdHandle(STD_ERROR_HANDLE), report);
}

}  // namespace tavrel
