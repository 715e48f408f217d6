// What the command needs of the platform beyond the store's own calls: the change of folder
// that -C asks for. The halves live in command_platform_<platform>.cpp.
#pragma once

#include "os/system_text.h"

namespace tavrel {

// Makes `folder` the process's working directory. When it cannot, gives false and the C
// library's text of the error it met, the words the command has always shown for it.
bool change_folder(const char* folder, System_Text& why) noexcept;

}  // namespace tavrel
