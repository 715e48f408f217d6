// Hosts that share a project and fail the way real ones do, natively and under Wine: a
// symbolic link at the build file's path, and a reader that takes no lock while many hosts load.
// The cases that stop a host, fill its pipe or fork it are in sharing_posix_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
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

std::optional<std::string> file_bytes(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The build file's path is a symbolic link. A write never goes through a link that leads nowhere:
// making its target would put the project's number in a file that nobody meant, wherever the
// link points. A link to an existing file is followed as any path is.
TEST(Sharing, SymbolicLinkAtTheBuildFilesPath) {
    const struct {
        std::string name;
        std::string target;                 // relative to datafiles
        std::optional<std::string> before;  // the target's bytes at the start; none: it does not exist
        std::vector<std::string> commands;
        std::string out;
        std::string err;
        std::optional<std::string> after;  // the target's bytes at the end; none: it still does not exist
    } cases[] = {
        {"a link that leads nowhere: the increase fails and makes no target",
         "gone.txt",
         std::nullopt,
         {"load", "increase", "get"},
         "{wd}\n{wd}\n",
         read_failed("file missing") + "host: loaded\n" + write_failed("file missing") + "host: increased\n" +
             read_failed("file missing") + "host: get nan\n",
         std::nullopt},
        {"a link to a file: loads and calls go through it", "real.txt", "41$", {"load", "increase", "get"},
         "{wd}\n41$\n41\n{wd}\n42$\n42\n{wd}\n43$\n", "host: loaded\nhost: increased\nhost: get 43\n", "43$"},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::No_File);
        const fs::path target = tree.build_file.parent_path() / test.target;
        if (test.before) std::ofstream(target, std::ios::binary) << *test.before;
        ASSERT_TRUE(link_build_file(tree, test.target)) << test.name << ": the link could not be made";
        Host_Run run = run_host(tree.working_directory, test.commands);
        EXPECT_EQ(run.exit_code, host_status_for(test.err)) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(run.out, expanded(test.out, tree.working_directory)) << test.name;
        EXPECT_EQ(normalize_err(run.err), expanded(test.err, tree.working_directory)) << test.name;
        EXPECT_EQ(file_bytes(target), test.after) << test.name << ": what stands at the link's target";
        ASSERT_TRUE(unlink_build_file(tree)) << test.name << ": the link could not be removed";
    }
}

// What a reader that takes no lock (an editor, a script) saw while hosts loaded: it opens the
// file, reads it to its end and closes it, over and over.
struct Lockless_Reads {
    int64_t reads = 0;
    int64_t empty = 0;       // no byte at all
    int64_t no_dollar = 0;   // bytes, but no "$" among them
    int64_t not_opened = 0;  // the open failed
    std::string first_bad;
};

void read_without_lock(const fs::path& file, const std::atomic<bool>& stop, Lockless_Reads& seen) {
    while (!stop.load()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            ++seen.not_opened;
            continue;
        }
        std::string content{std::istreambuf_iterator<char>(in), {}};
        ++seen.reads;
        if (content.find('$') != std::string::npos) continue;
        ++(content.empty() ? seen.empty : seen.no_dollar);
        if (seen.first_bad.empty()) seen.first_bad = "\"" + content + "\"";
    }
}

// Every read meets a whole number: the file holds the old number until the new one is written
// over it, and never stands empty between the two. The hosts meanwhile take turns as ever.
TEST(Sharing, ReaderWithoutLockNeverMeetsAnEmptyFile) {
    const struct {
        std::string name;
        int hosts;
    } cases[] = {
        {"as many hosts as a busy machine runs", hosts_at_once()},
        {"many more hosts", hosts_at_once() * (hosts_at_once() >= 32 ? 8 : 4)},
    };
    const std::string LOAD_BEFORE = std::string(WAITING_LINE) + "\nhost: standard input ended\n";
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "0$");
        std::atomic<bool> stop{false};
        Lockless_Reads seen;
        std::thread reader(read_without_lock, tree.build_file, std::cref(stop), std::ref(seen));
        Hosts_Run runs = run_hosts_at_once(std::vector<fs::path>(static_cast<size_t>(test.hosts), tree.working_directory),
                                           {"wait-stdin", "load"}, false);
        stop = true;
        reader.join();

        EXPECT_GT(seen.reads, 0) << test.name;
        EXPECT_EQ(seen.empty, 0) << test.name << ": empty reads of " << seen.reads;
        EXPECT_EQ(seen.no_dollar, 0) << test.name << ": reads without \"$\" of " << seen.reads << ", the first "
                                     << seen.first_bad;
        std::vector<int64_t> found;
        int vain = 0;
        for (size_t i = 0; i < runs.hosts.size(); ++i) {
            Load_Outcome outcome = load_outcome(runs.hosts[i], tree.working_directory, LOAD_BEFORE,
                                                {lock_waited(build_facts::LOAD_LOCK_BOUND_MS),
                                                 lock_waited(build_facts::LOAD_LOCK_BOUND_MS, "{path}")});
            EXPECT_EQ(outcome.wrong, "") << test.name << ": host " << i;
            if (outcome.found >= 0) found.push_back(outcome.found);
            if (outcome.waited_in_vain) ++vain;
        }
        EXPECT_EQ(numbers_not_each_once(found, 0, build_path_state(tree)), "") << test.name;
        std::cout << "[ figures  ] " << test.name << ": " << test.hosts << " hosts, " << found.size() << " loaded, " << vain
                  << " waited in vain; " << seen.reads << " lockless reads, " << seen.empty << " empty, "
                  << seen.no_dollar << " without \"$\", " << seen.not_opened << " opens refused\n";
    }
}

}  // namespace
}  // namespace tavrel
