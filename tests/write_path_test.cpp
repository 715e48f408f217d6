// Every step of a write failing, part-way where it writes, as no real file system fails on
// demand: an increase through the store in this process, over a real build file in a temporary
// project tree, with the file calls' double (support/planned_file_calls.h) failing the calls
// that a case plans. What the file holds afterwards and what the report says are the cases'.
// The kernel's own faults (a file-size limit, strace, FUSE) are the scripts' in faults/.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "in_process_tree.h"
#include "store/helper.h"
#include "support/expected_reports.h"
#include "support/host_run.h"
#include "support/planned_file_calls.h"
#include "support/std_capture.h"

namespace {

using tavrel::test::File_Call;
using tavrel::test::Planned_Error;

// Every piece that `report` writes to standard error, joined. Reports look the stream up for
// each piece, so pointing the process's standard error at the pipe is enough.
template <typename Report>
std::string std_err_of(Report report) {
    using tavrel::test::Standard_Stream;
    tavrel::test::Capture_Pipe* pipe = tavrel::test::open_message_pipe();
    if (pipe == nullptr) {
        ADD_FAILURE() << "no message pipe";
        return {};
    }
    bool pointed = tavrel::test::point_std_stream(Standard_Stream::Error, pipe);
    report();
    tavrel::test::restore_std_stream(Standard_Stream::Error);
    EXPECT_TRUE(pointed) << "standard error not redirected";
    std::string all;
    for (const std::string& piece : tavrel::test::close_pipe(pipe)) all += piece;
    return all;
}

// A planned fault as a case spells it: the call, which one of its kind (counted from the fault
// before), the error, and how many bytes a write lands before it fails.
struct Fault {
    File_Call call;
    int nth;
    Planned_Error error;
    size_t bytes_taken = 0;
    bool lasting = false;
};

std::vector<tavrel::test::Planned_Fault> planned(const std::vector<Fault>& faults) {
    std::vector<tavrel::test::Planned_Fault> plan;
    for (const Fault& fault : faults)
        plan.push_back({fault.call, fault.nth, tavrel::test::planned_error(fault.error), fault.bytes_taken, fault.lasting});
    return plan;
}

// How the detail line spells the errors: "{io}" and "{no room}".
std::string placeholder(Planned_Error error) { return error == Planned_Error::Io ? "{io}" : "{no room}"; }

// The write's report: its check, the step it names ("writing", "cutting" and so on), the first
// planned error, and then `left`, what the detail says after the folder's part.
std::string expected_report(const std::string& doing, Planned_Error error, const std::string& left,
                            const std::filesystem::path& directory) {
    const std::string planned_name = "planned";
    std::string report = tavrel::write_failed(planned_name, tavrel::FOLDER_EXISTS, left);
    const std::string writing = "\n  writing ";
    report.replace(report.find(writing), writing.size(), "\n  " + doing + " ");
    const std::string error_place = "{error:" + planned_name + "}";
    report.replace(report.find(error_place), error_place.size(), placeholder(error));
    const std::string io = tavrel::test::planned_error_text(Planned_Error::Io);
    const std::string no_room = tavrel::test::planned_error_text(Planned_Error::No_Room);
    return tavrel::expanded(report, directory, {{"io", io}, {"no room", no_room}});
}

std::string shown(const std::string& bytes) { return "\"" + bytes + "\""; }

TEST(WritePath, EveryStepFailing) {
    using enum File_Call;
    constexpr Planned_Error IO = Planned_Error::Io;
    constexpr Planned_Error NO_ROOM = Planned_Error::No_Room;
    const struct {
        const char* name;
        std::string before;         // the file's text, which a get reads before the increase
        std::vector<Fault> faults;  // in the order they are made
        std::string after;          // the file's bytes after the increase
        std::string left;           // the report's detail after the folder's part
        std::string doing = "writing";
        bool fifo = false;  // a FIFO at the path, which the write opens and closes; `after` is what its reader got
    } cases[] = {
        {"a write that lands nothing", "41$", {{Write_Part, 1, NO_ROOM}}, "41$", tavrel::NOTHING_WRITTEN},
        {"a write that lands its first byte within the old length", "19$", {{Write_Part, 1, IO, 1}}, "19$",
         "; 20$ landed in part, and the old bytes were written back over it; the file reads as 19"},
        {"a write that lands two bytes of five within the old length", "1299$", {{Write_Part, 1, NO_ROOM, 2}}, "1299$",
         "; 1300$ landed in part, and the old bytes were written back over it; the file reads as 1299"},
        {"a write that lands every byte and still fails", "41$", {{Write_Part, 1, IO, 3}}, "42$",
         "; 42$ was written whole, though the system said it failed; the file reads as 42"},
        {"a longer text: its \"$\" past the old end lands nothing", "99$", {{Write_Part, 1, NO_ROOM}}, "99$",
         tavrel::NOTHING_WRITTEN},
        {"a longer text: its \"$\" lands, its digits do not", "99$", {{Write_Part, 2, IO}}, "99$",
         "; 100$ landed in part, and the old bytes were written back over it; the file reads as 99"},
        {"a longer text: its \"$\" and one digit land", "99$", {{Write_Part, 2, IO, 1}}, "99$",
         "; 100$ landed in part, and the old bytes were written back over it; the file reads as 99"},
        // With the read-back failed, nothing is put back or cut: the file reads as 29, a number it
        // never held, which the next get hands out.
        {"a part write whose read-back fails", "19$", {{Write_Part, 1, IO, 1}, {Read_Part, 1, NO_ROOM}}, "29$",
         "; the file could not be read back to see what the write left; the file reads as 29"},
        {"a part write whose read-back and every later read fail", "19$",
         {{Write_Part, 1, IO, 1}, {Read_Part, 1, NO_ROOM, 0, true}}, "29$",
         "; the file could not be read back to see what the write left; reading the file back failed: {no room}"},
        {"a part write whose put-back fails", "19$", {{Write_Part, 1, IO, 1}, {Write_Part, 1, NO_ROOM}}, "29",
         "; 20$ landed in part, and the old bytes could not be written back over it, so the file was cut before "
         "its \"$\" rather than left to read as a number it never held; the file reads as no number"},
        {"a part write whose put-back and the cut before its \"$\" fail", "19$",
         {{Write_Part, 1, IO, 1}, {Write_Part, 1, NO_ROOM}, {Shorten_File, 1, IO}}, "29$",
         "; 20$ landed in part, and the old bytes could not be written back over it; the file reads as 29"},
        {"a part write of a longer text whose put-back cannot cut the old length back", "9$",
         {{Write_Part, 2, IO, 1}, {Shorten_File, 1, NO_ROOM}}, "9$$",
         "; 10$ landed in part, and the old bytes could not be written back over it; the file reads as 9"},
        {"a cut of a shorter text that fails", "-100$", {{Cut_File, 1, NO_ROOM}}, "-99$$",
         "; -99$ was written, but an old tail may follow it; the file reads as -99", "cutting"},
        {"a sync that fails", "41$", {{Sync_File, 1, IO}}, "42$",
         "; 42$ was written but may not have reached the disk; the file reads as 42", "syncing"},
        {"an open of a FIFO that fails", "", {{Open_For_Writing, 1, IO}}, "", "", "writing", true},
        {"a FIFO's write that lands nothing", "", {{Write_Part, 1, NO_ROOM}}, "",
         tavrel::NOTHING_WRITTEN, "writing", true},
        // The report's read-back reads the FIFO at its path and takes the 42$ that its reader
        // was written.
        {"a close of a FIFO that fails", "", {{Close_File, 1, IO}}, "",
         "; the file could not be read back to see what the write left; the file reads as 42", "closing", true},
    };
    for (const auto& c : cases) {
        tavrel::test::In_Process_Tree tree(c.before);
        if (tree.root.empty()) GTEST_SKIP() << "this build's path leads out of any project tree";
        int64_t reader = -1;
        if (c.fifo && !tavrel::test::fifo_with_reader(tree.build_file, reader)) {
            std::cout << c.name << ": passed over, no FIFO here\n";
            continue;
        }
        double read = 0.0;
        size_t unmade = 0;
        std::string err = std_err_of([&] {
            tree.in_tree([&] {
                // A FIFO holds no number to learn: the increase writes over it from what it remembers.
                if (c.fifo)
                    tavrel::build_number = 41.0;
                else
                    read = tavrel::read_in_turn(false, tavrel::Lines::Quiet);
                tavrel::test::plan_faults(planned(c.faults));
                increase_build_number();
                unmade = tavrel::test::end_plan();
                return 0;
            });
        });
        const std::string calls = "; the calls: " + tavrel::test::calls_made();
        std::string after = c.fifo ? tavrel::test::close_fifo_reader(reader) : tree.content();
        if (!c.fifo) {
            EXPECT_EQ(std::to_string(static_cast<int64_t>(read)) + "$", c.before) << c.name << ": the get";
        }
        EXPECT_EQ(unmade, 0u) << c.name << ": planned faults never made" << calls;
        EXPECT_EQ(shown(after), shown(c.after)) << c.name << calls;
        EXPECT_EQ(tavrel::normalize_err(err), expected_report(c.doing, c.faults[0].error, c.left, tree.working_directory))
            << c.name << calls;
    }
}

}  // namespace
