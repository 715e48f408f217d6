// Tests of what a host cannot see: the line printer's stream writes, lines from several threads,
// the form of fault reports, the names of the errors that real lines and reports show, and
// output to a stream that is missing, full or whose reader has gone. Writes are seen through
// real pipes; one that keeps each write a message of its own shows that a line or a report is
// one write where that is promised, not only the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

#include "in_process_tree.h"
#include "os/file_access.h"
#include "os/std_stream.h"
#include "store/output.h"
#include "support/std_capture.h"
#include "text/line_form.h"
#include "text/error.h"
#include "text/fault_report.h"

namespace {

using namespace std::string_view_literals;
using tavrel::test::Standard_Stream;

// std_out as the library keeps it, opened anew on whatever standard output is now.
void reopen_std_out() {
    tavrel::close_std_stream();
    tavrel::open_std_stream();
}

// Every stream write that `print` makes, in order. std_out is opened on a message pipe and the
// process's standard output is given back at once: std_out keeps what it took at its opening.
template <typename Print>
std::vector<std::string> std_out_writes(Print print) {
    tavrel::test::Capture_Pipe* pipe = tavrel::test::open_message_pipe();
    if (pipe == nullptr) {
        ADD_FAILURE() << "no message pipe";
        return {};
    }
    bool pointed = tavrel::test::point_std_stream(Standard_Stream::Output, pipe);
    reopen_std_out();
    tavrel::test::restore_std_stream(Standard_Stream::Output);
    EXPECT_TRUE(pointed) << "standard output not redirected";
    print();
    reopen_std_out();  // off the pipe, so that the test's own end is its last writer
    return tavrel::test::close_pipe(pipe);
}

using tavrel::test::std_err_writes;

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
}

// Writes in a failure message: their sizes, and the bytes of short ones.
std::string described(const std::vector<std::string>& writes) {
    std::string text = std::to_string(writes.size()) + " writes:";
    for (const std::string& write : writes) {
        text += " [" + std::to_string(write.size());
        if (write.size() <= 40) {
            text += " \"";
            for (char c : write) text += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\0' ? "\\0" : std::string(1, c);
            text += "\"";
        }
        text += "]";
    }
    return text;
}

std::string repeated(char byte, size_t count) { return std::string(count, byte); }

const std::string A_1000 = repeated('a', 1000);
const std::string A_1023 = repeated('a', 1023);
const std::string A_1024 = repeated('a', 1024);
const std::string A_2000 = repeated('a', 2000);
const std::string A_3000 = repeated('a', 3000);
const std::string B_100 = repeated('b', 100);
const std::string B_2000 = repeated('b', 2000);

// What a reader of the stream a line goes to sees.
enum class Line_Reader {
    Keeping_Pace,       // a message pipe drained at once, which shows each write
    Late,               // a pipe of a page that is full when the line comes, until its reader comes
    Late_Non_Blocking,  // the same, non-blocking: the write is cut short and finds no room for a while
    Leaving,            // a late reader that takes the line's first READER_TAKES bytes and goes
};

constexpr size_t READER_TAKES = 1000;

// Every byte that `print` sends to std_out pointed at a late pipe, or what a leaving reader
// took; the print has returned by then.
template <typename Print>
std::string late_reader_bytes(Print print, Line_Reader reader) {
    tavrel::test::Capture_Pipe* pipe =
        tavrel::test::open_late_pipe(reader == Line_Reader::Late_Non_Blocking, reader == Line_Reader::Leaving ? READER_TAKES : 0);
    if (pipe == nullptr) return "{no such pipe here}";
    bool pointed = tavrel::test::point_std_stream(Standard_Stream::Output, pipe);
    reopen_std_out();
    tavrel::test::restore_std_stream(Standard_Stream::Output);
    EXPECT_TRUE(pointed) << "standard output not redirected";
    print();
    reopen_std_out();
    return joined(tavrel::test::close_pipe(pipe));
}

const std::string A_256K = repeated('a', size_t{256} << 10);

// A reader sees each line whole: its values, texts byte for byte and numbers in their text
// form, one space between them and one line feed at the end. A line of up to LINE_BUFFER_SIZE
// bytes comes in one write, which keeps it whole against other threads' lines; a longer one,
// however its values meet the buffer's end, comes whole in writes none of which is empty. A
// full pipe, blocking or not, holds the line up until its reader makes room, and loses none of
// it; a reader that goes mid-line has seen the line's start, and the print still returns.
TEST(PrintLine, StreamWrites) {
    using tavrel::error_value;
    using tavrel::number_value;
    using tavrel::print_line;
    using tavrel::text_value;
    using enum Line_Reader;
    const struct {
        const char* name;
        Line_Reader reader;
        void (*print)();
        std::string line;
    } cases[] = {
        {"no values", Keeping_Pace, [] { print_line({}); }, "\n"},
        {"two texts", Keeping_Pace, [] { print_line({text_value("a"), text_value("b")}); }, "a b\n"},
        {"empty first text", Keeping_Pace, [] { print_line({text_value(""), text_value("b")}); }, " b\n"},
        {"empty text alone", Keeping_Pace, [] { print_line({text_value("")}); }, "\n"},
        {"line ends, carriage return and zero bytes unchanged", Keeping_Pace,
         [] { print_line({text_value("x\ny\r\n\0z"sv), text_value("\0"sv)}); }, std::string("x\ny\r\n\0z \0\n"sv)},
        {"text ending in a line feed", Keeping_Pace, [] { print_line({text_value("41\n")}); }, "41\n\n"},
        {"number", Keeping_Pace, [] { print_line({number_value(41.0)}); }, "41\n"},
        {"number from a million", Keeping_Pace, [] { print_line({number_value(1e6)}); }, "1e+06\n"},
        {"negative fraction", Keeping_Pace, [] { print_line({number_value(-0.5)}); }, "-0.5\n"},
        {"not a number", Keeping_Pace, [] { print_line({number_value(std::numeric_limits<double>::quiet_NaN())}); },
         "NaN\n"},
        {"working directory and nil", Keeping_Pace,
         [] { print_line({text_value("/tmp/demo/proj/tools/run"), error_value(tavrel::nil)}); },
         "/tmp/demo/proj/tools/run nil\n"},
        {"allocation error", Keeping_Pace,
         [] { print_line({text_value(""), error_value(tavrel::allocator_error(tavrel::Allocator_Error::Out_Of_Memory))}); },
         " Out_Of_Memory\n"},
        {"separators between every kind", Keeping_Pace,
         [] { print_line({number_value(7.0), error_value(tavrel::nil), text_value("t"), number_value(-1.0)}); },
         "7 nil t -1\n"},
        {"1024 bytes with the line feed", Keeping_Pace, [] { print_line({text_value(A_1023)}); }, A_1023 + "\n"},
        {"1024-byte text", Keeping_Pace, [] { print_line({text_value(A_1024)}); }, A_1024 + "\n"},
        {"2000-byte text", Keeping_Pace, [] { print_line({text_value(A_2000)}); }, A_2000 + "\n"},
        {"values past the buffer's end", Keeping_Pace, [] { print_line({text_value(A_1000), text_value(B_100)}); },
         A_1000 + " " + B_100 + "\n"},
        {"separator at the buffer's end", Keeping_Pace, [] { print_line({text_value(A_1023), text_value("b")}); },
         A_1023 + " b\n"},
        {"long text after a short one", Keeping_Pace, [] { print_line({text_value("x"), text_value(B_2000)}); },
         "x " + B_2000 + "\n"},
        {"text of three buffers after a short one", Keeping_Pace, [] { print_line({text_value("x"), text_value(A_3000)}); },
         "x " + A_3000 + "\n"},
        {"number after a full buffer", Keeping_Pace, [] { print_line({text_value(A_1023), number_value(42.0)}); },
         A_1023 + " 42\n"},
        {"a line of many pipes' worth to a full pipe", Late,
         [] { print_line({text_value("x"), text_value(A_256K), number_value(42.0)}); }, "x " + A_256K + " 42\n"},
        {"the same to a full non-blocking pipe", Late_Non_Blocking,
         [] { print_line({text_value("x"), text_value(A_256K), number_value(42.0)}); }, "x " + A_256K + " 42\n"},
        {"a short line to a full non-blocking pipe", Late_Non_Blocking, [] { print_line({text_value(A_1000)}); },
         A_1000 + "\n"},
        {"a reader that goes mid-line", Leaving,
         [] { print_line({text_value("x"), text_value(A_256K), number_value(42.0)}); }, "x " + A_256K + " 42\n"},
    };
    for (const auto& c : cases) {
        if (c.reader == Keeping_Pace) {
            std::vector<std::string> writes = std_out_writes(c.print);
            EXPECT_EQ(joined(writes), c.line) << c.name << ": got " << described(writes);
            if (c.line.size() <= tavrel::LINE_BUFFER_SIZE) {
                EXPECT_EQ(writes.size(), 1u) << c.name << ": a line of the buffer's size or less is one write, got "
                                             << described(writes);
            }
            for (const std::string& write : writes) EXPECT_FALSE(write.empty()) << c.name << ": " << described(writes);
            continue;
        }
        const std::string seen = late_reader_bytes(c.print, c.reader);
        if (seen == "{no such pipe here}") {
            std::cout << c.name << ": passed over, the platform has no such pipe\n";
            continue;
        }
        const std::string want = c.reader == Leaving ? c.line.substr(0, READER_TAKES) : c.line;
        EXPECT_TRUE(seen == want) << c.name << ": the reader saw " << seen.size() << " bytes, not " << want.size()
                                  << ", or others";
    }
    // Nothing of a line cut short reaches the next one.
    std::vector<std::string> writes = std_out_writes([] { print_line({text_value("next")}); });
    EXPECT_EQ(writes, std::vector<std::string>{"next\n"}) << described(writes);
}

// Lines of up to LINE_BUFFER_SIZE bytes are one stream write each, and the stream takes no
// lock: another thread's write never splits the write of a line, so lines from different
// threads never mix, even printed outside the build lock as here. Each thread's lines are made
// of its own byte.
TEST(PrintLine, LinesFromSeveralThreadsStayWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // 2 to 1024 bytes, the line feed included; the first line of thread 0 is the longest.
    auto line_size = [](int thread, int line) {
        return static_cast<size_t>(tavrel::LINE_BUFFER_SIZE - (line * 131 + thread * 977) % 1023);
    };
    std::vector<std::string> writes = std_out_writes([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t, &line_size] {
                for (int i = 0; i < LINES; ++i) {
                    std::string text(line_size(t, i) - 1, static_cast<char>('A' + t));
                    tavrel::print_line({tavrel::text_value(text)});
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    });

    ASSERT_EQ(writes.size(), size_t{THREADS * LINES}) << "one write for every line";
    std::vector<std::vector<size_t>> sizes(THREADS);
    for (size_t w = 0; w < writes.size(); ++w) {
        const std::string& line = writes[w];
        ASSERT_GE(line.size(), 2u) << "write " << w;
        ASSERT_EQ(line.back(), '\n') << "write " << w << " does not end its line";
        int thread = line[0] - 'A';
        ASSERT_TRUE(thread >= 0 && thread < THREADS) << "write " << w << " begins with byte " << int{line[0]};
        ASSERT_EQ(line.find_first_not_of(line[0]), line.size() - 1) << "write " << w << " mixes lines";
        sizes[static_cast<size_t>(thread)].push_back(line.size());
    }
    for (int t = 0; t < THREADS; ++t) {
        std::vector<size_t> want;
        for (int i = 0; i < LINES; ++i) want.push_back(line_size(t, i));
        EXPECT_EQ(sizes[static_cast<size_t>(t)], want) << "thread " << t << "'s lines, in order";
    }
}

// A standard stream that is missing, or whose reader has gone, loses the output and nothing more:
// the call returns, the report still gives its result, nothing reaches the next case.
TEST(StdStreams, MissingOrDeadStreamLosesOutputQuietly) {
    const struct {
        const char* name;
        Standard_Stream stream;
        bool reader_gone;  // false: no stream at all
    } cases[] = {
        {"no standard output", Standard_Stream::Output, false},
        {"standard output's reader gone", Standard_Stream::Output, true},
        {"no standard error", Standard_Stream::Error, false},
        {"standard error's reader gone", Standard_Stream::Error, true},
    };
    for (const auto& c : cases) {
        tavrel::test::Capture_Pipe* pipe = tavrel::test::NO_PIPE;
        if (c.reader_gone) {
            pipe = tavrel::test::open_pipe_without_reader();
            ASSERT_NE(pipe, nullptr) << c.name;
        }
        ASSERT_TRUE(tavrel::test::point_std_stream(c.stream, pipe)) << c.name;
        bool held = true;
        if (c.stream == Standard_Stream::Output) {
            reopen_std_out();
            tavrel::print_line({tavrel::text_value("lost"), tavrel::number_value(1.0)});
            tavrel::print_line({tavrel::text_value(A_3000)});
        } else {
            tavrel::Report_Text report;
            held = tavrel::fail_check(report, "lost", {"src/store/helper.cpp", 24, 5}, "");
            tavrel::send_report(report);
        }
        tavrel::test::restore_std_stream(c.stream);
        reopen_std_out();
        if (pipe != tavrel::test::NO_PIPE) tavrel::test::close_pipe(pipe);
        if (c.stream == Standard_Stream::Error) {
            EXPECT_FALSE(held) << c.name << ": a failed check gives false even when its report is lost";
        }

        // The next line starts afresh.
        std::vector<std::string> writes = std_out_writes([] { tavrel::print_line({tavrel::text_value("next")}); });
        EXPECT_EQ(writes, std::vector<std::string>{"next\n"}) << c.name << ": " << described(writes);
    }
}

// std_out keeps the standard output it was opened on: a host that points its standard output
// elsewhere afterwards (dup2 onto 1, SetStdHandle) does not move the library's lines.
TEST(StdStreams, LaterChangeOfStandardOutputIsNotFollowed) {
    std::vector<std::string> later_writes;
    std::vector<std::string> writes = std_out_writes([&] {
        tavrel::test::Capture_Pipe* later = tavrel::test::open_message_pipe();
        ASSERT_NE(later, nullptr);
        ASSERT_TRUE(tavrel::test::point_std_stream(Standard_Stream::Output, later));
        tavrel::print_line({tavrel::text_value("stays")});
        tavrel::test::restore_std_stream(Standard_Stream::Output);
        later_writes = tavrel::test::close_pipe(later);
    });
    EXPECT_EQ(writes, std::vector<std::string>{"stays\n"}) << described(writes);
    EXPECT_TRUE(later_writes.empty()) << "the new standard output got " << described(later_writes);
}

constexpr tavrel::Source_Code_Location HELPER_29_48{"src/store/helper.cpp", 29, 48};

// Each report is formed whole by its check and leaves in one write.
TEST(FaultReport, Form) {
    using tavrel::check_slice_end;
    using tavrel::fail_check;
    using tavrel::Report_Text;
    const struct {
        const char* name;
        bool (*check)(Report_Text&);
        bool result;
        std::string report;
    } cases[] = {
        {"assertion that holds", [](Report_Text& r) { return TAVREL_CHECK_BECAUSE(r, 1 + 1 == 2, "unused"); }, true,
         ""},
        {"assertion with a message", [](Report_Text& r) { return fail_check(r, "error == nil", HELPER_29_48, ""); },
         false, "src/store/helper.cpp(29:48) runtime assertion: error == nil\n"},
        {"assertion with an empty message", [](Report_Text& r) { return fail_check(r, "", HELPER_29_48, ""); }, false,
         "src/store/helper.cpp(29:48) runtime assertion\n"},
        {"column 0: the line alone",
         [](Report_Text& r) { return fail_check(r, "ok", {"src/store/helper.cpp", 30, 0}, ""); }, false,
         "src/store/helper.cpp(30) runtime assertion: ok\n"},
        {"report of another place", [](Report_Text& r) { return fail_check(r, "message", {"a/b.cpp", 1, 2}, ""); },
         false, "a/b.cpp(1:2) runtime assertion: message\n"},
        // The store cuts a content of at most MAX_CONTENT_BYTES - 1 bytes at its first "$", where
        // there is one (an offset below the length), or at -1.
        {"slice end 0: the \"$\" first", [](Report_Text& r) { return check_slice_end(r, HELPER_29_48, 0, 7, ""); }, true,
         ""},
        {"slice end at the last byte", [](Report_Text& r) { return check_slice_end(r, HELPER_29_48, 6, 7, ""); }, true, ""},
        {"slice end -1", [](Report_Text& r) { return check_slice_end(r, HELPER_29_48, -1, 7, ""); }, false,
         "src/store/helper.cpp(29:48) Invalid slice indices 0:-1 is out of range 0..<7\n"},
        {"slice end -1 on an empty text", [](Report_Text& r) { return check_slice_end(r, HELPER_29_48, -1, 0, ""); },
         false, "src/store/helper.cpp(29:48) Invalid slice indices 0:-1 is out of range 0..<0\n"},
        {"slice end -1 on the longest content a read gives",
         [](Report_Text& r) {
             return check_slice_end(r, HELPER_29_48, -1, static_cast<int64_t>(tavrel::MAX_CONTENT_BYTES) - 1, "");
         },
         false,
         "src/store/helper.cpp(29:48) Invalid slice indices 0:-1 is out of range 0..<" +
             std::to_string(tavrel::MAX_CONTENT_BYTES - 1) + "\n"},
        {"assertion with a detail line",
         [](Report_Text& r) { return fail_check(r, "error == nil", HELPER_29_48, "reading ../x in /tmp: denied"); },
         false, "src/store/helper.cpp(29:48) runtime assertion: error == nil\n  reading ../x in /tmp: denied\n"},
        {"an empty detail adds no line", [](Report_Text& r) { return fail_check(r, "ok", HELPER_29_48, ""); }, false,
         "src/store/helper.cpp(29:48) runtime assertion: ok\n"},
        {"slice with a detail line", [](Report_Text& r) { return check_slice_end(r, HELPER_29_48, -1, 7, "no \"$\""); },
         false, "src/store/helper.cpp(29:48) Invalid slice indices 0:-1 is out of range 0..<7\n  no \"$\"\n"},
        // The whole report must leave in one write of at most PIPE_BUF bytes, the most that a
        // pipe never splits: the detail is cut so that the report still ends its line.
        {"a detail too long for one write is cut",
         [](Report_Text& r) { return fail_check(r, "ok", HELPER_29_48, std::string(5000, 'd')); }, false,
         "src/store/helper.cpp(29:48) runtime assertion: ok\n  " + std::string(4096 - 50 - 2 - 1, 'd') + "\n"},
    };
    for (const auto& c : cases) {
        bool result = !c.result;
        std::vector<std::string> writes = std_err_writes([&] {
            Report_Text report;
            report.length = 0;
            result = c.check(report);
            tavrel::send_report(report);
        });
        EXPECT_EQ(result, c.result) << c.name;
        std::vector<std::string> want;
        if (!c.report.empty()) want.push_back(c.report);
        EXPECT_EQ(writes, want) << c.name << ": a report is one write; got " << described(writes);
    }
}

// A check made in the source reports its own condition's text, or the slice it refused, at a
// path relative to the project root, with its line and a column.
TEST(FaultReport, CheckNamesItsConditionAndPlace) {
    const struct {
        const char* name;
        bool (*check)(tavrel::Report_Text&, int& line);
        std::string tail;
    } cases[] = {
        {"assertion",
         [](tavrel::Report_Text& r, int& line) {
             line = __LINE__ + 1;
             return TAVREL_CHECK_BECAUSE(r, 1 + 1 == 3, "");
         },
         ") runtime assertion: 1 + 1 == 3\n"},
        {"slice",
         [](tavrel::Report_Text& r, int& line) {
             line = __LINE__ + 1;
             return tavrel::check_slice_end(r, TAVREL_HERE, -1, 2, "");
         },
         ") Invalid slice indices 0:-1 is out of range 0..<2\n"},
    };
    for (const auto& c : cases) {
        bool held = true;
        int line = 0;
        std::string report = joined(std_err_writes([&] {
            tavrel::Report_Text formed;
            formed.length = 0;
            held = c.check(formed, line);
            tavrel::send_report(formed);
        }));
        EXPECT_FALSE(held) << c.name;
        const std::string head = "tests/line_form_test.cpp(" + std::to_string(line) + ":";
        ASSERT_GT(report.size(), head.size() + c.tail.size()) << c.name << ": " << report;
        EXPECT_EQ(report.substr(0, head.size()), head) << c.name << ": " << report;
        EXPECT_EQ(report.substr(report.size() - c.tail.size()), c.tail) << c.name << ": " << report;
        std::string column = report.substr(head.size(), report.size() - head.size() - c.tail.size());
        EXPECT_TRUE(column.find_first_not_of("0123456789") == std::string::npos && column[0] != '0')
            << c.name << ": " << report;
    }
}

// Where a lowered data limit makes the process's allocations fail for real: POSIX, outside
// AddressSanitizer, whose allocator ends the process instead of giving null.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_ALLOCATOR_ENDS_PROCESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_ALLOCATOR_ENDS_PROCESS 1
#endif
#endif
#if __has_include(<sys/resource.h>) && !defined(TAVREL_ALLOCATOR_ENDS_PROCESS)
struct Data_Limit {
    rlimit old;
};
// The soft data limit lowered to what the process holds now and `more` bytes; false where it
// cannot be, or where it does not bind (valgrind's allocator takes no notice of it).
bool lower_data_limit(Data_Limit& limit, size_t more) {
    std::ifstream status("/proc/self/status");
    size_t held_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmData:")) held_kb = std::stoul(line.substr(7));
    if (held_kb == 0 || getrlimit(RLIMIT_DATA, &limit.old) != 0) return false;
    rlimit lowered = limit.old;
    lowered.rlim_cur = static_cast<rlim_t>(held_kb * 1024 + more);
    if (lowered.rlim_cur > limit.old.rlim_cur || setrlimit(RLIMIT_DATA, &lowered) != 0) return false;
    void* probe = std::malloc(2 * more);
    if (probe == nullptr) return true;
    std::free(probe);
    setrlimit(RLIMIT_DATA, &limit.old);
    return false;
}
void restore_data_limit(const Data_Limit& limit) { setrlimit(RLIMIT_DATA, &limit.old); }
#else
struct Data_Limit {};
bool lower_data_limit(Data_Limit&, size_t) { return false; }
void restore_data_limit(const Data_Limit&) {}
#endif

// The names that the library's own lines and reports show for the errors that really arise:
// "nil" beside a working directory that was named, the platform's code beside one that cannot
// be, and Out_Of_Memory for a read that found no memory for the file's bytes. A case whose
// fault this platform cannot make is passed over, and says so.
TEST(ErrorNames, ShownByRealLinesAndReports) {
    constexpr size_t BIG_FILE = size_t{48} << 20;  // below the read's cap of 64 MiB
    const std::string missing_code = std::to_string(static_cast<int>(std::errc::no_such_file_or_directory));
    const struct {
        const char* name;
        std::string content;
        bool remove_working_directory;
        bool out_of_memory;
        std::string first_line_tail;  // how the directory line ends
        std::string in_report;        // what the report shows; empty: no report
        bool report_checked;
    } cases[] = {
        {"a directory that was named", "41$", false, false, " nil\n", "", true},
        // Whether the read then finds the file through the removed folder is the system's.
        {"a working directory removed", "41$", true, false, " " + missing_code + "\n", "", false},
        {"no memory for the file's bytes", std::string(BIG_FILE, '7'), false, true, " nil\n",
         ": Out_Of_Memory; the folder ", true},
    };
    for (const auto& c : cases) {
        tavrel::test::In_Process_Tree tree(c.content);
        if (tree.root.empty()) GTEST_SKIP() << "this build's path leads out of any project tree";
        std::vector<std::string> err;
        bool made = true;
        std::vector<std::string> out = std_out_writes([&] {
            err = std_err_writes([&] {
                tree.in_tree([&] {
                    std::error_code removed;
                    if (c.remove_working_directory) {
                        std::filesystem::remove(tree.working_directory, removed);
                        std::error_code named;
                        (void)std::filesystem::current_path(named);
                        made = !removed && named;  // gone, and the platform can no longer name it
                    }
                    Data_Limit old{};
                    if (c.out_of_memory) made = lower_data_limit(old, size_t{16} << 20);
                    if (made) get_build_number();
                    if (c.out_of_memory && made) restore_data_limit(old);
                    return 0;
                });
            });
        });
        if (!made) {
            std::cout << c.name << ": passed over, the fault cannot be made here\n";
            continue;
        }
        ASSERT_FALSE(out.empty()) << c.name << ": no line";
        EXPECT_TRUE(out[0].ends_with(c.first_line_tail)) << c.name << ": the directory line is " << described({out[0]});
        const std::string report = joined(err);
        if (!c.report_checked) continue;
        if (c.in_report.empty()) {
            EXPECT_EQ(report, "") << c.name;
        } else {
            EXPECT_NE(report.find(c.in_report), std::string::npos) << c.name << ": the report is " << report;
        }
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE on POSIX, whose default disposition
// would end the host. The stream keeps it from ending the process and takes back only the signal
// it raised itself: a host's own blocked, pending SIGPIPE is still there, and the signal mask is
// as it was.
TEST(StdStreams, WriteToGonePipeLeavesSigpipeToTheHost) {
    if (!tavrel::test::sigpipe_to_default()) GTEST_SKIP() << "no SIGPIPE on this platform";
    const struct {
        const char* name;
        Standard_Stream stream;
        bool pending_before;
    } cases[] = {
        {"line, nothing pending", Standard_Stream::Output, false},
        {"line, host's SIGPIPE pending", Standard_Stream::Output, true},
        {"report, nothing pending", Standard_Stream::Error, false},
        {"report, host's SIGPIPE pending", Standard_Stream::Error, true},
    };
    for (const auto& c : cases) {
        tavrel::test::Capture_Pipe* pipe = tavrel::test::open_pipe_without_reader();
        ASSERT_NE(pipe, nullptr) << c.name;
        ASSERT_TRUE(tavrel::test::point_std_stream(c.stream, pipe)) << c.name;
        if (c.stream == Standard_Stream::Output) reopen_std_out();
        if (c.pending_before) tavrel::test::hold_pending_sigpipe();
        bool held = true;
        if (c.stream == Standard_Stream::Output) {
            tavrel::print_line({tavrel::text_value("to nobody")});
        } else {
            tavrel::Report_Text report;
            held = tavrel::fail_check(report, "to nobody", HELPER_29_48, "");
            tavrel::send_report(report);
        }
        bool pending = tavrel::test::sigpipe_pending();
        bool blocked = tavrel::test::sigpipe_blocked();
        if (c.pending_before) tavrel::test::release_pending_sigpipe();
        tavrel::test::restore_std_stream(c.stream);
        reopen_std_out();
        tavrel::test::close_pipe(pipe);

        EXPECT_EQ(pending, c.pending_before) << c.name << ": SIGPIPE pending afterwards";
        EXPECT_EQ(blocked, c.pending_before) << c.name << ": SIGPIPE blocked afterwards";
        EXPECT_EQ(held, c.stream == Standard_Stream::Output) << c.name << ": the check's result";
    }
}

}  // namespace
