// The README's report table stays true: each row's report line, with the place in the source
// that it names, is what the library prints in that failure, and no other place in the README
// names a source position without this test checking it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/build_facts.h"
#include "support/host_run.h"
#include "support/project_tree.h"

namespace tavrel {
namespace {

std::vector<std::string> readme_lines() {
    std::ifstream file(build_facts::README, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The reporting source's file name, as the table writes it, and the whole path, as a report
// line begins.
std::string file_name_of_source() {
    std::string source = build_facts::REPORTING_SOURCE;
    return source.substr(source.rfind('/') + 1);
}

// The report line a failure made: the first in `err` whose check, after the location, is
// `check`; empty when there is none.
std::string report_line(const std::string& err, const std::string& check) {
    for (const std::string& line : lines_of(err)) {
        size_t close = line.find(") ");
        if (line.starts_with(build_facts::REPORTING_SOURCE) && close != std::string::npos &&
            line.substr(close + 2) == check)
            return line;
    }
    return {};
}

struct Failure_Case {
    std::string check;  // the report line after its location, as the table writes it
    std::string printed;  // the check as the library prints it, where the table writes a name for a number
    Build_Path_Layout layout;
    std::string content;
    std::vector<std::string> commands;
    bool file_lock_held;  // another host holds the build file's lock meanwhile
};

const std::vector<Failure_Case>& failure_cases() {
    using enum Build_Path_Layout;
    static const std::vector<Failure_Case> cases = {
        {"runtime assertion: error == nil", "", No_File, "", {"load"}, false},
        {"Invalid slice indices 0:-1 is out of range 0..<N", "Invalid slice indices 0:-1 is out of range 0..<2", File,
         "41", {"load"}, false},
        {"runtime assertion: ok", "", File, "x$", {"load"}, false},
        {"runtime assertion: build_number < LARGEST_EXACT_INTEGER", "", File, "9007199254740992$", {"load"}, false},
        {"runtime assertion: number_learned || !file_exists()", "", File, "41", {"load", "increase"}, false},
        {"runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil", "", Folder, "", {"load", "increase"},
         false},
        {"runtime assertion: lock.taken", "", File, "41$", {"load"}, true},
    };
    return cases;
}

// What the library prints for the case: its whole report line, or a line saying what it did.
std::string printed_report_line(const Failure_Case& test) {
    Project_Tree tree(test.layout, test.content);
    int64_t held = test.file_lock_held ? hold_build_file_lock(tree) : -1;
    if (test.file_lock_held && held < 0) return "<the build file's lock could not be held>";
    Host_Run run = run_host(tree.working_directory, test.commands);
    release_build_file_lock(held);
    std::string line = report_line(run.err, test.printed.empty() ? test.check : test.printed);
    return line.empty() ? "<no such report in>\n" + run.err : line;
}

// A table cell's text as it reads: a "|" within it is written "\|".
std::string unescaped_cell(std::string cell) {
    for (size_t at = cell.find("\\|"); at != std::string::npos; at = cell.find("\\|", at)) cell.erase(at, 1);
    return cell;
}

// A table row's first cell: "| `helper.cpp(L:C) CHECK` | ...".
TEST(Readme, ReportTableShowsWhatTheLibraryPrints) {
    const std::string row_start = "| `" + file_name_of_source() + "(";
    std::vector<std::string> rows;
    for (const std::string& line : readme_lines())
        if (line.starts_with(row_start)) rows.push_back(unescaped_cell(line.substr(3, line.find('`', 3) - 3)));
    ASSERT_FALSE(rows.empty()) << "no report table in " << build_facts::README;
    for (const Failure_Case& test : failure_cases()) {
        std::string row;
        for (const std::string& cell : rows)
            if (cell.ends_with(") " + test.check)) row = cell;
        if (row.empty()) {
            ADD_FAILURE() << test.check << ": no row of the table shows this report";
            continue;
        }
        std::string printed = printed_report_line(test);
        if (!test.printed.empty() && printed.ends_with(test.printed))
            printed.replace(printed.size() - test.printed.size(), std::string::npos, test.check);
        const std::string source_folder = std::string(build_facts::REPORTING_SOURCE).substr(
            0, std::string(build_facts::REPORTING_SOURCE).size() - file_name_of_source().size());
        EXPECT_EQ(source_folder + row, printed) << test.check << ": the README's row and what the library prints";
    }
    for (const std::string& row : rows) {
        bool known = false;
        for (const Failure_Case& test : failure_cases()) known = known || row.ends_with(") " + test.check);
        EXPECT_TRUE(known) << row << ": a row of the table that no case checks";
    }
}

// The example report above the table is the library's own for a missing build file: its report
// line wherever the library runs, and its detail line too (but for the working directory)
// where the README's path and platform are this build's.
TEST(Readme, ExampleReportIsTheLibrarys) {
    const std::vector<std::string> lines = readme_lines();
    size_t example = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(std::string(build_facts::REPORTING_SOURCE) + "(")) example = example ? example : i;
    ASSERT_GT(example, 0u) << "no example report in " << build_facts::README;
    ASSERT_LT(example + 1, lines.size());

    Project_Tree tree(Build_Path_Layout::No_File);
    Host_Run run = run_host(tree.working_directory, {"load"});
    const std::vector<std::string> err = lines_of(run.err);
    ASSERT_GE(err.size(), 2u) << "standard error:\n" << run.err;
    EXPECT_EQ(lines[example], err[0]) << "the README's example report line";
    const std::string in = " in ";
    auto without_directory = [&](const std::string& detail) {
        size_t from = detail.find(in);
        size_t to = detail.find(": ", from);
        return from == std::string::npos || to == std::string::npos ? detail
                                                                     : detail.substr(0, from) + in + "DIR" + detail.substr(to);
    };
    const bool platform_and_path_as_in_readme = lines[example + 1].find(system_error_text("file missing")) != std::string::npos &&
                                                lines[example + 1].find("reading " + std::string(build_facts::BUILD_PATH) + " in ") != std::string::npos;
    if (platform_and_path_as_in_readme) {
        EXPECT_EQ(without_directory(lines[example + 1]), without_directory(err[1])) << "the README's example detail line";
    }

    // No other line names a place in the source: each is the example's or a row of the table.
    const std::string place = file_name_of_source() + "(";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == example || lines[i].starts_with("| `" + place) || lines[i].find(place) == std::string::npos) continue;
        ADD_FAILURE() << "README line " << i + 1 << " names a place in the source that no test checks: " << lines[i];
    }
}

}  // namespace
}  // namespace tavrel
