// Runs the host program as a child process, the way a user's build script would: in a
// working directory of its own, with its standard output and standard error on real pipes.
// What is the same on every platform lives in host_run.cpp, the rest in host_run_<platform>.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

// Texts for the places that an expected text or a usage leaves open, by name.
using Filled_In = std::vector<std::pair<std::string_view, std::string_view>>;

struct Host_Run {
    int exit_code;    // a host ended by a signal shows 128 + the signal's number
    std::string out;  // the library's lines
    std::string err;  // the host's own lines and the fault reports
};

// Runs `then` once, as soon as the host's standard output so far contains `after`. The host
// cannot finish a write larger than the pipe holds until the rest is read, so `then` acts
// while the host is still inside that write.
struct Output_Watch {
    std::string_view after;
    std::function<void()> then;
};

// tavrel_host beside the test program.
std::filesystem::path host_program();

// The name under which the host looks for the library beside itself first.
std::string library_file_name();

// Starts `program` (tavrel_host, or a copy of it elsewhere) with `commands` as its arguments
// and an empty standard input, reads both its outputs to their end and waits for it.
Host_Run run_program(const std::filesystem::path& program, const std::filesystem::path& working_directory,
                     const std::vector<std::string>& commands, const Output_Watch* watch = nullptr);

// run_program with the tavrel_host beside the test program.
Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch = nullptr);

struct Hosts_Run {
    std::vector<Host_Run> hosts;  // in the order of the working directories
    std::string shared_err;       // with a shared standard error, all of it; each host's err is then empty
};

// What the host's "wait-stdin" says before it waits.
inline constexpr std::string_view WAITING_LINE = "host: waiting for the end of standard input";

// Starts one tavrel_host in each working directory, all with the same commands, and waits for
// all of them. Their standard input is one pipe that the test closes only once every host has
// said that it waits on it (or has ended), so hosts whose commands begin with "wait-stdin" all
// go on at that moment, however long each took to start. With `share_err` every host writes its
// standard error to one pipe, as the hosts of one build script's run do.
Hosts_Run run_hosts_at_once(const std::vector<std::filesystem::path>& working_directories,
                            const std::vector<std::string>& commands, bool share_err);

// A host that runs while the test acts on it: stops it, lets it go on, or leaves its standard
// output unread for a while. POSIX only (host_run_posix.cpp): the cases that need one stop a
// host with signals or watch a pipe fill up.
struct Background_Host {
    int64_t process;  // the process id, or -1 when the host could not be started
    int64_t out;      // the read end of its standard output, -1 once that ended
    int64_t err;      // the read end of its standard error, -1 once that ended
    Host_Run run;     // what it has printed so far, and its exit code once finished
};

// Starts tavrel_host with an empty standard input. Its standard output is a pipe that holds at
// least `pipe_bytes` (0: the system's size) and that nothing reads until the test calls
// read_host_output_now or finish_host: a host that writes more meanwhile blocks in that write.
Background_Host start_host_in_background(const std::filesystem::path& working_directory,
                                         const std::vector<std::string>& commands, size_t pipe_bytes = 0);

// Takes whatever the host has written to either output so far, without waiting.
void read_host_output_now(Background_Host& host);

// Reads the host's standard error, and only that, until it holds `report` or `bound` has
// passed: its standard output stays unread. False when the report never came.
bool wait_for_report(Background_Host& host, std::string_view report, std::chrono::milliseconds bound);

// How many bytes of the host's standard output wait unread in the pipe, and how many it holds.
size_t unread_output_bytes(const Background_Host& host);
size_t output_pipe_capacity(const Background_Host& host);

// Reads both outputs to their end and waits for the host to end.
Host_Run finish_host(Background_Host& host);

// How many hosts are ready to go: those whose standard error says that they wait (with a shared
// standard error, `errs` is that one text), and the `ended` ones.
size_t hosts_ready(const std::vector<const std::string*>& errs, size_t ended);

// How many hosts a test starts at once: as many as a busy build machine may run, fewer where
// every host is slow to start (under Wine, under valgrind).
int hosts_at_once();

// What `program` (tavrel_host or tavrel_build_number) does not understand of the commands and
// options that its own usage (--help) names: each is given as the usage shows it, with the value
// that `values` has for each placeholder ({"N", "1"}), an option that takes a value followed by
// the first command, and each in a fresh project tree, and a refusal of the command line (exit
// status 2) is what it does not understand. The same word with a letter more must be refused,
// and the usage must name a command and an option. One line for each fault; empty when none.
std::string usage_not_understood(const std::filesystem::path& program, const Filled_In& values);

// The working directory as the host's platform names it on the library's first line.
std::string working_directory_text(const std::filesystem::path& directory);

// The platform's words and code for an error that a case names, as a report's detail line
// shows them ("No such file or directory (error 2)"). The names: "file missing", "path
// missing" (the file's folder is missing too), "folder missing" (the open of the folder itself),
// "read of a folder", "write over a folder", "too large", "no reader", "no room", "path through
// a file" (the file's folder is a file), "file as folder" (the open of that file as a folder).
std::string system_error_text(std::string_view name);

// The platform's own words for a failed load of `library`, as the host shows them after
// "host: load failed: ".
std::string load_error_text(const std::filesystem::path& library);

// The expected text with its places filled in for a host that ran in `directory`, in one pass
// (nothing filled in is read again): "{wd}" the working-directory line (the directory's text,
// one blank and "nil"), "{dir}" the directory's text, "{error:NAME}" the platform's words for
// that error (system_error_text), "{path}" and "{folder}" the build file's path and its folder
// as reports name them, and the names of `more`, as {"content", the file's bytes}. Anything
// else in braces stays as it is and shows in a comparison.
std::string expanded(std::string_view expected, const std::filesystem::path& directory, const Filled_In& more = {});

// The text's lines, without their line ends; a last line may lack its own.
std::vector<std::string> lines_of(const std::string& text);

// The text with every "\r" taken out: the C runtime ends a program's own lines with "\r\n"
// on Windows.
std::string without_carriage_returns(std::string text);

// Standard error in the form the cases spell it. Each fault report's location, which moves
// whenever the library's source is edited, becomes "{at}"; only the reporting source's path
// with a line and a column is taken for one, and anything else stays as it was and shows in a
// comparison. The host's own lines come through the C runtime, which ends them with "\r\n"
// on Windows; they end with "\n" here. The library's reports are left byte for byte.
std::string normalize_err(std::string_view err);

// The exit status of a host whose standard error a case spells as `err`: 1 once the library
// wrote a report ("{at}") or a get or next gave NaN, else 0.
int host_status_for(std::string_view err);

// What one load by a host that shares its project came to: its six lines, which show the number
// it found, or the report that it waited for the project's lock in vain, with nothing printed.
// Its standard error holds `err_before` (the host's own lines before the load), then the report
// or nothing, then "host: loaded"; `vain_reports` are the reports allowed, as expected_reports.h
// spells them.
struct Load_Outcome {
    int64_t found;        // the number the load found, or -1
    bool waited_in_vain;  // it reported the lock it could not take, and printed nothing
    std::string wrong;    // what else it did; empty when it did one of the two
};

Load_Outcome load_outcome(const Host_Run& run, const std::filesystem::path& directory, const std::string& err_before,
                          const std::vector<std::string>& vain_reports);

// What is wrong with the numbers that hosts sharing a project found in its file, when they
// took their turns: each from `first` up found once, and the file (`file_state`, as
// build_path_state gives it) left one past the last. Empty when nothing is.
std::string numbers_not_each_once(std::vector<int64_t> found, int64_t first, std::string_view file_state);

}  // namespace tavrel
