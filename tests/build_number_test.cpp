// The command for build scripts as a script meets it: what each command prints and leaves in
// the file, its refusals and exit status, and its turns among hosts that load the library or
// call next_build_number at the same moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_facts.h"
#include "support/expected_reports.h"
#include "support/host_run.h"
#include "support/project_tree.h"
#include "tavrel_helper.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using enum Build_Path_Layout;

// The command beside the host program, with the host's ending (".exe" on Windows).
fs::path command_program() {
    // The command is looked for in the host program's own folder, so both have to be built into
    // one directory for these tests to start it.
    const fs::path host = host_program();
    return host.parent_path() / ("tavrel_build_number" + host.extension().string());
}

// Ends the expected error of each case below with exit status 2. It carries the closing line feed,
// so nothing may be added after it.
const std::string SEE_HELP = " (tavrel_build_number --help shows the usage)\n";
// Stops just before the refused argument: a case adds that argument in quotes and then SEE_HELP.
// The bounds are -2^53 and 2^53; 2^53 + 1 = 9007199254740993 is the first whole number past them
// that a double cannot hold, and the cases try it with both signs.
const std::string OUT_OF_RANGE =
    "tavrel_build_number: set takes a whole number from -9007199254740992 to 9007199254740992 in plain digits, not ";

// Each row is run in a tree of its own, so rows do not depend on their order. A row states the
// whole outcome: exit status, both outputs and what is left on disk, so a refusal has to show that
// it changed nothing.
TEST(BuildNumberCommand, Behaviour) {
    const struct {
        std::string name;
        Build_Path_Layout layout;
        // What the file holds before the command runs; empty in the rows whose layout has no file.
        std::string content;
        std::vector<std::string> arguments;
        // 0: done; 1: the command was understood but the file could not be read, raised or
        // written; 2: the command line itself was refused.
        int exit_code;
        std::string out;
        std::string err;  // as expanded spells it, for a command run in the tree's working directory
        // The file's whole content afterwards, or a marker in angle brackets where the file or its
        // folder does not exist. A write drops what stood before: "41$" raised gives "42$".
        std::string after;
    } cases[] = {
        {"show prints the number alone and raises nothing", File, "41$", {"show"}, 0, "41\n", "", "41$"},
        {"show ignores the tail after the $", File, "41$ junk\n", {"show"}, 0, "41\n", "", "41$ junk\n"},
        {"show prints plain digits from a million on", File, "1000000$", {"show"}, 0, "1000000\n", "", "1000000$"},
        {"raise prints the new number", File, "41$", {"raise"}, 0, "42\n", "", "42$"},
        {"raise across a digit", File, "99$", {"raise"}, 0, "100\n", "", "100$"},
        {"set writes the number", File, "41$", {"set", "7"}, 0, "7\n", "", "7$"},
        {"set 0 is a first use", No_File, "", {"set", "0"}, 0, "0\n", "", "0$"},
        {"set over a file of no number", File, "x$", {"set", "5"}, 0, "5\n", "", "5$"},
        {"set a negative number", File, "41$", {"set", "-12"}, 0, "-12\n", "", "-12$"},
        {"set the largest exact number", File, "41$", {"set", "9007199254740992"}, 0, "9007199254740992\n", "",
         "9007199254740992$"},
        {"set the smallest exact number", File, "41$", {"set", "-9007199254740992"}, 0, "-9007199254740992\n", "",
         "-9007199254740992$"},
        {"set past the exact range", File, "41$", {"set", "9007199254740993"}, 2, "", OUT_OF_RANGE + "\"9007199254740993\"" + SEE_HELP, "41$"},
        {"set below the exact range", File, "41$", {"set", "-9007199254740993"}, 2, "", OUT_OF_RANGE + "\"-9007199254740993\"" + SEE_HELP, "41$"},
        {"set with an exponent", File, "41$", {"set", "1e3"}, 2, "", OUT_OF_RANGE + "\"1e3\"" + SEE_HELP, "41$"},
        {"set with a plus sign", File, "41$", {"set", "+1"}, 2, "", OUT_OF_RANGE + "\"+1\"" + SEE_HELP, "41$"},
        {"set with separators", File, "41$", {"set", "1_000"}, 2, "", OUT_OF_RANGE + "\"1_000\"" + SEE_HELP, "41$"},
        {"set with a fraction", File, "41$", {"set", "1.5"}, 2, "", OUT_OF_RANGE + "\"1.5\"" + SEE_HELP, "41$"},
        {"set with an empty number", File, "41$", {"set", ""}, 2, "", OUT_OF_RANGE + "\"\"" + SEE_HELP, "41$"},
        {"set with a sign alone", File, "41$", {"set", "-"}, 2, "", OUT_OF_RANGE + "\"-\"" + SEE_HELP, "41$"},
        {"set with leading blanks", File, "41$", {"set", " 1"}, 2, "", OUT_OF_RANGE + "\" 1\"" + SEE_HELP, "41$"},
        {"show of a missing file", No_File, "", {"show"}, 1, "", read_failed("file missing"), "<no file>"},
        {"raise of a missing file is no first number", No_File, "", {"raise"}, 1, "", read_failed("file missing"),
         "<no file>"},
        {"show with no folder", No_Folder, "", {"show"}, 1, "", read_failed("path missing", FOLDER_MISSING),
         "<no datafiles folder>"},
        {"set with no folder creates none", No_Folder, "", {"set", "0"}, 1, "",
         write_failed("path missing", FOLDER_MISSING), "<no datafiles folder>"},
        {"raise of no number", File, "x$", {"raise"}, 1, "", PARSE_FAILED, "x$"},
        {"raise of no $", File, "41", {"raise"}, 1, "", no_dollar(2), "41"},
        {"raise from 2^53", File, "9007199254740992$", {"raise"}, 1, "", RAISE_REFUSED, "9007199254740992$"},
        {"no command", File, "41$", {}, 2, "", "tavrel_build_number: no command" + SEE_HELP, "41$"},
        {"an unknown command", File, "41$", {"bump"}, 2, "", "tavrel_build_number: unknown command: bump" + SEE_HELP, "41$"},
        {"a word after the command", File, "41$", {"raise", "now"}, 2, "",
         "tavrel_build_number: too many words after raise" + SEE_HELP, "41$"},
        {"set without its number", File, "41$", {"set"}, 2, "", "tavrel_build_number: set needs a number" + SEE_HELP, "41$"},
        {"-C without its folder", File, "41$", {"-C"}, 2, "", "tavrel_build_number: -C needs a folder" + SEE_HELP, "41$"},
        {"-C and no command", File, "41$", {"-C", "."}, 2, "", "tavrel_build_number: no command" + SEE_HELP, "41$"},
        {"--version with a command", File, "41$", {"--version", "show"}, 2, "",
         "tavrel_build_number: --version takes no command" + SEE_HELP, "41$"},
        {"--version", File, "41$", {"--version"}, 0, "tavrel_build_number " TAVREL_HELPER_VERSION "\n", "", "41$"},
    };
    for (const auto& test : cases) {
        // A layout that cannot be set up here is passed over without a failure.
        if (!can_lay_out(test.layout)) continue;
        Project_Tree tree(test.layout, test.content);
        Host_Run run = run_program(command_program(), tree.working_directory, test.arguments);
        // EXPECT, not ASSERT, so that one wrong result does not hide the other checks of the row
        // or the rows after it.
        EXPECT_EQ(run.exit_code, test.exit_code) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(without_carriage_returns(run.out), test.out) << test.name;
        // The expected report depends on the tree's own directory, so it is expanded for this row
        // and compared with the normalized output.
        EXPECT_EQ(normalize_err(without_carriage_returns(run.err)), expanded(test.err, tree.working_directory))
            << test.name;
        // Read only after the command has ended, and for failed commands too: this catches one
        // that prints the right refusal but still touches the file.
        EXPECT_EQ(build_path_state(tree), test.after) << test.name;
    }
}

// -C runs the command as if started in the folder: the file is found relative to it, and a
// report names it as the working directory; a folder that cannot be entered is a failure.
TEST(BuildNumberCommand, StartedElsewhere) {
    // One tree serves all four steps, so their order matters: 41 is raised to 42, shown as 42,
    // replaced by "x$", and that text must outlast the last command.
    Project_Tree tree(File, "41$");
    // Relative to the root, because the commands below are started there and not in the working
    // directory.
    const fs::path relative = fs::relative(tree.working_directory, tree.root);
    Host_Run run = run_program(command_program(), tree.root, {"-C", relative.string(), "raise"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_carriage_returns(run.out), "42\n");
    EXPECT_EQ(build_path_state(tree), "42$");

    // The same folder by its absolute path. Reading 42 shows that both spellings of the folder
    // reach the same file.
    run = run_program(command_program(), tree.root, {"-C", tree.working_directory.string(), "show"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_carriage_returns(run.out), "42\n");

    // A file of no number makes show fail, which brings out a report that has to name a directory.
    write_build_file(tree, "x$");
    run = run_program(command_program(), tree.root, {"-C", relative.string(), "show"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(normalize_err(run.err), expanded(PARSE_FAILED, tree.working_directory));

    // A well-formed command line whose folder is missing, so the status is 1 and not 2. A command
    // that writes is used, to show that it stops before its work.
    run = run_program(command_program(), tree.root, {"-C", "no-such-folder", "set", "3"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // Only the start is compared; the reason after the last colon is left open.
    EXPECT_TRUE(run.err.starts_with("tavrel_build_number: cannot change to no-such-folder: ")) << run.err;
    EXPECT_EQ(build_path_state(tree), "x$");
}

// The command understands every command and option that its usage names, given as the usage
// shows it: the list is the usage's own, so a command added to both is tried too. Help and the
// usage leave the file as it was.
TEST(BuildNumberCommand, UnderstandsEveryCommandAndOptionItsUsageNames) {
    EXPECT_EQ(usage_not_understood(command_program(), {{"N", "7"}, {"DIR", "."}}), "");
    Project_Tree tree(File, "41$");
    Host_Run run = run_program(command_program(), tree.working_directory, {"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(without_carriage_returns(run.out).starts_with("usage: tavrel_build_number ")) << run.out;
    EXPECT_EQ(build_path_state(tree), "41$");
}

// How many processes of each kind start at once: 16, fewer where each is slow to start.
size_t at_once() { return static_cast<size_t>(std::min(16, hosts_at_once())); }

// The number a load raised the file to, from its six lines (the fifth line's content), or -1.
int64_t raised_by_load(const std::string& out) {
    std::vector<std::string> lines = lines_of(out);
    // Output cut short gives -1, and lines[4] is not read beyond the end.
    if (lines.size() < 6) return -1;
    static const std::regex number("(-?[0-9]+)\\$");
    std::smatch found;
    // The whole line has to match: "42$" gives 42, while "42$ junk" gives -1. The caller adds even
    // that -1 to its numbers, where it fits no run that starts at 1000 and so fails the test.
    if (!std::regex_match(lines[4], found, number)) return -1;
    return std::stoll(found[1].str());
}

// Loads that take their turns through the library, among raises that take theirs through the
// command's own copy of the store or hosts that call next_build_number over and over (each
// next reads and raises in one turn, and the calling hosts' own loads count too), never find
// one number twice. A load kept past its 2 s bound reports and raises nothing, and counts for
// nothing.
TEST(BuildNumberCommand, CallersAndLoadsAtOnceTakeTurns) {
    const size_t count = at_once();
    constexpr int CALLS = 50;
    std::vector<std::string> calling{"wait-stdin", "load"};
    for (int i = 0; i < CALLS; ++i) calling.push_back("next");
    const struct {
        std::string name;
        int64_t start;
        bool next_calls;  // false: the others are the command's raises
    } cases[] = {
        {"raises and loads", 1000, false},
        {"nexts and loads", 999, true},
    };
    const std::string vain_loads[] = {lock_waited(build_facts::LOAD_LOCK_BOUND_MS),
                                      lock_waited(build_facts::LOAD_LOCK_BOUND_MS, "{path}")};
    static const std::regex next_line("host: next (-?[0-9]+)");
    for (const auto& test : cases) {
        Project_Tree tree(File, std::to_string(test.start) + "$");
        std::vector<Host_Run> raises(test.next_calls ? 0 : count);
        Hosts_Run loads, callers;
        {
            std::vector<std::thread> running;
            running.emplace_back([&] {
                loads = run_hosts_at_once(std::vector<fs::path>(count, tree.working_directory), {"wait-stdin", "load"}, false);
            });
            if (test.next_calls)
                running.emplace_back([&] {
                    callers = run_hosts_at_once(std::vector<fs::path>(count, tree.working_directory), calling, false);
                });
            for (size_t i = 0; i < raises.size(); ++i)
                running.emplace_back([&, i] { raises[i] = run_program(command_program(), tree.working_directory, {"raise"}); });
            for (std::thread& thread : running) thread.join();
        }
        std::vector<int64_t> found;  // each number as it was before the raise that handed it out
        size_t vain = 0;
        for (size_t i = 0; i < loads.hosts.size(); ++i) {
            Load_Outcome outcome = load_outcome(loads.hosts[i], tree.working_directory,
                                                std::string(WAITING_LINE) + "\nhost: standard input ended\n",
                                                {vain_loads[0], vain_loads[1]});
            EXPECT_EQ(outcome.wrong, "") << test.name << ": load " << i;
            if (outcome.waited_in_vain) ++vain;
            if (outcome.found >= 0) found.push_back(outcome.found);
        }
        for (size_t i = 0; i < raises.size(); ++i) {
            EXPECT_EQ(raises[i].exit_code, 0) << test.name << ": raise " << i << ": " << raises[i].err;
            if (raises[i].exit_code == 0) found.push_back(std::stoll(without_carriage_returns(raises[i].out)) - 1);
            EXPECT_EQ(raises[i].err, "") << test.name << ": raise " << i;
        }
        for (size_t i = 0; i < callers.hosts.size(); ++i) {
            const Host_Run& run = callers.hosts[i];
            const std::string err = normalize_err(run.err);
            bool load_in_vain = false;
            for (const std::string& report : vain_loads)
                if (err.find(expanded(report, tree.working_directory)) != std::string::npos) load_in_vain = true;
            EXPECT_EQ(run.exit_code, load_in_vain ? 1 : 0) << test.name << ": caller " << i << ":\n" << err;
            if (load_in_vain) ++vain;
            else found.push_back(raised_by_load(run.out) - 1);
            int nexts = 0;
            for (const std::string& line : lines_of(err)) {
                std::smatch next;
                if (!std::regex_match(line, next, next_line)) continue;
                found.push_back(std::stoll(next[1].str()) - 1);
                ++nexts;
            }
            EXPECT_EQ(nexts, CALLS) << test.name << ": caller " << i << ": its nexts that gave a number\n" << err;
        }
        const std::string others = test.next_calls ? " hosts x " + std::to_string(CALLS) + " nexts" : " raises";
        std::cout << "[ figures  ] " << test.name << ": " << count << others << " and " << count << " loads at once: " << vain
                  << " loads waited past their bound\n";
        EXPECT_EQ(numbers_not_each_once(found, test.start, build_path_state(tree)), "") << test.name;
    }
}

}  // namespace
}  // namespace tavrel
