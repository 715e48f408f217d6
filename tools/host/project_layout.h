// Where the parts of a project tree lie for a library built with a given build path: the one
// layout that the host's --make-project-tree makes for scripts and the C++ tests make for their cases.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrel {

// Paths relative to the tree's root. Hosts run in tools/run, two folders below the root (deeper
// when the build path climbs higher), and the build file lies where the path leads from there:
// for ../../datafiles/build.txt in datafiles/build.txt, for build.txt in tools/run itself.
struct Project_Layout {
    bool possible;  // false for a build path that leads out of any tree (an absolute one)
    std::filesystem::path working_directory;
    std::filesystem::path build_file;
    // The build file's folder is neither the working directory nor one above it, so a case may
    // leave it missing or put a file in its place.
    bool folder_apart;
    // The build file lies outside the working directory, which a case may then remove.
    bool file_apart;
};

inline Project_Layout project_layout(std::string_view build_path) {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(build_path).lexically_normal();
    Project_Layout layout{false, {}, {}, false, false};
    if (path.has_root_path() || !path.has_filename() || path.filename() == "..") return layout;
    int climbs = 0;
    for (const fs::path& part : path) climbs += part == ".." ? 1 : 0;
    layout.working_directory = fs::path("tools") / "run";
    for (int level = 2; level < climbs; ++level) layout.working_directory /= "below";
    layout.build_file = (layout.working_directory / path).lexically_normal();
    // Component by component: is `inner` the same as `outer` or inside it?
    auto within = [](const fs::path& inner, const fs::path& outer) {
        auto at = inner.begin();
        for (const fs::path& part : outer) {
            if (part.empty()) continue;
            if (at == inner.end() || *at != part) return false;
            ++at;
        }
        return true;
    };
    const fs::path folder = layout.build_file.parent_path();
    layout.possible = true;
    layout.folder_apart = !folder.empty() && !within(layout.working_directory, folder);
    layout.file_apart = !within(layout.build_file, layout.working_directory);
    return layout;
}

}  // namespace tavrel
