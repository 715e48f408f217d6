// The platform half of project trees on POSIX.
#include "support/project_tree.h"

namespace tavrel {

bool link_to_zero_device(const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_symlink("/dev/zero", link, error);
    return !error;
}

bool is_link_to_zero_device(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) &&
           std::filesystem::read_symlink(path, error) == "/dev/zero";
}

void remove_link_to_zero_device(const std::filesystem::path& link) {
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
}

}  // namespace tavrel
