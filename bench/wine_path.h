// A file of the host system as a program under Wine names it: on Wine's drive Z:, the host
// system's root.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

namespace tavrel {

inline std::string windows_path(const std::string& path) {
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

}  // namespace tavrel
