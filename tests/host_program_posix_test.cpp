// Where the sample host finds the library on POSIX: beside itself under the SONAME, then under
// the plain name (the build tree has both), or installed in ../lib under the SONAME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Placed_File {
    std::string path;  // relative to the host's prefix, whose bin holds the host
    bool library;      // the real library, or a file that no loader takes
};

TEST(HostProgramPosix, FindsTheLibraryBesideItselfOrInstalled) {
    const fs::path built_library = fs::canonical(host_program().parent_path() / "libtavrel_helper.so");
    const std::string LOADED = "{wd}\n41$\n41\n{wd}\n42$\n42\n";
    const struct {
        std::string name;
        std::vector<Placed_File> files;
        std::string tried;  // for a failed load: the file whose failure the host shows
    } cases[] = {
        {"the SONAME beside the host", {{"bin/libtavrel_helper.so.1", true}}, ""},
        {"the plain name beside the host", {{"bin/libtavrel_helper.so", true}}, ""},
        {"the SONAME before the plain name",
         {{"bin/libtavrel_helper.so.1", true}, {"bin/libtavrel_helper.so", false}}, ""},
        {"installed: the SONAME in ../lib", {{"lib/libtavrel_helper.so.1", true}}, ""},
        {"beside the host before ../lib",
         {{"bin/libtavrel_helper.so", true}, {"lib/libtavrel_helper.so.1", false}}, ""},
        {"the first name found is the one loaded", {{"bin/libtavrel_helper.so.1", false}, {"bin/libtavrel_helper.so", true}},
         "bin/libtavrel_helper.so.1"},
        {"none: the failure names the SONAME beside the host", {{"lib/libtavrel_helper.so", true}},
         "bin/libtavrel_helper.so.1"},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "41$");
        const fs::path prefix = tree.root / "prefix";
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "lib");
        const fs::path program = prefix / "bin" / "tavrel_host";
        fs::copy_file(host_program(), program);
        for (const Placed_File& file : test.files) {
            if (file.library)
                fs::copy_file(built_library, prefix / file.path);
            else
                std::ofstream(prefix / file.path, std::ios::binary) << "no library";
        }
        Host_Run run = run_program(program, tree.working_directory, {"load"});
        if (test.tried.empty()) {
            EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
            EXPECT_EQ(run.out, expanded(LOADED, tree.working_directory)) << test.name;
            EXPECT_EQ(normalize_err(run.err), "host: loaded\n") << test.name;
            EXPECT_EQ(build_path_state(tree), "42$") << test.name;
        } else {
            EXPECT_EQ(run.exit_code, 1) << test.name;
            EXPECT_EQ(run.out, "") << test.name;
            EXPECT_EQ(run.err, "host: load failed: " + load_error_text(prefix / test.tried) + "\n") << test.name;
            EXPECT_EQ(build_path_state(tree), "41$") << test.name;
        }
    }
}

}  // namespace
}  // namespace tavrel
