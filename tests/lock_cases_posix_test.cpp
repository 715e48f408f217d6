// The project's locks against hosts that do what only POSIX lets a test do: call from a signal
// handler, fork while a thread waits for a lock, close their standard streams and log to
// descriptor 2, keep many threads behind another process's hold, and replace the build file by
// renaming a new one over it while hosts wait. The hosts are tavrel_host and
// tavrel_lock_case_host (lock_case_host_posix.cpp) beside this test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/build_facts.h"
#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

#if defined(TAVREL_TESTS_UNDER_VALGRIND)
constexpr bool UNDER_VALGRIND = true;
#else
constexpr bool UNDER_VALGRIND = false;
#endif

fs::path case_host() { return host_program().parent_path() / "tavrel_lock_case_host"; }
std::string library_path() { return (host_program().parent_path() / library_file_name()).string(); }

// A host that deadlocks must fail the case, not hold up the run.
Host_Run run_case(const Project_Tree& tree, std::vector<std::string> arguments, int bound_s = 120) {
    arguments.insert(arguments.begin(), {std::to_string(bound_s), case_host().string(), library_path()});
    return run_program("/usr/bin/timeout", tree.working_directory, arguments);
}

std::string folder_of(const Project_Tree& tree) { return tree.build_file.parent_path().string(); }

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

int64_t number_of(const std::string& content) {
    static const std::regex number("(0|[1-9][0-9]{0,14})\\$");
    std::smatch found;
    return std::regex_match(content, found, number) ? std::stoll(found[1].str()) : -1;
}

// A signal handler that calls the library while its thread is inside a call: the nested call
// reports and gives NaN at once, holding nothing and touching nothing of the outer call; the
// outer call goes on. Every increase that was not refused shows in the file.
TEST(LockCasesPosix, CallFromSignalHandlerRefusesAndFreesTheProject) {
    Project_Tree tree(Build_Path_Layout::File, "0$");
    const int64_t pairs = UNDER_VALGRIND ? 100 : 2000;
    Host_Run run = run_case(tree, {"signal", std::to_string(pairs)});
    ASSERT_EQ(run.exit_code, 0) << "124 is a deadlock; standard error:\n" << run.err;
    static const std::regex summary("case: ([0-9]+) handler calls, ([0-9]+) NaN; ([0-9]+) pairs, ([0-9]+) NaN\n");
    std::smatch counts;
    const std::string last_line = run.err.substr(run.err.rfind("case: "));
    ASSERT_TRUE(std::regex_match(last_line, counts, summary)) << run.err;
    const int64_t handler_calls = std::stoll(counts[1].str());
    const int64_t refused = std::stoll(counts[2].str());
    EXPECT_EQ(counts[4].str(), "0") << "the outer calls' gets";
    EXPECT_GT(handler_calls, 0);
    // A refused handler call refuses its get and its increase, each with its report.
    EXPECT_EQ(count_of(run.err, "runtime assertion: lock.taken\n  this thread is already inside a call of the library"),
              static_cast<size_t>(2 * refused))
        << run.err.substr(0, 2000);
    EXPECT_EQ(count_of(run.err, "runtime assertion:"), static_cast<size_t>(2 * refused));
    EXPECT_EQ(number_of(build_path_state(tree)), 1 + pairs + handler_calls - refused);
    std::cout << "[ figures  ] " << handler_calls << " handler calls, " << refused << " of them inside a call\n";

    // The project is free: another host's load takes its turn at once.
    Host_Run next = run_host(tree.working_directory, {"load"});
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_EQ(next.err, "host: loaded\n");
    EXPECT_EQ(number_of(build_path_state(tree)), 2 + pairs + handler_calls - refused);
}

// A host that closed descriptors 1 and 2 before the load, with a thread that logs to 2 all the
// while: the library's descriptors never take those slots, so nothing logged reaches the file.
TEST(LockCasesPosix, ClosedStandardStreamsNeverReachTheBuildFile) {
    Project_Tree tree(Build_Path_Layout::File, "0$");
    const int64_t rounds = UNDER_VALGRIND ? 50 : 1000;
    const fs::path result = tree.root / "result";
    Host_Run run = run_case(tree, {"closed-streams", std::to_string(rounds), result.string()});
    EXPECT_EQ(run.exit_code, 0);
    std::ifstream said(result);
    std::string line;
    std::getline(said, line);
    EXPECT_EQ(line, "case: " + std::to_string(rounds) + " rounds, 0 NaN");
    EXPECT_EQ(build_path_state(tree), std::to_string(1 + rounds) + "$");
}

// A child forked while a thread of its parent waits for another process's hold on the folder:
// once the holder lets go, neither the parent nor the child is held by the other's copy of the
// descriptors, and the child, which lives on past the parent's call, calls promptly.
TEST(LockCasesPosix, ForkWhileWaitingKeepsNoLockInTheChild) {
    Project_Tree tree(Build_Path_Layout::File, "5$");
    Host_Run run = run_case(tree, {"fork-during-wait", folder_of(tree), "1000", "400", "1500"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Under memcheck a child forked from a threaded process ends with its error status (99):
    // the parent's threads' state counts as lost there. The child's own check is the native run's.
    static const std::regex summary(UNDER_VALGRIND
        ? "case: waiting get number after ([0-9]+) ms; next get number in ([0-9]+) ms; child status (0|99)\n"
        : "case: waiting get number after ([0-9]+) ms; next get number in ([0-9]+) ms; child status 0\n");
    std::smatch found;
    const size_t at = run.err.rfind("case: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string last_line = run.err.substr(at);
    ASSERT_TRUE(std::regex_match(last_line, found, summary)) << run.err;
    EXPECT_GE(std::stoll(found[1].str()), 900) << "the waiting get waited for the holder";
    EXPECT_LT(std::stoll(found[2].str()), UNDER_VALGRIND ? 5000 : 300) << "the parent's next get waited for the child";
    EXPECT_EQ(count_of(run.err, "runtime assertion:"), 0u) << run.err;
    // The load's raise and the child's increase; the gets read.
    EXPECT_EQ(build_path_state(tree), "7$");
    Host_Run next = run_host(tree.working_directory, {"load"});
    EXPECT_EQ(next.err, "host: loaded\n");
    EXPECT_EQ(build_path_state(tree), "8$");
}

// Eight threads of one host whose gets start behind another process's hold of 11 s: the bound
// covers the wait for the process's own lock too, so each gives up within its 10 s, not one
// after another at 10, 20 ... 80 s.
TEST(LockCasesPosix, ThreadsBehindAHoldEachEndWithinTheBound) {
    Project_Tree tree(Build_Path_Layout::File, "7$");
    Host_Run run = run_case(tree, {"threads-behind-hold", folder_of(tree), "8", "11000"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    static const std::regex summary("case: 8 gets, 8 NaN, slowest ([0-9]+) ms; a get after the hold read a number\n");
    std::smatch found;
    const size_t at = run.err.rfind("case: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string last_line = run.err.substr(at);
    ASSERT_TRUE(std::regex_match(last_line, found, summary)) << run.err;
    const int64_t slowest = std::stoll(found[1].str());
    EXPECT_GE(slowest, 9900);
    EXPECT_LE(slowest, UNDER_VALGRIND ? 15000 : 10500) << "a thread waited past its bound";
    const std::string call_refused =
        "runtime assertion: lock.taken\n  waited " + std::to_string(build_facts::CALL_LOCK_BOUND_MS) +
        " ms for the lock of ";
    EXPECT_EQ(count_of(run.err, call_refused), 8u) << run.err;
    std::cout << "[ figures  ] 8 threads behind an 11 s hold: the slowest returned after " << slowest << " ms\n";
    EXPECT_EQ(build_path_state(tree), "8$");
}

// Whether this process may run hosts as another user, and that user's ids.
bool other_user(uid_t& uid, gid_t& gid) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
    uid = 65534;  // nobody
    gid = 65534;
    return true;
}

// A tool saves the build file by renaming a new one over it, under the same locks as every
// host, while hosts load: a host that was waiting for the old file's lock must not read or
// write the old file once it has been replaced. Without the folder's lock (a folder this user
// may enter and write but not list, 0733) only the byte lock orders them. Each case: every
// load raised by one, no number found twice, and the file holds the last number handed out.
TEST(LockCasesPosix, FileReplacedByRenameWhileHostsWait) {
    const struct {
        std::string name;
        bool without_folder_lock;
    } cases[] = {
        {"with the folder lock", false},
        {"with the byte lock alone (a 0733 folder, another user)", true},
    };
    const int hosts = 4;
    const int loads = UNDER_VALGRIND ? 5 : 40;
    const int saves = UNDER_VALGRIND ? 10 : 160;
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "100$");
        std::string as_user;
        fs::path host = host_program();
        fs::path saving_tool = case_host();
        if (test.without_folder_lock) {
            uid_t uid;
            gid_t gid;
            if (!other_user(uid, gid)) {
                std::cout << "[ skipped  ] " << test.name << ": needs root and setpriv\n";
                continue;
            }
            as_user = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups -- ";
            for (fs::path at = tree.working_directory; at != tree.root.parent_path(); at = at.parent_path())
                chmod(at.c_str(), 0755);
            ASSERT_EQ(chown(tree.build_file.c_str(), uid, gid), 0);
            chmod(tree.build_file.parent_path().c_str(), 0733);
            // The other user may not reach the build folder (a clone in a 0700 folder): the
            // programs and the library go beside the project, where it may.
            const fs::path bin = tree.root / "bin";
            fs::create_directory(bin);
            chmod(bin.c_str(), 0755);
            for (const fs::path& program : {host, host.parent_path() / "libtavrel_helper.so.1", saving_tool})
                fs::copy_file(program, bin / program.filename(), fs::copy_options::overwrite_existing);
            host = bin / host.filename();
            saving_tool = bin / saving_tool.filename();
        }
        const fs::path outputs = tree.root / "outputs";
        fs::create_directory(outputs);
        chmod(outputs.c_str(), 0777);
        std::string script;
        for (int i = 0; i < hosts; ++i) {
            script += as_user + "'" + host.string() + "'";
            for (int l = 0; l < loads; ++l) script += " load";
            script += " >'" + (outputs / ("out" + std::to_string(i))).string() + "' 2>'" +
                      (outputs / ("err" + std::to_string(i))).string() + "' &\n";
        }
        script += as_user + "'" + saving_tool.string() + "' - save-by-rename '" + fs::absolute(tree.build_file).string() +
                  "' '" + fs::absolute(tree.build_file.parent_path()).string() + "' " + std::to_string(saves) +
                  " 2>'" + (outputs / "saver").string() + "' &\nwait\n";
        Host_Run run = run_program("/bin/sh", tree.working_directory, {"-c", script});
        ASSERT_EQ(run.exit_code, 0) << test.name << ": " << run.err;

        std::vector<int64_t> found;
        int64_t raised = 0;
        for (int i = 0; i < hosts; ++i) {
            std::ifstream out(outputs / ("out" + std::to_string(i)));
            std::string text{std::istreambuf_iterator<char>(out), {}};
            std::ifstream err_file(outputs / ("err" + std::to_string(i)));
            std::string err{std::istreambuf_iterator<char>(err_file), {}};
            EXPECT_EQ(count_of(err, "runtime assertion"), 0u) << test.name << ": host " << i << ":\n" << err;
            std::vector<int64_t> contents;
            for (const std::string& line : lines_of(text))
                if (number_of(line) >= 0) contents.push_back(number_of(line));
            ASSERT_EQ(contents.size(), static_cast<size_t>(2 * loads)) << test.name << ": host " << i << ":\n" << text;
            for (size_t l = 0; l + 1 < contents.size(); l += 2) {
                found.push_back(contents[l]);
                if (contents[l + 1] == contents[l] + 1) ++raised;
            }
        }
        std::ifstream saver(outputs / "saver");
        std::string saver_line;
        std::getline(saver, saver_line);
        EXPECT_EQ(saver_line.rfind("case: " + std::to_string(saves) + " saves", 0), 0u) << test.name << saver_line;
        std::vector<int64_t> sorted = found;
        std::sort(sorted.begin(), sorted.end());
        int64_t twice = static_cast<int64_t>(sorted.end() - std::unique(sorted.begin(), sorted.end()));
        EXPECT_EQ(raised, hosts * loads) << test.name;
        EXPECT_EQ(twice, 0) << test.name << ": numbers found twice";
        EXPECT_EQ(number_of(build_path_state(tree)), 100 + hosts * loads + saves) << test.name << ": raises lost";
        std::cout << "[ figures  ] " << test.name << ": " << hosts * loads << " loads and " << saves << " saves, "
                  << twice << " numbers found twice, file at " << build_path_state(tree) << "\n";
        chmod(tree.build_file.parent_path().c_str(), 0755);
    }
}

}  // namespace
}  // namespace tavrel
