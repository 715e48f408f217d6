// What only POSIX can put at the build file's path: a FIFO that the test feeds and drains,
// and a link to /dev/full, which takes no byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

// One open of the FIFO by the library, served by the test. A read by the library is fed
// `content`; a write is drained, and what came is kept. `then_full` points the build file's
// path at /dev/full while the library holds the FIFO open for this read, so its next open,
// the increase's, meets the device.
struct Fifo_Open {
    bool library_reads;
    std::string content;
    bool then_full;
};

struct Fifo_Case {
    std::string name;
    std::vector<Fifo_Open> opens;
    std::vector<std::string> commands;
    std::string out;
    std::string err;
    std::vector<std::string> drained;  // what the library wrote, one text for each of its writes
};

std::atomic<bool> host_ended{false};

// Opens block until the library opens the other end; once the host has ended, the test's
// own open of both ends releases the last one and the server stops.
void serve_fifo(const Project_Tree& tree, const std::vector<Fifo_Open>& opens, std::vector<std::string>& drained) {
    std::string path = tree.build_file.string();
    for (const Fifo_Open& open_by_library : opens) {
        int fifo = open(path.c_str(), open_by_library.library_reads ? O_WRONLY : O_RDONLY);
        if (fifo < 0 || host_ended) {
            if (fifo >= 0) close(fifo);
            return;
        }
        if (open_by_library.library_reads) {
            // The library has the FIFO open already, so a new file at the path cannot reach
            // this read.
            if (open_by_library.then_full) {
                std::filesystem::path link = tree.build_file.parent_path() / "full";
                std::filesystem::create_symlink("/dev/full", link);
                std::filesystem::rename(link, tree.build_file);
            }
            std::string_view rest = open_by_library.content;
            // Small writes, so that the library meets the content in pieces.
            while (!rest.empty()) {
                ssize_t written = write(fifo, rest.data(), rest.size() < 700 ? rest.size() : 700);
                if (written <= 0) break;
                rest.remove_prefix(static_cast<size_t>(written));
            }
        } else {
            std::string text;
            char piece[4096];
            for (ssize_t got; (got = read(fifo, piece, sizeof piece)) > 0;) text.append(piece, static_cast<size_t>(got));
            drained.push_back(text);
        }
        close(fifo);
    }
}

TEST(Posix, FifoAndDeviceAtTheBuildPath) {
    std::string long_tail(3000, 'x');  // the library reads a FIFO 1024 bytes at a time
    const Fifo_Case cases[] = {
        {"a FIFO's content arrives in pieces",
         {{true, "41$" + long_tail, false}, {false, "", false}, {true, "42$", false}},
         {"load"},
         "{wd}\n41$" + long_tail + "\n41\n{wd}\n42$\n42\n",
         "host: loaded\n",
         {"42$"}},
        {"a write to /dev/full fails",
         {{true, "41$", false}, {false, "", false}, {true, "42$", true}},
         {"load", "increase"},
         "{wd}\n41$\n41\n{wd}\n42$\n42\n",
         "host: loaded\n{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil\nhost: increased\n",
         {"42$"}},
    };
    for (const Fifo_Case& test : cases) {
        Project_Tree tree = make_project_tree(Build_Path_Layout::No_File);
        ASSERT_EQ(mkfifo(tree.build_file.c_str(), 0644), 0) << test.name;
        host_ended = false;
        std::vector<std::string> drained;
        std::thread server(serve_fifo, std::cref(tree), std::cref(test.opens), std::ref(drained));
        Host_Run run = run_host(tree.working_directory, test.commands);
        host_ended = true;
        int release = open(tree.build_file.c_str(), O_RDWR | O_NONBLOCK);
        server.join();
        if (release >= 0) close(release);

        EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(run.out, with_working_directory(test.out, tree.working_directory)) << test.name;
        EXPECT_EQ(normalize_err(run.err), test.err) << test.name;
        EXPECT_EQ(drained, test.drained) << test.name;
        remove_project_tree(tree);
    }
}

}  // namespace
}  // namespace tavrel
