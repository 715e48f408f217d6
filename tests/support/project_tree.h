// Temporary project trees as a host meets them, laid out as host/project_layout.h says for
// this build's path: made fresh under the system's temporary folder, removed when the test
// lets go of them (an ASSERT_* partway included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel {

// What stands at the build-number file's path when a case starts.
enum class Build_Path_Layout {
    File,            // the build file with the case's content
    No_File,         // its folder exists, the file does not
    No_Folder,       // no folder for it at all
    Folder,          // a folder at the file's path
    Folder_Is_File,  // a regular file at its folder's path, so no build file can stand in it
    Zero_Device,     // a symbolic link to /dev/zero, a device that tells no size and never ends
};

// Whether this build's path lets a tree have `layout`: a missing folder, or a file in its
// place, cannot be made where the folder is the working directory or one above it.
bool can_lay_out(Build_Path_Layout layout);

// Whether the working directory can be removed while the build file stays: not where the file
// lies inside it.
bool build_file_outside_working_directory();

// Makes the tree's folders below `root` as `layout` says (`content` is the file's bytes for a
// File layout) and gives where hosts run and the build file.
struct Project_Paths {
    std::filesystem::path working_directory;
    std::filesystem::path build_file;
};
Project_Paths lay_out_project(const std::filesystem::path& root, Build_Path_Layout layout,
                              std::string_view content = {});

struct Project_Tree {
    std::filesystem::path root;
    std::filesystem::path working_directory;  // root/tools/run, deeper for a path that climbs higher
    std::filesystem::path build_file;         // for ../../datafiles/build.txt root/datafiles/build.txt
    bool linked = false;  // a symbolic link stands at the build file's path (link_build_file)

    explicit Project_Tree(Build_Path_Layout layout, std::string_view content = {});
    Project_Tree(Project_Tree&& other) noexcept;
    Project_Tree(const Project_Tree&) = delete;
    Project_Tree& operator=(const Project_Tree&) = delete;
    Project_Tree& operator=(Project_Tree&&) = delete;
    ~Project_Tree();
};

// Replaces the build file's bytes, as another program sharing the file would.
void write_build_file(const Project_Tree& tree, std::string_view content);

// What stands at the build-number file's path now: the file's bytes, or one of "<no file>",
// "<no datafiles folder>" and "<datafiles is a file>" (whatever the folder's name),
// "<folder>", "<link to /dev/zero>", "<not a regular file>".
std::string build_path_state(const Project_Tree& tree);

// A symbolic link at the build file's path to `target`, which is taken as it stands (a relative
// target from the file's folder), made and removed by the host system: under Wine, which makes
// no link of its own and cannot remove one that leads nowhere, by the host system's ln and rm.
// True once done. The platform half lives in project_tree_<platform>.cpp.
bool link_build_file(Project_Tree& tree, const std::string& target);
bool unlink_build_file(Project_Tree& tree);

// Another host's hold on the build file's own lock, the byte of 1.1's hosts that every call
// locks: on POSIX an open-file-description lock, on Windows LockFileEx. Gives the handle that
// holds it, or -1; release_build_file_lock gives it back.
int64_t hold_build_file_lock(const Project_Tree& tree);
void release_build_file_lock(int64_t held);

// Whether `path` opens as a device that gives zeros.
bool is_link_to_zero_device(const std::filesystem::path& path);

}  // namespace tavrel
