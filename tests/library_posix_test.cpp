// What only POSIX can put at the build file's path: a FIFO, fed or drained by the test or left
// with no other end at all, and a link to /dev/full, which takes no byte.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_reports.h"
#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

// What the test does at the FIFO's other end. The library opens a FIFO without waiting, so
// the test's end must be open before the library comes: a read finds no writer and ends at
// once, a write finds no reader and fails.
enum class Fifo_End {
    None,   // nobody: a read finds the content empty, a write is refused
    Feed,   // the library's first read is fed the case's content
    Drain,  // what the library writes is taken
};

// What the test changes while the library reads a fed FIFO, so that the read itself still
// gets the FIFO's content and only the library's next calls meet the change. The FIFO leaves
// the path in every case: the library's next write makes a plain file there.
enum class While_Read {
    Nothing,
    Point_At_Dev_Full,         // the build file's path becomes a link to /dev/full
    Remove_Working_Directory,  // the host's working directory is removed under it
};

struct Fifo_Case {
    std::string name;
    Fifo_End end;
    std::string content;  // for Feed
    While_Read change;    // for Feed
    std::vector<std::string> commands;
    std::string out;
    std::string err;
    std::string drained;  // for Drain: what the library wrote
    std::string after;    // build_path_state once the host has ended
};

std::atomic<bool> host_ended{false};

// The test's end of the FIFO, opened before the host starts, and a handle on the FIFO itself
// through which the test reaches it even after it has left the path.
struct Fifo_Server {
    int end;
    int kept;
    std::string reopen_path;  // the FIFO through the kept handle
    std::thread thread;
};

int open_retrying(const std::string& path, int flags) {
    int descriptor;
    do descriptor = open(path.c_str(), flags | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// A library that stops reading part way would end the test with SIGPIPE; the write fails
// instead.
void block_sigpipe_in_this_thread() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

void apply_change(const Project_Tree& tree, While_Read change) {
    std::filesystem::path away = tree.build_file.parent_path() / "served";
    if (change == While_Read::Point_At_Dev_Full) {
        std::filesystem::path link = tree.build_file.parent_path() / "full";
        std::filesystem::create_symlink("/dev/full", link);
        std::filesystem::rename(tree.build_file, away);
        std::filesystem::rename(link, tree.build_file);
        return;
    }
    std::filesystem::rename(tree.build_file, away);
    if (change == While_Read::Remove_Working_Directory) std::filesystem::remove(tree.working_directory);
}

// Feeds the library's read. A second writer opened in blocking mode returns only once a reader
// has come: the library has the FIFO open then, and what changes now cannot reach this read.
void feed(const Project_Tree& tree, Fifo_Server& server, const Fifo_Case& test) {
    block_sigpipe_in_this_thread();
    int arrived = open_retrying(server.reopen_path, O_WRONLY);
    if (arrived >= 0) close(arrived);
    if (arrived >= 0 && !host_ended) {
        apply_change(tree, test.change);
        std::string_view rest = test.content;
        // Small writes, so that the library meets the content in pieces.
        while (!rest.empty()) {
            ssize_t written = write(server.end, rest.data(), rest.size() < 700 ? rest.size() : 700);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            rest.remove_prefix(static_cast<size_t>(written));
        }
    }
    close(server.end);
}

// Takes what the library writes until its write end closes. The test's read end was opened
// while no writer was there, so poll reports the end only after a writer has come and gone.
void drain(Fifo_Server& server, std::string& drained) {
    for (;;) {
        pollfd readable{server.end, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char piece[4096];
        ssize_t got = read(server.end, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        drained.append(piece, static_cast<size_t>(got));
    }
    close(server.end);
}

void start_fifo_server(Fifo_Server& server, const Project_Tree& tree, const Fifo_Case& test, std::string& drained) {
    const std::string path = tree.build_file.string();
    server.kept = open_retrying(path, O_PATH);
    server.reopen_path = "/proc/self/fd/" + std::to_string(server.kept);
    if (test.end == Fifo_End::Feed) {
        // A writer cannot open without waiting until a reader is there: the test's own for a moment.
        int reader = open_retrying(path, O_RDONLY | O_NONBLOCK);
        server.end = open_retrying(path, O_WRONLY);
        if (reader >= 0) close(reader);
        server.thread = std::thread(feed, std::cref(tree), std::ref(server), std::cref(test));
    } else if (test.end == Fifo_End::Drain) {
        server.end = open_retrying(path, O_RDONLY | O_NONBLOCK);
        server.thread = std::thread(drain, std::ref(server), std::ref(drained));
    }
}

// Once the host has ended, one open of both ends, closed again at once, releases a server that
// still waits: a feeder whose second writer waits for a reader that never came, and a drainer
// that has not yet seen the end, which comes once a writer has come and gone.
void stop_fifo_server(Fifo_Server& server) {
    host_ended = true;
    int release = open_retrying(server.reopen_path, O_RDWR | O_NONBLOCK);
    if (release >= 0) close(release);
    if (server.thread.joinable()) server.thread.join();
    if (server.kept >= 0) close(server.kept);
}

TEST(Posix, FifoAndDeviceAtTheBuildPath) {
    std::string long_tail(3000, 'x');  // the library reads a FIFO 1024 bytes at a time
    using enum Fifo_End;
    using enum While_Read;
    const Fifo_Case cases[] = {
        {"a FIFO's content arrives in pieces", Feed, "41$" + long_tail, Nothing, {"load"},
         "{wd}\n41$" + long_tail + "\n41\n{wd}\n42$\n42\n", "host: loaded\n", "", "42$"},
        {"a write to /dev/full fails", Feed, "41$", Point_At_Dev_Full, {"load", "increase"}, "{wd}\n41$\n41\n",
         write_failed("no room", FOLDER_EXISTS, NOTHING_WRITTEN) + "host: loaded\n" +
             write_failed("no room", FOLDER_EXISTS, NOTHING_WRITTEN) + "host: increased\n", "",
         "<not a regular file>"},
        // The directory can no longer be named, but the path, resolved from it at every
        // open, still reaches the file: the second directory line shows no text and the
        // platform's code, and the number goes up as usual.
        {"the working directory removed under the host", Feed, "41$", Remove_Working_Directory, {"load"},
         "{wd}\n41$\n41\n " + std::to_string(ENOENT) + "\n42$\n42\n", "host: loaded\n", "", "42$"},
        // The open waits for no writer, and with none the FIFO reads as empty; the load
        // returns and the host can go on.
        {"a FIFO with no writer reads as empty", None, "", Nothing, {"load", "get"}, "{wd}\n\n{wd}\n\n",
         no_dollar(0) + "host: loaded\n" + no_dollar(0) + "host: get nan\n", "", "<not a regular file>"},
        {"a FIFO with no reader refuses the write at once", None, "", Nothing, {"load", "increase"}, "{wd}\n\n",
         no_dollar(0) + "host: loaded\n" + write_failed("no reader") + "host: increased\n", "",
         "<not a regular file>"},
        {"a FIFO with a reader takes the write", Drain, "", Nothing, {"load", "increase"}, "{wd}\n\n",
         no_dollar(0) + "host: loaded\nhost: increased\n", "1$", "<not a regular file>"},
    };
    for (const Fifo_Case& test : cases) {
        if (test.change == Remove_Working_Directory && !build_file_outside_working_directory()) {
            std::cout << "[ passed over ] " << test.name << ": the build file lies in the working directory\n";
            continue;
        }
        Project_Tree tree(Build_Path_Layout::No_File);
        ASSERT_EQ(mkfifo(tree.build_file.c_str(), 0644), 0) << test.name;
        // Named before a change can remove the directory.
        std::string expected_out = expanded(test.out, tree.working_directory);
        std::string expected_err = expanded(test.err, tree.working_directory);
        host_ended = false;
        std::string drained;
        Fifo_Server server{-1, -1, {}, {}};
        start_fifo_server(server, tree, test, drained);
        Host_Run run = run_host(tree.working_directory, test.commands);
        stop_fifo_server(server);

        EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(run.out, expected_out) << test.name;
        EXPECT_EQ(normalize_err(run.err), expected_err) << test.name;
        EXPECT_EQ(drained, test.drained) << test.name;
        EXPECT_EQ(build_path_state(tree), test.after) << test.name;
    }
}

}  // namespace
}  // namespace tavrel
