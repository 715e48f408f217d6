// What only POSIX can put at the build file's path: a FIFO that the test feeds and drains,
// and a link to /dev/full, which takes no byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

// What the test changes while the library holds the FIFO open for a read, so that the read
// itself still gets the FIFO's content and only the library's next calls meet the change.
enum class While_Read {
    Nothing,
    Point_At_Dev_Full,         // the build file's path becomes a link to /dev/full
    Remove_Working_Directory,  // the host's working directory is removed under it
};

// One open of the FIFO by the library, served by the test. A read by the library is fed
// `content`; a write is drained, and what came is kept.
struct Fifo_Open {
    bool library_reads;
    std::string content;
    While_Read change;
};

const std::string WRITE_FAILED = "{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil\n";

struct Fifo_Case {
    std::string name;
    std::vector<Fifo_Open> opens;
    std::vector<std::string> commands;
    std::string out;
    std::string err;
    std::vector<std::string> drained;  // what the library wrote, one text for each of its writes
};

std::atomic<bool> host_ended{false};

// Serves a FIFO as a file's content and takes what is written to it, so that one test can
// see every open the library makes. An open blocks until the other end opens too; once the
// host has ended, the test's own open of both ends releases the last one and the server
// stops. An open the case does not expect would wait for ever, so once the list is done the
// FIFO leaves the path (later opens find no file) and one open of both ends, through a
// handle kept on it, releases an open that came early: that read finds an empty content.
void serve_fifo(const Project_Tree& tree, const std::vector<Fifo_Open>& opens, std::vector<std::string>& drained) {
    std::string path = tree.build_file.string();
    int kept = open(path.c_str(), O_PATH | O_CLOEXEC);
    for (const Fifo_Open& open_by_library : opens) {
        int fifo = open(path.c_str(), open_by_library.library_reads ? O_WRONLY : O_RDONLY);
        if (fifo < 0 || host_ended) {
            if (fifo >= 0) close(fifo);
            break;
        }
        if (open_by_library.library_reads) {
            // The library has the FIFO open already: what changes now cannot reach this read.
            if (open_by_library.change == While_Read::Point_At_Dev_Full) {
                std::filesystem::path link = tree.build_file.parent_path() / "full";
                std::filesystem::create_symlink("/dev/full", link);
                std::filesystem::rename(link, tree.build_file);
            }
            if (open_by_library.change == While_Read::Remove_Working_Directory)
                std::filesystem::remove(tree.working_directory);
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
    if (std::filesystem::is_fifo(std::filesystem::symlink_status(tree.build_file)))
        std::filesystem::rename(tree.build_file, tree.build_file.parent_path() / "served");
    std::string kept_path = "/proc/self/fd/" + std::to_string(kept);
    int release = open(kept_path.c_str(), O_RDWR | O_NONBLOCK);
    if (release >= 0) close(release);
    close(kept);
}

TEST(Posix, FifoAndDeviceAtTheBuildPath) {
    std::string long_tail(3000, 'x');  // the library reads a FIFO 1024 bytes at a time
    using enum While_Read;
    const Fifo_Case cases[] = {
        {"a FIFO's content arrives in pieces",
         {{true, "41$" + long_tail, Nothing}, {false, "", Nothing}, {true, "42$", Nothing}},
         {"load"},
         "{wd}\n41$" + long_tail + "\n41\n{wd}\n42$\n42\n",
         "host: loaded\n",
         {"42$"}},
        {"a write to /dev/full fails",
         {{true, "41$", Nothing}, {false, "", Nothing}, {true, "42$", Point_At_Dev_Full}},
         {"load", "increase"},
         "{wd}\n41$\n41\n{wd}\n42$\n42\n",
         "host: loaded\n" + WRITE_FAILED + "host: increased\n",
         {"42$"}},
        // The directory can no longer be named, but the path, resolved from it at every
        // open, still reaches the file: the second directory line shows no text and the
        // platform's code, and the number goes up as usual.
        {"the working directory removed under the host",
         {{true, "41$", Remove_Working_Directory}, {false, "", Nothing}, {true, "42$", Nothing}},
         {"load"},
         "{wd}\n41$\n41\n " + std::to_string(ENOENT) + "\n42$\n42\n",
         "host: loaded\n",
         {"42$"}},
    };
    for (const Fifo_Case& test : cases) {
        Project_Tree tree = make_project_tree(Build_Path_Layout::No_File);
        ASSERT_EQ(mkfifo(tree.build_file.c_str(), 0644), 0) << test.name;
        std::string expected_out = with_working_directory(test.out, tree.working_directory);
        host_ended = false;
        std::vector<std::string> drained;
        std::thread server(serve_fifo, std::cref(tree), std::cref(test.opens), std::ref(drained));
        Host_Run run = run_host(tree.working_directory, test.commands);
        host_ended = true;
        int release = open(tree.build_file.c_str(), O_RDWR | O_NONBLOCK);
        server.join();
        if (release >= 0) close(release);

        EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(run.out, expected_out) << test.name;
        EXPECT_EQ(normalize_err(run.err), test.err) << test.name;
        EXPECT_EQ(drained, test.drained) << test.name;
        remove_project_tree(tree);
    }
}

}  // namespace
}  // namespace tavrel
