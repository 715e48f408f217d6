// Hosts that share a project and fail in ways only POSIX lets a test make: a holder stopped by
// SIGSTOP (Ctrl-Z, a debugger, a frozen container), a holder whose standard output is a full
// pipe, and children forked while other threads of the host are inside a call.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_facts.h"
#include "support/expected_reports.h"
#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The number of a content "N$" or of a number line "N", or -1.
int64_t number_in(const std::string& line, bool with_dollar) {
    static const std::regex content("(0|[1-9][0-9]{0,14})\\$");
    static const std::regex number("0|[1-9][0-9]{0,5}");
    if (!std::regex_match(line, with_dollar ? content : number)) return -1;
    return std::stoll(with_dollar ? line.substr(0, line.size() - 1) : line);
}

// The number the build file holds, or -1 when it holds no readable one.
int64_t number_in_file(const Project_Tree& tree) { return number_in(build_path_state(tree), true); }

// The numbers that a host's loads and gets found, in order, from its standard output: a load's
// six lines (the directory, N$, N, the directory, N+1$, N+1) found N; a get's two lines (the
// directory, N$) found N. A read that met no number counts in `unreadable`.
struct Found_Numbers {
    std::vector<int64_t> found;
    int64_t unreadable = 0;
};

Found_Numbers numbers_found(const std::string& out, const std::string& directory_line) {
    Found_Numbers numbers;
    std::vector<std::string> lines = lines_of(out);
    for (size_t i = 0; i + 1 < lines.size();) {
        if (lines[i] != directory_line) {
            ++i;
            continue;
        }
        int64_t found = number_in(lines[i + 1], true);
        if (found < 0) {
            ++numbers.unreadable;
            i += 2;
            continue;
        }
        numbers.found.push_back(found);
        bool load = i + 5 < lines.size() && number_in(lines[i + 2], false) == found && lines[i + 3] == directory_line &&
                    number_in(lines[i + 4], true) == found + 1 && number_in(lines[i + 5], false) == found + 1;
        i += load ? 6 : 2;
    }
    return numbers;
}

int64_t duplicates_in(std::vector<int64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    int64_t twice = 0;
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] == numbers[i - 1]) ++twice;
    return twice;
}

// Another host holds the project's lock: the folder's flock, or either of the build file's bytes
// (the low one, and the old one for hosts of 1.1).
bool project_lock_held(const Project_Tree& tree) {
    bool held = false;
    int folder = open(tree.build_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        if (flock(folder, LOCK_EX | LOCK_NB) == 0)
            flock(folder, LOCK_UN);
        else
            held = errno == EWOULDBLOCK;
        close(folder);
    }
    int file = open(tree.build_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        for (off_t offset : {build_facts::LOCKED_BYTE_OFFSET, build_facts::OLD_LOCKED_BYTE_OFFSET}) {
            struct flock byte{};
            byte.l_type = F_WRLCK;
            byte.l_whence = SEEK_SET;
            byte.l_start = offset;
            byte.l_len = 1;
            if (fcntl(file, F_OFD_GETLK, &byte) == 0 && byte.l_type != F_UNLCK) held = true;
        }
        close(file);
    }
    return held;
}

bool stop_process(int64_t process) {
    if (kill(static_cast<pid_t>(process), SIGSTOP) != 0) return false;
    int status = 0;
    pid_t got;
    do got = waitpid(static_cast<pid_t>(process), &status, WUNTRACED);
    while (got < 0 && errno == EINTR);
    return got > 0 && WIFSTOPPED(status);
}

// Reads the host's output until it holds `lines` lines, for at most 30 s.
bool wait_for_lines(Background_Host& host, size_t lines) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        read_host_output_now(host);
        if (static_cast<size_t>(std::count(host.run.out.begin(), host.run.out.end(), '\n')) >= lines) return true;
        if (host.out < 0) return false;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Stops the host at a moment when it holds the project's lock and the file holds a number (a
// host killed or stopped inside a write is the kill cases' concern): stopped elsewhere, it goes
// on and is stopped again a little later.
bool stop_while_holding(Background_Host& host, const Project_Tree& tree) {
    std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (!stop_process(host.process)) return false;
        read_host_output_now(host);
        if (project_lock_held(tree) && number_in_file(tree) >= 0) return true;
        kill(static_cast<pid_t>(host.process), SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        read_host_output_now(host);
    }
    return false;
}

// Enough pairs to stop the holder inside one of them, few enough for a host under valgrind.
const std::string HOLDER_PAIRS = hosts_at_once() >= 32 ? "20000" : "2000";

const std::string WAITED_AT_LOAD = std::string(WAITING_LINE) + "\nhost: standard input ended\n";
const std::vector<std::string> LOAD_LOCK_REPORTS = {lock_waited(build_facts::LOAD_LOCK_BOUND_MS),
                                                     lock_waited(build_facts::LOAD_LOCK_BOUND_MS, "{path}")};

// A holder stopped inside its turn keeps the others out for as long as it stays stopped: each
// waits its bound, reports, and touches nothing, so the holder, when it goes on, finds the
// number it left and no number is handed out twice. (Going on without the lock past the bound,
// the others would read what each other's writes left, hand out numbers twice, and be undone
// by the holder's next write.)
TEST(SharingPosix, StoppedHolderKeepsTheOthersOut) {
    const struct {
        std::string name;
        std::vector<std::string> holder;
        int waiters;
    } cases[] = {
        {"a holder that calls in a loop, stopped inside a call", {"load", "threads", "1", HOLDER_PAIRS}, 16},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "0$");
        const std::string directory_line = working_directory_text(tree.working_directory) + " nil";
        Background_Host holder = start_host_in_background(tree.working_directory, test.holder, size_t{1} << 20);
        ASSERT_TRUE(wait_for_lines(holder, 10)) << test.name << ": the holder did not get under way\n" << holder.run.err;
        ASSERT_TRUE(stop_while_holding(holder, tree)) << test.name << ": the holder was never stopped holding the lock";
        const int64_t at_stop = number_in_file(tree);

        Hosts_Run waiters = run_hosts_at_once(
            std::vector<fs::path>(static_cast<size_t>(test.waiters), tree.working_directory), {"wait-stdin", "load"}, false);
        const int64_t after_waiters = number_in_file(tree);
        const size_t out_at_resume = holder.run.out.size();
        kill(static_cast<pid_t>(holder.process), SIGCONT);
        Host_Run held = finish_host(holder);

        EXPECT_GE(at_stop, 0) << test.name << ": the file while the holder was stopped";
        EXPECT_GE(after_waiters, 0) << test.name << ": the file after the waiters";
        EXPECT_EQ(held.exit_code, 0) << test.name;
        EXPECT_EQ(normalize_err(held.err), "host: loaded\nhost: 1 threads x " + HOLDER_PAIRS + " get/increase pairs: 0 NaN\n")
            << test.name << ": the holder";
        Found_Numbers numbers = numbers_found(held.out, directory_line);
        EXPECT_EQ(numbers.unreadable, 0) << test.name << ": the holder's reads that met no number";
        int loaded = 0, vain = 0;
        std::vector<int64_t> found = numbers.found;
        for (size_t i = 0; i < waiters.hosts.size(); ++i) {
            Load_Outcome outcome = load_outcome(waiters.hosts[i], tree.working_directory, WAITED_AT_LOAD, LOAD_LOCK_REPORTS);
            EXPECT_EQ(outcome.wrong, "") << test.name << ": waiter " << i;
            if (outcome.found >= 0) found.push_back(outcome.found), ++loaded;
            if (outcome.waited_in_vain) ++vain;
        }
        // The first number the holder found once it went on, past one it may have read before it
        // was stopped: the file went from `after_waiters` to it.
        int64_t first_after_resume = -1;
        for (int64_t number : numbers_found(held.out.substr(out_at_resume), directory_line).found)
            if (number != at_stop) {
                first_after_resume = number;
                break;
            }
        const int64_t went_back = std::max<int64_t>(0, after_waiters - first_after_resume);
        const int64_t twice = duplicates_in(found);
        EXPECT_EQ(twice, 0) << test.name << ": numbers handed out twice";
        EXPECT_EQ(went_back, 0) << test.name << ": the holder's write took the counter from " << after_waiters << " to "
                                << first_after_resume;
        EXPECT_EQ(numbers_not_each_once(found, 0, build_path_state(tree)), "") << test.name;
        std::cout << "[ figures  ] " << test.name << ": of " << test.waiters << " waiters " << loaded << " loaded, " << vain
                  << " reported the lock, " << test.waiters - loaded - vain << " failed otherwise; the file held " << at_stop
                  << " at the stop and " << after_waiters << " after the waiters; " << twice
                  << " numbers handed out twice; the counter went back by " << went_back << "\n";
    }
}

// A holder blocked on its own full standard output blocks nobody else: its lines wait until the
// project's locks are given back, so the others take their turns meanwhile and it prints them
// once its reader comes back.
TEST(SharingPosix, HolderWithAFullOutputPipeBlocksOnlyItself) {
    const struct {
        std::string name;
        std::string tail;  // after "41$": the holder's first content line is this long
        int others;
    } cases[] = {
        {"a content line four times the size of the pipe", std::string(200 * 1024, 't'), 16},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "41$" + test.tail);
        Background_Host holder = start_host_in_background(tree.working_directory, {"load"});
        // Full: the host is inside a write that cannot end until the pipe is read.
        bool full = false;
        for (auto until = std::chrono::steady_clock::now() + 30s; !full && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
            full = output_pipe_capacity(holder) > 0 && unread_output_bytes(holder) + 4096 >= output_pipe_capacity(holder);
        }
        ASSERT_TRUE(full) << test.name << ": the holder's pipe never filled";

        Hosts_Run others = run_hosts_at_once(std::vector<fs::path>(static_cast<size_t>(test.others), tree.working_directory),
                                             {"wait-stdin", "load"}, false);
        const std::string after_others = build_path_state(tree);
        Host_Run held = finish_host(holder);

        std::vector<int64_t> found;
        int failed = 0;
        for (size_t i = 0; i < others.hosts.size(); ++i) {
            Load_Outcome outcome = load_outcome(others.hosts[i], tree.working_directory, WAITED_AT_LOAD, {});
            EXPECT_EQ(outcome.wrong, "") << test.name << ": host " << i;
            if (outcome.found >= 0)
                found.push_back(outcome.found);
            else
                ++failed;
        }
        EXPECT_EQ(failed, 0) << test.name;
        EXPECT_EQ(numbers_not_each_once(found, 42, after_others), "") << test.name << ": after the holder's 41";
        EXPECT_EQ(held.exit_code, 0) << test.name;
        EXPECT_TRUE(held.out == expanded("{wd}\n41$" + test.tail + "\n41\n{wd}\n42$\n42\n", tree.working_directory))
            << test.name << ": the holder's lines, " << held.out.size() << " bytes, begin\n" << held.out.substr(0, 200);
        EXPECT_EQ(normalize_err(held.err), "host: loaded\n") << test.name;
        const int64_t twice = duplicates_in([&] {
            std::vector<int64_t> all = found;
            all.push_back(41);
            return all;
        }());
        std::cout << "[ figures  ] " << test.name << ": " << failed << " of " << test.others << " others failed, "
                  << twice << " numbers handed out twice\n";
    }
}

// A child forked while other threads are inside the library's calls starts with locks of its
// own and makes its calls: none hangs on a lock that a thread of its parent held at the fork.
// Each child works in a project tree of its own (below DIR/I), so the counts add
// up exactly: every child finds 0 and leaves 1, and the parent's project rises by one for its
// load and for each of its threads' get/increase pairs.
TEST(SharingPosix, ChildrenForkedDuringCallsCanCall) {
    const struct {
        std::string name;
        int threads;
        int children;
    } cases[] = {
        {"one thread calling", 1, 16},
        {"eight threads calling", 8, 16},
    };
    static const std::regex summary(
        "host: loaded\nhost: fork-children: ([0-9]+) children: ([0-9]+) hung, ([0-9]+) failed, ([0-9]+) NaN; ([0-9]+) "
        "threads made ([0-9]+) get/increase pairs: ([0-9]+) NaN\n");
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "1000$");
        const fs::path children = tree.root / "children";
        std::vector<Project_Paths> child_trees;
        for (int i = 0; i < test.children; ++i)
            child_trees.push_back(lay_out_project(children / std::to_string(i), Build_Path_Layout::File, "0$"));
        Host_Run run = run_host(tree.working_directory, {"load", "fork-children", std::to_string(test.threads),
                                                         std::to_string(test.children), children.string()});

        EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
        const std::string err = normalize_err(run.err);
        std::smatch counts;
        ASSERT_TRUE(std::regex_match(err, counts, summary)) << test.name << ": standard error:\n" << err;
        const int64_t hung = std::stoll(counts[2].str());
        const int64_t pairs = std::stoll(counts[6].str());
        EXPECT_EQ(counts[1].str(), std::to_string(test.children)) << test.name;
        EXPECT_EQ(hung, 0) << test.name << ": children that hung";
        EXPECT_EQ(counts[3].str(), "0") << test.name << ": children that failed";
        EXPECT_EQ(counts[4].str(), "0") << test.name << ": children whose get gave NaN";
        EXPECT_EQ(counts[7].str(), "0") << test.name << ": the threads' gets that gave NaN";
        EXPECT_GE(pairs, test.threads) << test.name;
        EXPECT_EQ(build_path_state(tree), std::to_string(1001 + pairs) + "$") << test.name << ": the parent's project";
        // The parent's lines: two directory lines for its load, one for each get.
        std::vector<std::string> lines = lines_of(run.out);
        const std::string parent_line = working_directory_text(tree.working_directory) + " nil";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), parent_line), 2 + pairs) << test.name;
        int64_t children_done = 0;
        for (int i = 0; i < test.children; ++i) {
            const Project_Paths& child = child_trees[static_cast<size_t>(i)];
            const std::string child_line = working_directory_text(child.working_directory) + " nil";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), child_line), 1) << test.name << ": child " << i << "'s get";
            std::ifstream file(child.build_file, std::ios::binary);
            std::string content{std::istreambuf_iterator<char>(file), {}};
            EXPECT_EQ(content, "1$") << test.name << ": child " << i << "'s project";
            if (content == "1$") ++children_done;
        }
        std::cout << "[ figures  ] " << test.name << ": " << hung << " of " << test.children << " children hung, "
                  << children_done << " made both calls; " << pairs << " pairs in the parent\n";
    }
}

}  // namespace
}  // namespace tavrel
