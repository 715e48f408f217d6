// Temporary project trees through std::filesystem, the same on every platform.
#include "support/project_tree.h"

#include <fstream>
#include <random>

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// A name no other test run has taken: create_directory tells whether it was free.
fs::path fresh_root() {
    std::random_device random;
    for (;;) {
        fs::path root = fs::temp_directory_path() / ("tavrel-library-test-" + std::to_string(random()));
        if (fs::create_directory(root)) return root;
    }
}

void write_bytes(const fs::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

Project_Tree make_project_tree(Build_Path_Layout layout, std::string_view content) {
    fs::path root = fresh_root();
    Project_Tree tree{root, root / "tools" / "run", root / "datafiles" / "build.txt"};
    fs::create_directories(tree.working_directory);
    if (layout == Build_Path_Layout::Folder_Is_File) write_bytes(tree.build_file.parent_path(), "41$");
    if (layout != Build_Path_Layout::No_Folder && layout != Build_Path_Layout::Folder_Is_File)
        fs::create_directory(tree.build_file.parent_path());
    if (layout == Build_Path_Layout::File) write_bytes(tree.build_file, content);
    if (layout == Build_Path_Layout::Folder) fs::create_directory(tree.build_file);
    if (layout == Build_Path_Layout::Zero_Device) link_to_zero_device(tree.build_file);
    return tree;
}

void remove_project_tree(const Project_Tree& tree) {
    // Under Wine, remove_all would never end on such a link.
    if (is_link_to_zero_device(tree.build_file)) remove_link_to_zero_device(tree.build_file);
    if (is_link_to_zero_device(tree.build_file)) return;
    std::error_code ignored;
    fs::remove_all(tree.root, ignored);
}

void write_build_file(const Project_Tree& tree, std::string_view content) { write_bytes(tree.build_file, content); }

std::string build_path_state(const Project_Tree& tree) {
    std::error_code error;
    if (!fs::exists(tree.build_file.parent_path(), error)) return "<no datafiles folder>";
    if (fs::is_regular_file(tree.build_file.parent_path(), error)) return "<datafiles is a file>";
    if (is_link_to_zero_device(tree.build_file)) return "<link to /dev/zero>";
    fs::file_status status = fs::symlink_status(tree.build_file, error);
    if (status.type() == fs::file_type::not_found) return "<no file>";
    if (status.type() == fs::file_type::directory) return "<folder>";
    if (status.type() != fs::file_type::regular) return "<not a regular file>";
    // In one read: a case's file may hold many MiB, and the test may run under valgrind.
    const uintmax_t size = fs::file_size(tree.build_file, error);
    if (error) return "<not a regular file>";
    std::ifstream file(tree.build_file, std::ios::binary);
    std::string content(static_cast<size_t>(size), '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(file.gcount()));
    return content;
}

}  // namespace tavrel
