// The command's platform half on POSIX: chdir, and the C library's untranslated text of its
// error, as the store's reports give it.
#include <unistd.h>

#include <cerrno>

#include "command_platform.h"

namespace tavrel {

bool change_folder(const char* folder, System_Text& why) noexcept {
    if (chdir(folder) == 0) return true;
    why = system_text(errno);
    return false;
}

}  // namespace tavrel
