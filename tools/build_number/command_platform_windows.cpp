// The command's platform half on Windows: the C runtime's _wchdir, which is
// SetCurrentDirectoryW with the runtime's own mapping of the system's error to errno, whose
// text (strerror) is what the command shows, as it always has: "No such file or directory" for
// a missing folder, "Invalid argument" for a file.
#include <windows.h>

#include <direct.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command_platform.h"

namespace tavrel {
namespace {

void copy_text(const char* text, System_Text& to) noexcept {
    to.length = 0;
    while (text != nullptr && text[to.length] != 0 && to.length < SYSTEM_TEXT_BYTES) {
        to.bytes[to.length] = text[to.length];
        ++to.length;
    }
}

}  // namespace

// The runtime made the command line's words from the system's wide text in the ANSI code
// page, so that page widens a word back into the folder the user named.
bool change_folder(const char* folder, System_Text& why) noexcept {
    int units = MultiByteToWideChar(CP_ACP, 0, folder, -1, nullptr, 0);
    wchar_t* wide = units > 0 ? static_cast<wchar_t*>(std::malloc(static_cast<size_t>(units) * sizeof(wchar_t))) : nullptr;
    if (wide == nullptr || MultiByteToWideChar(CP_ACP, 0, folder, -1, wide, units) != units) {
        std::free(wide);
        copy_text(std::strerror(ENOMEM), why);
        return false;
    }
    bool changed = _wchdir(wide) == 0;
    int error = errno;
    std::free(wide);
    if (!changed) copy_text(std::strerror(error), why);
    return changed;
}

}  // namespace tavrel
