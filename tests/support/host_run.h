// Runs the host program as a child process, the way a user's build script would: in a
// working directory of its own, with its standard output and standard error on real pipes.
// The platform half lives in host_run_<platform>.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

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
inline Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                         const Output_Watch* watch = nullptr) {
    return run_program(host_program(), working_directory, commands, watch);
}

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

// How many bytes of the host's standard output wait unread in the pipe, and how many it holds.
size_t unread_output_bytes(const Background_Host& host);
size_t output_pipe_capacity(const Background_Host& host);

// Reads both outputs to their end and waits for the host to end.
Host_Run finish_host(Background_Host& host);

// How many hosts are ready to go: those whose standard error says that they wait (with a shared
// standard error, `errs` is that one text), and the `ended` ones.
inline size_t hosts_ready(const std::vector<const std::string*>& errs, size_t ended) {
    size_t ready = ended;
    for (const std::string* err : errs)
        for (size_t at = err->find(WAITING_LINE); at != std::string::npos; at = err->find(WAITING_LINE, at + 1))
            ++ready;
    return ready;
}

// A symbolic link at `link` to `target`, which is taken as it stands (a relative target from the
// link's folder), made and removed by the host system: under Wine, which makes no link of its
// own and cannot remove one that leads nowhere, by the host system's ln and rm. True once done.
bool make_symbolic_link(const std::string& target, const std::filesystem::path& link);
bool remove_symbolic_link(const std::filesystem::path& link);

// How many hosts a test starts at once: as many as a busy build machine may run, fewer where
// every host is slow to start (under Wine, under valgrind).
int hosts_at_once();

// The working directory as the host's platform names it on the library's first line.
std::string working_directory_text(const std::filesystem::path& directory);

// The platform's words and code for an error that a case names, as a report's detail line
// shows them ("No such file or directory (error 2)"). The names: "file missing", "path
// missing" (the file's folder is missing too), "folder missing" (the open of the folder itself),
// "read of a folder", "write over a folder", "too large", "no reader", "no room".
std::string system_error_text(std::string_view name);

// The platform's own words for a failed load of `library`, as the host shows them after
// "host: load failed: ".
std::string load_error_text(const std::filesystem::path& library);

inline std::string replaced_all(std::string_view text, std::string_view what, const std::string& with) {
    std::string result;
    for (size_t at = 0;;) {
        size_t next = text.find(what, at);
        result.append(text.substr(at, next - at));
        if (next == std::string_view::npos) return result;
        result += with;
        at = next + what.size();
    }
}

// The expected output with every "{wd}" replaced by the working-directory line: the
// directory's text, one blank and "nil".
inline std::string with_working_directory(std::string_view expected, const std::filesystem::path& directory) {
    return replaced_all(expected, "{wd}", working_directory_text(directory) + " nil");
}

// The expected standard error with the places a report's detail line fills in: "{dir}" is the
// working directory's text, "{error:NAME}" the platform's words for that error
// (system_error_text).
inline std::string with_report_details(std::string_view expected, const std::filesystem::path& directory) {
    std::string text = replaced_all(expected, "{dir}", working_directory_text(directory));
    for (size_t at; (at = text.find("{error:")) != std::string::npos;) {
        size_t end = text.find('}', at);
        if (end == std::string::npos) break;
        text.replace(at, end + 1 - at, system_error_text(std::string_view(text).substr(at + 7, end - at - 7)));
    }
    return text;
}

// Standard error in the form the cases spell it. Each fault report's location, which moves
// whenever the library's source is edited, becomes "{at}"; only a relative source path with
// a line and a column is taken for one, and anything else stays as it was and shows in a
// comparison. The host's own lines come through the C runtime, which ends them with "\r\n"
// on Windows; they end with "\n" here. The library's reports are left byte for byte.
inline std::string normalize_err(std::string_view err) {
    static const std::regex location(R"(^src/store/helper\.cpp\([1-9][0-9]*:[1-9][0-9]*\))");
    std::string text;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string_view::npos ? err.size() : end + 1;
        std::string line(err.substr(at, end - at));
        if (line.starts_with("host: ") && line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
        text += std::regex_replace(line, location, "{at}", std::regex_constants::format_first_only);
        at = end;
    }
    return text;
}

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

inline Load_Outcome load_outcome(const Host_Run& run, const std::filesystem::path& directory,
                                 const std::string& err_before, const std::vector<std::string>& vain_reports) {
    const std::string err = normalize_err(run.err);
    if (run.exit_code != 0) return {-1, false, "exit code " + std::to_string(run.exit_code) + ", standard error:\n" + err};
    for (const std::string& report : vain_reports)
        if (run.out.empty() && err == err_before + with_report_details(report, directory) + "host: loaded\n")
            return {-1, true, {}};
    if (err != err_before + "host: loaded\n") return {-1, false, "standard error:\n" + err};
    // Lines by hand, not by regex: a content may go on after its "$" for many KiB.
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < run.out.size();) {
        size_t end = run.out.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(std::string_view(run.out).substr(at, end - at));
        at = end + 1;
    }
    auto number_before_dollar = [](std::string_view content) -> int64_t {
        size_t dollar = content.find('$');
        std::string_view digits = content.substr(0, dollar);
        if (dollar == std::string_view::npos || digits.empty() || digits.size() > 6 || (digits[0] == '0' && digits.size() > 1))
            return -1;
        int64_t value = 0;
        for (char digit : digits) {
            if (digit < '0' || digit > '9') return -1;
            value = value * 10 + (digit - '0');
        }
        return value;
    };
    const std::string directory_line = working_directory_text(directory) + " nil";
    if (lines.size() == 6 && lines[0] == directory_line && lines[3] == directory_line && run.out.back() == '\n') {
        int64_t found = number_before_dollar(lines[1]);
        if (found >= 0 && lines[2] == std::to_string(found) && number_before_dollar(lines[4]) == found + 1 &&
            lines[5] == std::to_string(found + 1))
            return {found, false, {}};
    }
    return {-1, false, "standard output:\n" + run.out.substr(0, 2000)};
}

}  // namespace tavrel
