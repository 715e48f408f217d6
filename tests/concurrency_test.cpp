// Many hosts at once: processes that load the library at the same moment in one project,
// threads of one host that call it together, and hosts whose reports share one standard error.
// No number may be lost or handed out twice, and no report may be torn.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/expected_reports.h"
#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

// The number of a content line "N$", or -1.
int64_t number_of_content(const std::string& line) {
    static const std::regex content("(0|[1-9][0-9]*)\\$");
    return std::regex_match(line, content) ? std::stoll(line.substr(0, line.size() - 1)) : -1;
}

// The six lines of one load that found `number` in the file.
std::string lines_of_load(int64_t number, const std::string& directory_line) {
    std::string before = std::to_string(number);
    std::string after = std::to_string(number + 1);
    return directory_line + "\n" + before + "$\n" + before + "\n" + directory_line + "\n" + after + "$\n" + after + "\n";
}

// Every load takes its turn: each host finds the number the one before it left, so the hosts
// together find every number from 0 up once, and the file ends one past the last.
TEST(Concurrency, HostsLoadingAtOnceInOneProjectTakeTurns) {
    const int hosts = hosts_at_once();
    Project_Tree tree(Build_Path_Layout::File, "0$");
    const std::string directory_line = working_directory_text(tree.working_directory) + " nil";
    Hosts_Run runs = run_hosts_at_once(std::vector<std::filesystem::path>(static_cast<size_t>(hosts), tree.working_directory),
                                       {"wait-stdin", "load"}, false);

    std::vector<int64_t> found;
    for (size_t i = 0; i < runs.hosts.size(); ++i) {
        const Host_Run& run = runs.hosts[i];
        EXPECT_EQ(run.exit_code, 0) << "host " << i << "\nstandard error:\n" << run.err;
        EXPECT_EQ(normalize_err(run.err),
                  std::string(WAITING_LINE) + "\nhost: standard input ended\nhost: loaded\n")
            << "host " << i;
        std::vector<std::string> lines = lines_of(run.out);
        int64_t number = lines.size() == 6 ? number_of_content(lines[1]) : -1;
        EXPECT_EQ(run.out, lines_of_load(number, directory_line)) << "host " << i << " printed something else";
        found.push_back(number);
    }
    ASSERT_EQ(found.size(), static_cast<size_t>(hosts));
    EXPECT_EQ(numbers_not_each_once(found, 0, build_path_state(tree)), "");
}

// Threads of one host share build_number and take turns with every call, so each increase
// follows the one before whatever the order: after the load and 8 x 200 get/increase pairs the
// file holds 1 + 1600. A get prints its two lines inside its turn, so they stand together, and
// the numbers the gets read never go down.
TEST(Concurrency, ThreadsOfOneHostTakeTurns) {
    constexpr int THREADS = 8;
    constexpr int PAIRS = 200;
    constexpr int CALLS = THREADS * PAIRS;
    Project_Tree tree(Build_Path_Layout::File, "0$");
    Host_Run run = run_host(tree.working_directory, {"load", "threads", std::to_string(THREADS), std::to_string(PAIRS)});
    const std::string directory_line = working_directory_text(tree.working_directory) + " nil";

    EXPECT_EQ(run.exit_code, 0) << "standard error:\n" << run.err;
    const std::string err = normalize_err(run.err);
    EXPECT_TRUE(err == "host: loaded\nhost: 8 threads x 200 get/increase pairs: 0 NaN\n")
        << "standard error, its first 2000 bytes:\n" << err.substr(0, 2000);
    EXPECT_EQ(build_path_state(tree), std::to_string(1 + CALLS) + "$");
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), size_t{6 + 2 * CALLS}) << "the load's six lines and two for each get";
    EXPECT_EQ(run.out.substr(0, lines_of_load(0, directory_line).size()), lines_of_load(0, directory_line));
    int64_t last = 1;
    for (size_t i = 6; i + 1 < lines.size(); i += 2) {
        ASSERT_EQ(lines[i], directory_line) << "line " << i;
        int64_t number = number_of_content(lines[i + 1]);
        ASSERT_GE(number, last) << "line " << i + 1 << ": " << lines[i + 1];
        ASSERT_LE(number, CALLS) << "line " << i + 1;
        last = number;
    }
}

// Hosts in projects of their own do not wait for each other, and their reports meet in one
// standard error: each report, its line and its detail, arrives in one piece, and each host's
// own (a content of its own length) arrives once.
TEST(Concurrency, ReportsOfHostsSharingStandardErrorStayWhole) {
    const int hosts = hosts_at_once();
    std::vector<Project_Tree> trees;
    std::vector<std::filesystem::path> directories;
    for (int i = 0; i < hosts; ++i) {
        trees.emplace_back(Build_Path_Layout::File, std::string(static_cast<size_t>(i + 1), '7'));
        directories.push_back(trees.back().working_directory);
    }
    Hosts_Run runs = run_hosts_at_once(directories, {"wait-stdin", "load", "get"}, true);

    for (size_t i = 0; i < runs.hosts.size(); ++i) {
        EXPECT_EQ(runs.hosts[i].exit_code, 1) << "host " << i << ": it reported, and its get gave NaN";
        std::string content = std::string(i + 1, '7');
        EXPECT_EQ(runs.hosts[i].out, expanded("{wd}\n" + content + "\n{wd}\n" + content + "\n", directories[i]))
            << "host " << i;
    }
    // Every line in order: a host's own, or a report line with its detail line right after it.
    std::vector<std::string> lines = lines_of(normalize_err(runs.shared_err));
    std::vector<int> reports_of_length(static_cast<size_t>(hosts) + 1, 0);
    int host_lines = 0;
    const std::string detail = lines_of(no_dollar(0))[1];
    static const std::regex report("\\{at\\} Invalid slice indices 0:-1 is out of range 0\\.\\.<([0-9]+)");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == WAITING_LINE || lines[i] == "host: standard input ended" || lines[i] == "host: loaded" ||
            lines[i] == "host: get nan") {
            ++host_lines;
            continue;
        }
        std::smatch length;
        ASSERT_TRUE(std::regex_match(lines[i], length, report)) << "line " << i << " is torn: " << lines[i];
        ASSERT_LT(i + 1, lines.size()) << "the last report has no detail line";
        ASSERT_EQ(lines[i + 1], detail) << "line " << i + 1 << " is no detail line: " << lines[i + 1];
        size_t of = std::stoul(length[1].str());
        ASSERT_TRUE(of >= 1 && of <= static_cast<size_t>(hosts)) << lines[i];
        ++reports_of_length[of];
        ++i;
    }
    EXPECT_EQ(host_lines, 4 * hosts);
    for (int length = 1; length <= hosts; ++length)
        EXPECT_EQ(reports_of_length[static_cast<size_t>(length)], 2) << "reports of the host whose content has " << length << " bytes";
}

}  // namespace
}  // namespace tavrel
