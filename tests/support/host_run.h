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

// How many hosts are ready to go: those whose standard error says that they wait (with a shared
// standard error, `errs` is that one text), and the `ended` ones.
inline size_t hosts_ready(const std::vector<const std::string*>& errs, size_t ended) {
    size_t ready = ended;
    for (const std::string* err : errs)
        for (size_t at = err->find(WAITING_LINE); at != std::string::npos; at = err->find(WAITING_LINE, at + 1))
            ++ready;
    return ready;
}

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

}  // namespace tavrel
