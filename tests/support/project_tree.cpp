// Temporary project trees through std::filesystem, the same on every platform, laid out for
// this build's path.
#include "support/project_tree.h"

#include <fstream>
#include <random>

#include "host/project_layout.h"
#include "support/build_facts.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The layout is worked out on the first call and then kept, so the helpers below share one result
// and the returned reference stays valid.
const Project_Layout& layout_of_build() {
    static const Project_Layout layout = project_layout(build_facts::BUILD_PATH);
    return layout;
}

// A name no other test run has taken: create_directory tells whether it was free.
fs::path fresh_root() {
    std::random_device random;
    for (;;) {
        fs::path root = fs::temp_directory_path() / ("tavrel-library-test-" + std::to_string(random()));
        // create_directory returns false when the folder already exists, which sends the loop
        // round with another number; other failures throw and end it.
        if (fs::create_directory(root)) return root;
    }
}

void write_bytes(const fs::path& path, std::string_view content) {
    // Binary mode keeps line ends as the bytes given, and trunc drops the tail of a longer earlier
    // content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

// folder_may_go is true for the layouts that keep a real folder, so those need only a possible
// layout. No_Folder and Folder_Is_File make it false, and then the folder must also lie apart from
// the working directory.
bool can_lay_out(Build_Path_Layout layout) {
    bool folder_may_go = layout != Build_Path_Layout::No_Folder && layout != Build_Path_Layout::Folder_Is_File;
    return layout_of_build().possible && (folder_may_go || layout_of_build().folder_apart);
}

bool build_file_outside_working_directory() { return layout_of_build().file_apart; }

Project_Paths lay_out_project(const fs::path& root, Build_Path_Layout layout, std::string_view content) {
    Project_Paths paths{root / layout_of_build().working_directory, root / layout_of_build().build_file};
    // Both paths are filled in before this check, so a caller gets them even when nothing was made
    // on disk.
    if (!can_lay_out(layout)) return paths;
    const fs::path folder = paths.build_file.parent_path();
    fs::create_directories(paths.working_directory);
    if (layout == Build_Path_Layout::Folder_Is_File) {
        // Only the folders above are made, because the folder's own name must stay free for the
        // regular file written next.
        fs::create_directories(folder.parent_path());
        write_bytes(folder, "41$");
    }
    // No_File and Zero_Device end here with an empty folder; the Project_Tree constructor adds the
    // link for the latter.
    if (layout != Build_Path_Layout::No_Folder && layout != Build_Path_Layout::Folder_Is_File)
        fs::create_directories(folder);
    if (layout == Build_Path_Layout::File) write_bytes(paths.build_file, content);
    if (layout == Build_Path_Layout::Folder) fs::create_directory(paths.build_file);
    return paths;
}

Project_Tree::Project_Tree(Build_Path_Layout layout, std::string_view content) : root(fresh_root()) {
    Project_Paths paths = lay_out_project(root, layout, content);
    working_directory = paths.working_directory;
    build_file = paths.build_file;
    // The paths must be set before this call, which makes the link at build_file and sets linked
    // for the destructor.
    if (layout == Build_Path_Layout::Zero_Device) link_build_file(*this, "/dev/zero");
}

Project_Tree::Project_Tree(Project_Tree&& other) noexcept
    : root(std::move(other.root)),
      working_directory(std::move(other.working_directory)),
      build_file(std::move(other.build_file)),
      linked(other.linked) {
    // A moved-from path has an unspecified value, so it is cleared here: the empty root stops the
    // old object's destructor from deleting the tree that now belongs to this one.
    other.root.clear();
    other.linked = false;
}

Project_Tree::~Project_Tree() {
    if (root.empty()) return;
    // Under Wine, remove_all would never end on a link that leads nowhere or to a device.
    if (linked && !unlink_build_file(*this)) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void write_build_file(const Project_Tree& tree, std::string_view content) { write_bytes(tree.build_file, content); }

// The checks go from the outside in: first the folder, then the link, then what stands at the path
// itself. symlink_status does not follow links, so the link to the zero device has to be
// recognised before it.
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
    // If the file shrank after its size was taken, the read gets fewer bytes, and the unread zeros
    // are cut off.
    content.resize(static_cast<size_t>(file.gcount()));
    return content;
}

}  // namespace tavrel
