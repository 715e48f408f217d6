// The sample host as a user meets it: its usage, a command line it does not understand, and a
// load that fails with the platform's own words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_run.h"
#include "support/project_tree.h"
#include "tavrel_helper.h"

namespace tavrel {
namespace {

std::string usage_text() {
    Project_Tree tree(Build_Path_Layout::File, "41$");
    Host_Run run = run_host(tree.working_directory, {"--help"});
    return without_carriage_returns(run.out);
}

// The host understands every command and option that its usage names, given as the usage
// shows it: the list is the usage's own, so a command added to both is tried too.
TEST(HostProgram, UnderstandsEveryCommandAndOptionItsUsageNames) {
    const std::string library = (host_program().parent_path() / library_file_name()).string();
    EXPECT_EQ(usage_not_understood(host_program(), {{"N", "1"}, {"M", "1"}, {"T", "1"}, {"C", "1"}, {"DIR", "children"},
                                                    {"PATH", library}}),
              "");
}

// Help goes to standard output with success; a command line the host does not understand is
// refused whole, before any command has run (so no load has raised the number), with one line
// on standard error that names the offending word and points at --help.
TEST(HostProgram, CommandLine) {
    const std::string usage = usage_text();
    const std::string SEE_HELP = " (tavrel_host --help shows the usage)\n";
    const struct {
        std::string name;
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {"--help", {"--help"}, 0, usage, ""},
        {"-h", {"-h"}, 0, usage, ""},
        {"no arguments", {}, 2, "", "host: no command" + SEE_HELP},
        {"--version", {"--version"}, 0, "tavrel_host " TAVREL_HELPER_VERSION "\n", ""},
        {"--version with commands", {"--version", "load"}, 2, "", "host: --version takes no commands" + SEE_HELP},
        {"help among commands runs none of them", {"load", "-h"}, 0, usage, ""},
        {"unknown command", {"load", "frobnicate", "get"}, 2, "", "host: unknown command: frobnicate" + SEE_HELP},
        {"--library without its path", {"--library"}, 2, "", "host: --library needs a path" + SEE_HELP},
        {"--library after a command", {"load", "--library", "x"}, 2, "", "host: unknown command: --library" + SEE_HELP},
        {"threads without its counts", {"load", "threads", "8"}, 2, "", "host: threads needs two counts" + SEE_HELP},
        {"threads with no thread", {"load", "threads", "0", "200"}, 2, "",
         "host: threads needs a count of 1 to 1024 threads and one of 0 to 100000000 pairs" + SEE_HELP},
        {"threads with a count that is no number", {"load", "threads", "8", "-1"}, 2, "",
         "host: threads needs a count of 1 to 1024 threads and one of 0 to 100000000 pairs" + SEE_HELP},
        {"fork-children without its folder", {"load", "fork-children", "4", "16"}, 2, "",
         "host: fork-children needs two counts and a folder" + SEE_HELP},
        {"fork-children with no child", {"load", "fork-children", "4", "0", "children"}, 2, "",
         "host: fork-children needs a count of 1 to 1024 threads, one of 1 to 1000 children and a folder" + SEE_HELP},
        {"a call before any load", {"get", "increase", "next"}, 1, "",
         "host: get: not loaded\nhost: increase: not loaded\nhost: next: not loaded\n"},
        {"fork-children before any load", {"fork-children", "1", "1", "children"}, 1, "", "host: fork-children: not loaded\n"},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "41$");
        Host_Run run = run_host(tree.working_directory, test.arguments);
        EXPECT_EQ(run.exit_code, test.exit_code) << test.name;
        EXPECT_EQ(without_carriage_returns(run.out), test.out) << test.name;
        EXPECT_EQ(without_carriage_returns(run.err), test.err) << test.name;
        EXPECT_EQ(build_path_state(tree), "41$") << test.name;
    }
}

// The exit status tells a script whether the library failed: 1 once it wrote a report or a
// get or next gave NaN, whatever the host's own commands did.
TEST(HostProgram, ExitStatusTellsALibraryFailure) {
    const struct {
        std::string name;
        Build_Path_Layout layout;
        std::string content;
        std::vector<std::string> commands;
        int exit_code;
        std::string after;
    } cases[] = {
        {"a load, a get and a next that succeed", Build_Path_Layout::File, "41$", {"load", "get", "next"}, 0, "43$"},
        {"a load that reports a missing file", Build_Path_Layout::No_File, "", {"load"}, 1, "<no file>"},
        {"a get of no number", Build_Path_Layout::File, "x$", {"load", "get"}, 1, "x$"},
        {"a next of a missing file, never a first number", Build_Path_Layout::No_File, "", {"load", "next"}, 1, "<no file>"},
        {"an increase that keeps a file it never read", Build_Path_Layout::File, "x$", {"load", "increase"}, 1, "x$"},
        {"a report and then calls that succeed", Build_Path_Layout::File, "x$", {"load", "unload", "thread"}, 1, "x$"},
    };
    for (const auto& test : cases) {
        Project_Tree tree(test.layout, test.content);
        Host_Run run = run_host(tree.working_directory, test.commands);
        EXPECT_EQ(run.exit_code, test.exit_code) << test.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(build_path_state(tree), test.after) << test.name;
    }
}

// A load that fails shows what the platform's loader said about the file it tried.
TEST(HostProgram, FailedLoadShowsThePlatformsWords) {
    namespace fs = std::filesystem;
    const struct {
        std::string name;
        std::string library;  // the --library path, relative to the tree's root; empty: the host alone
        std::string content;  // written at that path, unless empty
    } cases[] = {
        {"no such file", "no-such-library", ""},
        {"a file that is no library", "not-a-library", "not a library"},
        {"a host with no library beside it", "", ""},
    };
    for (const auto& test : cases) {
        Project_Tree tree(Build_Path_Layout::File, "41$");
        fs::path program = host_program();
        fs::path tried;
        std::vector<std::string> arguments{"load"};
        if (test.library.empty()) {
            fs::create_directory(tree.root / "bin");
            fs::copy_file(program, tree.root / "bin" / program.filename());
            program = tree.root / "bin" / program.filename();
            tried = tree.root / "bin" / library_file_name();
        } else {
            tried = tree.root / test.library;
            if (!test.content.empty()) std::ofstream(tried, std::ios::binary) << test.content;
            arguments = {"--library", tried.string(), "load"};
        }
        Host_Run run = run_program(program, tree.working_directory, arguments);
        EXPECT_EQ(run.exit_code, 1) << test.name;
        EXPECT_EQ(run.out, "") << test.name;
        EXPECT_EQ(normalize_err(run.err), "host: load failed: " + load_error_text(tried) + "\n") << test.name;
        EXPECT_EQ(build_path_state(tree), "41$") << test.name;
    }
}

}  // namespace
}  // namespace tavrel
