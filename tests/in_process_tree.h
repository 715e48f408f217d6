// A temporary project tree for the tests that call the store in their own process: the folders
// that this build's path needs and the build file, laid out as the host's project trees are,
// and each call made with the tree's working directory as the current one.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "../tools/host/project_layout.h"
#include "store/helper.h"

namespace tavrel::test {

struct In_Process_Tree {
    std::filesystem::path root;  // empty where this build's path leads out of any tree
    std::filesystem::path working_directory;
    std::filesystem::path build_file;

    explicit In_Process_Tree(std::string_view content) {
        namespace fs = std::filesystem;
        const Project_Layout layout = project_layout(BUILD_PATH);
        if (!layout.possible) return;
        std::random_device random;
        do {
            root = fs::temp_directory_path() / ("tavrel-unit-test-" + std::to_string(random()));
        } while (!fs::create_directory(root));
        working_directory = root / layout.working_directory;
        build_file = root / layout.build_file;
        fs::create_directories(working_directory);
        fs::create_directories(build_file.parent_path());
        write(content);
    }
    In_Process_Tree(const In_Process_Tree&) = delete;
    In_Process_Tree& operator=(const In_Process_Tree&) = delete;
    ~In_Process_Tree() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    void write(std::string_view content) const {
        std::ofstream file(build_file, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    std::string content() const {
        std::ifstream file(build_file, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // `call` run in the tree's working directory, as a host that runs there calls the library.
    template <typename Call>
    auto in_tree(Call call) const {
        struct Back {
            std::filesystem::path to;
            ~Back() {
                std::error_code ignored;
                std::filesystem::current_path(to, ignored);
            }
        } back{std::filesystem::current_path()};
        std::filesystem::current_path(working_directory);
        return call();
    }
};

}  // namespace tavrel::test
