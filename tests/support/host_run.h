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

// Starts tavrel_host from the test program's own folder with `commands` as its arguments
// and an empty standard input, reads both its outputs to their end and waits for it.
Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch = nullptr);

// The working directory as the host's platform names it on the library's first line.
std::string working_directory_text(const std::filesystem::path& directory);

// The expected output with every "{wd}" replaced by the working-directory line: the
// directory's text, one blank and "nil".
inline std::string with_working_directory(std::string_view expected, const std::filesystem::path& directory) {
    std::string line = working_directory_text(directory) + " nil";
    std::string text;
    for (size_t at = 0;;) {
        size_t next = expected.find("{wd}", at);
        text.append(expected.substr(at, next - at));
        if (next == std::string_view::npos) return text;
        text += line;
        at = next + 4;
    }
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
