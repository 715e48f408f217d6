// Temporary project trees as a host meets them: the build-number file two folders above the
// host's working directory, in a fresh folder under the system's temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel {

// What stands at the build-number file's path when a case starts.
enum class Build_Path_Layout {
    File,       // datafiles/build.txt with the case's content
    No_File,    // datafiles exists, build.txt does not
    No_Folder,  // no datafiles folder at all
    Folder,     // a folder named build.txt
    Folder_Is_File,  // datafiles is a regular file, so no build.txt can stand in it
    Zero_Device,  // a symbolic link to /dev/zero, a device that tells no size and never ends
};

struct Project_Tree {
    std::filesystem::path root;
    std::filesystem::path working_directory;  // root/tools/run
    std::filesystem::path build_file;         // root/datafiles/build.txt
};

// A fresh tree laid out as `layout` says; `content` is the file's bytes for a File layout.
Project_Tree make_project_tree(Build_Path_Layout layout, std::string_view content = {});
void remove_project_tree(const Project_Tree& tree);

// Replaces the build file's bytes, as another program sharing the file would.
void write_build_file(const Project_Tree& tree, std::string_view content);

// What stands at the build-number file's path now: the file's bytes, or one of
// "<no file>", "<no datafiles folder>", "<datafiles is a file>", "<folder>", "<link to /dev/zero>", "<not a regular file>".
std::string build_path_state(const Project_Tree& tree);

// A symbolic link to /dev/zero: made, recognised and removed. The platform half lives in
// project_tree_<platform>.cpp.
bool link_to_zero_device(const std::filesystem::path& link);
bool is_link_to_zero_device(const std::filesystem::path& path);
void remove_link_to_zero_device(const std::filesystem::path& link);

}  // namespace tavrel
