// The platform half of project trees on POSIX, where std::filesystem makes and removes links.
#include <fcntl.h>
#include <unistd.h>

#include "support/build_facts.h"
#include "support/project_tree.h"

namespace tavrel {

// The target need not exist, but creation fails if anything already stands at the path.
bool link_build_file(Project_Tree& tree, const std::string& target) {
    std::error_code error;
    std::filesystem::create_symlink(target, tree.build_file, error);
    if (!error) tree.linked = true;
    return !error;
}

// Removes the link itself, never its target; when nothing is there it gives false and leaves
// `linked` as it was.
bool unlink_build_file(Project_Tree& tree) {
    std::error_code error;
    bool removed = std::filesystem::remove(tree.build_file, error);
    if (removed) tree.linked = false;
    return removed;
}

// Compares the link's own text without opening it, so a link reaching the device through another
// link gives false.
bool is_link_to_zero_device(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) &&
           std::filesystem::read_symlink(path, error) == "/dev/zero";
}

int64_t hold_build_file_lock(const Project_Tree& tree) {
    int file = open(tree.build_file.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return -1;
    // Zeroed because an open-file-description lock requires `l_pid` to be 0.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = build_facts::OLD_LOCKED_BYTE_OFFSET;
    byte.l_len = 1;
    // Does not wait: a conflicting lock gives -1 at once. The lock belongs to this open, so it
    // also conflicts with other opens in the same process.
    if (fcntl(file, F_OFD_SETLK, &byte) != 0) {
        close(file);
        return -1;
    }
    return file;
}

void release_build_file_lock(int64_t held) {
    if (held >= 0) close(static_cast<int>(held));
}

}  // namespace tavrel
