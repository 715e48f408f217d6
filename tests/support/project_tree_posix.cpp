// The platform half of project trees on POSIX.
#include "support/project_tree.h"

namespace tavrel {

bool link_to_zero_device(const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_symlink("/dev/zero", link, error);
    return !error;
}

}  // namespace tavrel
