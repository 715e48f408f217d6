// The library as hosts meet it: tavrel_host loads it in a temporary project tree, and each
// case compares what the host and the library printed and what the build file holds after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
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

using enum Build_Path_Layout;

struct Host_Case {
    std::string name;
    Build_Path_Layout layout;
    std::string content;  // the build file's bytes at the start, for a File layout
    std::vector<std::string> commands;
    std::string out;    // "{wd}" stands for the working-directory line
    std::string err;    // "{at}" stands for a fault report's location
    std::string after;  // build_path_state once the host has ended
};

// A case whose layout this build's path cannot have is passed over, and says so.
bool can_run(const std::string& name, Build_Path_Layout layout) {
    if (can_lay_out(layout)) return true;
    std::cout << "[ passed over ] " << name << ": the build path's folder is the working directory or above it\n";
    return false;
}

void check_host_case(const Host_Case& test, const Output_Watch* watch = nullptr) {
    if (!can_run(test.name, test.layout)) return;
    Project_Tree tree(test.layout, test.content);
    Host_Run run = run_host(tree.working_directory, test.commands, watch);
    EXPECT_EQ(run.exit_code, host_status_for(test.err)) << test.name << "\nstandard error:\n" << run.err;
    EXPECT_EQ(run.out, expanded(test.out, tree.working_directory)) << test.name;
    EXPECT_EQ(normalize_err(run.err), expanded(test.err, tree.working_directory)) << test.name;
    EXPECT_EQ(build_path_state(tree), test.after) << test.name;
}

// For texts of many MiB, which a failure must not print whole: where they first differ.
void expect_same_bytes(const std::string& actual, const std::string& expected, const std::string& what) {
    if (actual == expected) return;
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    ADD_FAILURE() << what << ": " << actual.size() << " bytes where " << expected.size()
                  << " were expected, first different at byte " << at << ":\n"
                  << actual.substr(at, 200) << "\ninstead of\n"
                  << expected.substr(at, 200);
}

std::vector<std::string> repeated_commands(const std::vector<std::string>& commands, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), commands.begin(), commands.end());
    return all;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The six lines of `count` loads in a row, the first finding `first$` in the file; for
// numbers that the console shows as plain digits.
std::string lines_of_loads(int first, int count) {
    std::string lines;
    for (int number = first; number < first + count; ++number) {
        std::string before = std::to_string(number);
        std::string after = std::to_string(number + 1);
        lines += "{wd}\n" + before + "$\n" + before + "\n{wd}\n" + after + "$\n" + after + "\n";
    }
    return lines;
}

TEST(Load, ShowsTheNumberAndRaisesItByOne) {
    const Host_Case cases[] = {
        {"plain number", File, "41$", {"load"}, "{wd}\n41$\n41\n{wd}\n42$\n42\n", "host: loaded\n", "42$"},
        {"zero", File, "0$", {"load"}, "{wd}\n0$\n0\n{wd}\n1$\n1\n", "host: loaded\n", "1$"},
        {"tail with line ends and more dollars", File, "41$\r\njunk$\n", {"load"},
         "{wd}\n41$\r\njunk$\n\n41\n{wd}\n42$\n42\n", "host: loaded\n", "42$"},
        {"tail of bytes that are not UTF-8", File, "41$\xff\xfe\x80", {"load"},
         "{wd}\n41$\xff\xfe\x80\n41\n{wd}\n42$\n42\n", "host: loaded\n", "42$"},
        {"negative", File, "-7$", {"load"}, "{wd}\n-7$\n-7\n{wd}\n-6$\n-6\n", "host: loaded\n", "-6$"},
        {"minus one up to zero", File, "-1$", {"load"}, "{wd}\n-1$\n-1\n{wd}\n0$\n0\n", "host: loaded\n", "0$"},
        {"leading zeros", File, "007$", {"load"}, "{wd}\n007$\n7\n{wd}\n8$\n8\n", "host: loaded\n", "8$"},
        {"digit separators", File, "1_000$", {"load"}, "{wd}\n1_000$\n1000\n{wd}\n1001$\n1001\n", "host: loaded\n",
         "1001$"},
        {"last number below a million", File, "999998$", {"load"},
         "{wd}\n999998$\n999998\n{wd}\n999999$\n999999\n", "host: loaded\n", "999999$"},
        {"past 999999 across two loads", File, "999999$", {"load", "load"},
         "{wd}\n999999$\n999999\n{wd}\n1000000$\n1e+06\n"
         "{wd}\n1000000$\n1e+06\n{wd}\n1000001$\n1.000001e+06\n",
         "host: loaded\nhost: loaded\n", "1000001$"},
        {"eleven digits", File, "12345678901$", {"load"},
         "{wd}\n12345678901$\n1.2345678901e+10\n{wd}\n12345678902$\n1.2345678902e+10\n", "host: loaded\n",
         "12345678902$"},
        // Every integer up to 2^53 in magnitude reads and writes exactly.
        {"up to 2^53", File, "9007199254740991$", {"load"},
         "{wd}\n9007199254740991$\n9.007199254740991e+15\n{wd}\n9007199254740992$\n9.007199254740992e+15\n",
         "host: loaded\n", "9007199254740992$"},
        {"up from -2^53", File, "-9007199254740992$", {"load"},
         "{wd}\n-9007199254740992$\n-9.007199254740992e+15\n{wd}\n-9007199254740991$\n-9.007199254740991e+15\n",
         "host: loaded\n", "-9007199254740991$"},
    };
    for (const Host_Case& test : cases) check_host_case(test);
}

// A failed check writes its report and ends the call; the host goes on, a later get gives
// NaN, and build_number keeps what it held.
TEST(Load, FailedCheckEndsTheCallNotTheHost) {
    const Host_Case cases[] = {
        {"no dollar", File, "41\n", {"load", "get"}, "{wd}\n41\n\n{wd}\n41\n\n",
         no_dollar(3) + "host: loaded\n" + no_dollar(3) + "host: get nan\n", "41\n"},
        {"line end before the dollar", File, "41\n$", {"load", "get"}, "{wd}\n41\n$\n{wd}\n41\n$\n",
         PARSE_FAILED + "host: loaded\n" + PARSE_FAILED + "host: get nan\n", "41\n$"},
        {"empty file", File, "", {"load", "get"}, "{wd}\n\n{wd}\n\n",
         no_dollar(0) + "host: loaded\n" + no_dollar(0) + "host: get nan\n", ""},
        {"dollar alone", File, "$", {"load", "get"}, "{wd}\n$\n{wd}\n$\n",
         PARSE_FAILED + "host: loaded\n" + PARSE_FAILED + "host: get nan\n", "$"},
        {"digits after the dollar only", File, "$41", {"load"}, "{wd}\n$41\n", PARSE_FAILED + "host: loaded\n",
         "$41"},
        {"UTF-8 byte-order mark", File, "\xEF\xBB\xBF" "41$", {"load", "get"},
         "{wd}\n\xEF\xBB\xBF" "41$\n{wd}\n\xEF\xBB\xBF" "41$\n",
         PARSE_FAILED + "host: loaded\n" + PARSE_FAILED + "host: get nan\n", "\xEF\xBB\xBF" "41$"},
        {"exponent form", File, "1e+06$", {"load"}, "{wd}\n1e+06$\n", PARSE_FAILED + "host: loaded\n", "1e+06$"},
        // A double cannot count on from 2^53: the raise is refused, and build_number keeps it.
        {"2^53 is not raised", File, "9007199254740992$", {"load", "increase", "get"},
         "{wd}\n9007199254740992$\n9.007199254740992e+15\n{wd}\n9007199254740992$\n",
         RAISE_REFUSED + "host: loaded\n" + RAISE_REFUSED + "host: increased\nhost: get 9.007199254740992e+15\n",
         "9007199254740992$"},
        // Beyond 2^53 a number would change on the way into a double: it is no number here.
        {"2^53 + 1", File, "9007199254740993$", {"load"}, "{wd}\n9007199254740993$\n",
         PARSE_FAILED + "host: loaded\n", "9007199254740993$"},
        {"-2^53 - 1", File, "-9007199254740993$", {"load"}, "{wd}\n-9007199254740993$\n",
         PARSE_FAILED + "host: loaded\n", "-9007199254740993$"},
        {"largest 64-bit integer", File, "9223372036854775807$", {"load"}, "{wd}\n9223372036854775807$\n",
         PARSE_FAILED + "host: loaded\n", "9223372036854775807$"},
        {"past the 64-bit range, where wrapping would give 1", File, "18446744073709551617$", {"load"},
         "{wd}\n18446744073709551617$\n", PARSE_FAILED + "host: loaded\n", "18446744073709551617$"},
        {"missing file", No_File, "", {"load", "get"}, "{wd}\n{wd}\n",
         read_failed("file missing") + "host: loaded\n" + read_failed("file missing") + "host: get nan\n",
         "<no file>"},
        {"missing file, then increase creates it", No_File, "", {"load", "increase", "get"}, "{wd}\n{wd}\n1$\n",
         read_failed("file missing") + "host: loaded\nhost: increased\nhost: get 1\n", "1$"},
        // The folder's part names what stands there, not only that something does.
        {"datafiles is a file", Folder_Is_File, "", {"load", "increase"}, "{wd}\n",
         read_failed("path through a file", ": {error:file as folder}") + "host: loaded\n" +
             write_failed("path through a file", ": {error:file as folder}") + "host: increased\n",
         "<datafiles is a file>"},
        {"missing datafiles folder", No_Folder, "", {"load", "get"}, "{wd}\n{wd}\n",
         read_failed("path missing", FOLDER_MISSING) + "host: loaded\n" +
             read_failed("path missing", FOLDER_MISSING) + "host: get nan\n",
         "<no datafiles folder>"},
        {"missing datafiles folder, then increase", No_Folder, "", {"load", "increase"}, "{wd}\n",
         read_failed("path missing", FOLDER_MISSING) + "host: loaded\n" +
             write_failed("path missing", FOLDER_MISSING) + "host: increased\n",
         "<no datafiles folder>"},
        {"folder at the file's path", Folder, "", {"load", "get"}, "{wd}\n{wd}\n",
         read_failed("read of a folder") + "host: loaded\n" + read_failed("read of a folder") + "host: get nan\n",
         "<folder>"},
        {"folder at the file's path, then increase", Folder, "", {"load", "increase"}, "{wd}\n",
         read_failed("read of a folder") + "host: loaded\n" + write_failed("write over a folder") +
             "host: increased\n",
         "<folder>"},
    };
    for (const Host_Case& test : cases) check_host_case(test);
}

// An increase writes over the file only once this process has learned the number there, from
// a read or a write that succeeded: after a load that was refused its turn, or a read that
// failed, it keeps the file and says so. Where no file stands it creates the first, and after
// a read it goes on from the number read.
TEST(Increase, NeverWritesOverANumberItDidNotLearn) {
    const struct {
        Host_Case host;
        int hold_ms;  // another host holds the build file's lock this long from the start
    } cases[] = {
        {{"a load refused its turn, then increase", File, "5000$", {"load", "increase"}, "",
          lock_waited(build_facts::LOAD_LOCK_BOUND_MS, "{path}") + "host: loaded\n" +
              number_kept("reads as 5000", NONE_SINCE_LOAD) + "host: increased\n",
          "5000$"},
         3000},
        {{"42 and a line end, then increase", File, "42\n", {"load", "increase"}, "{wd}\n42\n\n",
          no_dollar(3) + "host: loaded\n" + number_kept("reads as no number", LAST_READ_FAILED) + "host: increased\n",
          "42\n"},
         0},
        {{"a get that fails after a load that failed, then increase", File, "x$", {"load", "get", "increase"},
          "{wd}\nx$\n{wd}\nx$\n",
          PARSE_FAILED + "host: loaded\n" + PARSE_FAILED + "host: get nan\n" +
              number_kept("reads as no number", LAST_READ_FAILED) + "host: increased\n",
          "x$"},
         0},
        // next learns the number itself, in its own turn, where an increase would refuse.
        {{"a load refused its turn, then next", File, "5000$", {"load", "next"}, "{wd}\n5000$\n",
          lock_waited(build_facts::LOAD_LOCK_BOUND_MS, "{path}") + "host: loaded\nhost: next 5001\n", "5001$"},
         3000},
        {{"a missing file, then increase creates the first", No_File, "", {"load", "increase"}, "{wd}\n",
          read_failed("file missing") + "host: loaded\nhost: increased\n", "1$"},
         0},
        {{"a read, then increase", File, "41$", {"load", "increase", "increase"}, "{wd}\n41$\n41\n{wd}\n42$\n42\n",
          "host: loaded\nhost: increased\nhost: increased\n", "44$"},
         0},
    };
    for (const auto& test : cases) {
        if (test.hold_ms == 0) {
            check_host_case(test.host);
            continue;
        }
        Project_Tree tree(test.host.layout, test.host.content);
        int64_t held = hold_build_file_lock(tree);
        ASSERT_GE(held, 0) << test.host.name << ": the build file's lock could not be held";
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(test.hold_ms));
            release_build_file_lock(held);
        });
        Host_Run run = run_host(tree.working_directory, test.host.commands);
        holder.join();
        EXPECT_EQ(run.exit_code, host_status_for(test.host.err)) << test.host.name << "\nstandard error:\n" << run.err;
        EXPECT_EQ(run.out, expanded(test.host.out, tree.working_directory)) << test.host.name;
        EXPECT_EQ(normalize_err(run.err), expanded(test.host.err, tree.working_directory)) << test.host.name;
        EXPECT_EQ(build_path_state(tree), test.host.after) << test.host.name;
    }
}

// What the host keeps of its own through the library's calls, whatever they meet: its errno
// and last error, and a standard-output descriptor or handle that it closed and reused for a
// log, which never receives the library's lines (they go on to the standard output of the
// load).
TEST(Host, KeepsItsOwnState) {
    const std::string KEPT = "errno kept, last error kept";
    const struct {
        std::string name;
        Build_Path_Layout layout;
        std::string content;
        std::vector<std::string> commands;
        std::string host_line;  // a line that standard error must hold
        std::string out;        // empty: not compared
        std::string after;
    } cases[] = {
        {"calls that succeed", File, "41$", {"load", "kept-errors"},
         "host: kept-errors: get 42: " + KEPT + "; increase: " + KEPT + "; next 44: " + KEPT, "", "44$"},
        {"a get that fails and an increase that creates the file", No_File, "", {"load", "kept-errors"},
         "host: kept-errors: get nan: " + KEPT + "; increase: " + KEPT + "; next 2: " + KEPT, "", "2$"},
        {"a get that fails and an increase that keeps the file", File, "x$", {"load", "kept-errors"},
         "host: kept-errors: get nan: " + KEPT + "; increase: " + KEPT + "; next nan: " + KEPT, "", "x$"},
        {"a read and a write that fail", Folder, "", {"load", "kept-errors"},
         "host: kept-errors: get nan: " + KEPT + "; increase: " + KEPT + "; next nan: " + KEPT, "", "<folder>"},
        {"standard output closed and reused for a log", File, "41$", {"load", "stdout-to-log", "get"}, "host: get 42",
         "{wd}\n41$\n41\n{wd}\n42$\n42\n{wd}\n42$\n", "42$"},
    };
    for (const auto& test : cases) {
        Project_Tree tree(test.layout, test.content);
        Host_Run run = run_host(tree.working_directory, test.commands);
        EXPECT_EQ(run.exit_code, host_status_for(normalize_err(run.err))) << test.name << "\nstandard error:\n" << run.err;
        std::vector<std::string> err = lines_of(normalize_err(run.err));
        EXPECT_NE(std::find(err.begin(), err.end(), test.host_line), err.end())
            << test.name << ": no line \"" << test.host_line << "\" in\n" << run.err;
        if (!test.out.empty()) {
            EXPECT_EQ(run.out, expanded(test.out, tree.working_directory)) << test.name;
        }
        std::ifstream log(tree.working_directory / "host-log.txt", std::ios::binary);
        std::string logged{std::istreambuf_iterator<char>(log), {}};
        EXPECT_EQ(logged, "") << test.name << ": the host's log";
        EXPECT_EQ(build_path_state(tree), test.after) << test.name;
    }
}

// A build path that is no small plain file must neither stall the host nor take its memory:
// the read stops at 64 MiB, whether the file tells its size or, like a device, tells none and
// never ends. The host shows how far its peak memory grew, which must stay under the case's
// bound: a few times the 64 MiB that the read may take, since a growing buffer is copied and
// AddressSanitizer and valgrind keep freed blocks for a while.
TEST(Load, BuildPathThatIsNoSmallFile) {
    constexpr int64_t MIB = 1 << 20;
    constexpr int64_t CAP = 64 * MIB;
    const struct {
        std::string name;
        Build_Path_Layout layout;
        int64_t size;  // for a File: "41$" and then "x" up to this many bytes
        std::string out;
        std::string err;
        std::string after;  // "<as it was>": the file's bytes are unchanged
        int64_t most_growth_kib;
    } cases[] = {
        {"a file one byte under 64 MiB is read", File, CAP - 1, "{wd}\n{content}\n41\n{wd}\n42$\n42\n",
         "host: loaded\n", "42$", 4 * CAP / 1024},
        {"a file of 64 MiB is refused unread", File, CAP, "{wd}\n", read_failed("too large") + "host: loaded\n",
         "<as it was>", 16 * 1024},
        {"a link to /dev/zero is read up to 64 MiB only", Zero_Device, 0, "{wd}\n",
         read_failed("too large") + "host: loaded\n", "<link to /dev/zero>", 4 * CAP / 1024},
    };
    static const std::regex growth("host: peak memory grew by (-?[0-9]+) KiB\n");
    for (const auto& test : cases) {
        std::string content = test.size > 0 ? "41$" + std::string(static_cast<size_t>(test.size - 3), 'x') : "";
        Project_Tree tree(test.layout, content);
        Host_Run run = run_host(tree.working_directory, {"load", "peak-memory"});
        EXPECT_EQ(run.exit_code, host_status_for(test.err)) << test.name << "\nstandard error:\n" << run.err;
        expect_same_bytes(run.out,
                          expanded(test.out, tree.working_directory, {{"content", content}}),
                          test.name + ", standard output");

        std::string err = normalize_err(run.err);
        std::smatch shown;
        ASSERT_TRUE(std::regex_search(err, shown, growth)) << test.name << ": no memory line in\n" << err;
        EXPECT_LE(std::stoll(shown[1].str()), test.most_growth_kib) << test.name << ": the host's peak memory grew";
        err.erase(static_cast<size_t>(shown.position(0)), static_cast<size_t>(shown.length(0)));
        EXPECT_EQ(err, expanded(test.err, tree.working_directory)) << test.name;

        if (test.after == "<as it was>")
            expect_same_bytes(build_path_state(tree), content, test.name + ", the file afterwards");
        else
            EXPECT_EQ(build_path_state(tree), test.after) << test.name;
    }
}

TEST(Host, CallsAndEventsAfterTheLoad) {
    const Host_Case cases[] = {
        {"get reads the file, increase works from the cached number", File, "41$",
         {"load", "get", "increase", "increase", "get"}, "{wd}\n41$\n41\n{wd}\n42$\n42\n{wd}\n42$\n{wd}\n44$\n",
         "host: loaded\nhost: get 42\nhost: increased\nhost: increased\nhost: get 44\n", "44$"},
        {"next reads and raises in one call and remembers the number", File, "41$",
         {"load", "next", "next", "increase", "get"}, "{wd}\n41$\n41\n{wd}\n42$\n42\n{wd}\n42$\n{wd}\n43$\n{wd}\n45$\n",
         "host: loaded\nhost: next 43\nhost: next 44\nhost: increased\nhost: get 45\n", "45$"},
        {"next of a missing file gives NaN and makes no first number", No_File, "", {"load", "next"}, "{wd}\n{wd}\n",
         read_failed("file missing") + "host: loaded\n" + read_failed("file missing") + "host: next nan\n", "<no file>"},
        {"next of no number gives NaN and keeps the file", File, "x$", {"load", "next"}, "{wd}\nx$\n{wd}\nx$\n",
         PARSE_FAILED + "host: loaded\n" + PARSE_FAILED + "host: next nan\n", "x$"},
        {"next from 2^53 gives NaN and keeps the file", File, "9007199254740992$", {"load", "next"},
         "{wd}\n9007199254740992$\n9.007199254740992e+15\n{wd}\n9007199254740992$\n",
         RAISE_REFUSED + "host: loaded\n" + RAISE_REFUSED + "host: next nan\n", "9007199254740992$"},
        {"next with no folder", No_Folder, "", {"load", "next"}, "{wd}\n{wd}\n",
         read_failed("path missing", FOLDER_MISSING) + "host: loaded\n" + read_failed("path missing", FOLDER_MISSING) +
             "host: next nan\n",
         "<no datafiles folder>"},
        {"two loads", File, "41$", {"load", "unload", "load"}, lines_of_loads(41, 2),
         "host: loaded\nhost: unloaded\nhost: loaded\n", "43$"},
        {"a thread that starts and ends", File, "41$", {"load", "thread"}, "{wd}\n41$\n41\n{wd}\n42$\n42\n",
         "host: loaded\nhost: thread ended\n", "42$"},
        {"standard output closed before the load", File, "41$", {"close-stdout", "load", "get"}, "",
         "host: stdout closed\nhost: loaded\nhost: get 42\n", "42$"},
        {"standard output closed, failed check still reported", File, "41", {"close-stdout", "load"}, "",
         "host: stdout closed\n" + no_dollar(2) + "host: loaded\n", "41"},
        // Each load starts from fresh state, which only a real unload gives.
        {"300 loads and unloads", File, "41$", repeated_commands({"load", "unload"}, 300), lines_of_loads(41, 300),
         repeated("host: loaded\nhost: unloaded\n", 300), "341$"},
    };
    for (const Host_Case& test : cases) check_host_case(test);
}

// Another program rewrites the file after a load, while the host is still printing what the
// load read: the next increase goes on from the number the load left, it does not read the
// file again.
TEST(Host, IncreaseWritesTheCachedNumberNotTheFilesNew) {
    std::string tail(1 << 20, 'x');  // more than any pipe holds, so the host waits in the print
    Host_Case test{"another writer after the read", File, "41$" + tail, {"load", "increase"},
                   "{wd}\n41$" + tail + "\n41\n{wd}\n42$\n42\n", "host: loaded\nhost: increased\n", "43$"};
    Project_Tree tree(test.layout, test.content);
    std::string marker = working_directory_text(tree.working_directory) + " nil\n41$";
    bool rewritten = false;
    Output_Watch watch{marker, [&] {
                           write_build_file(tree, "100$");
                           rewritten = true;
                       }};
    Host_Run run = run_host(tree.working_directory, test.commands, &watch);
    EXPECT_TRUE(rewritten) << test.name << ": the content line never showed";
    EXPECT_EQ(run.exit_code, 0) << test.name << "\nstandard error:\n" << run.err;
    EXPECT_TRUE(run.out == expanded(test.out, tree.working_directory))
        << test.name << ": standard output differs; its last 200 bytes:\n"
        << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    EXPECT_EQ(normalize_err(run.err), test.err) << test.name;
    EXPECT_EQ(build_path_state(tree), test.after) << test.name;
}

}  // namespace
}  // namespace tavrel
