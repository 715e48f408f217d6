// What running hosts means on every platform: the expected texts filled in, standard error in
// the form cases spell it, and what one load of a host that shares its project came to.
#include "support/host_run.h"

#include <algorithm>
#include <optional>

#include "support/build_facts.h"

namespace tavrel {

Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch) {
    return run_program(host_program(), working_directory, commands, watch);
}

size_t hosts_ready(const std::vector<const std::string*>& errs, size_t ended) {
    size_t ready = ended;
    for (const std::string* err : errs)
        for (size_t at = err->find(WAITING_LINE); at != std::string::npos; at = err->find(WAITING_LINE, at + 1))
            ++ready;
    return ready;
}

std::string expanded(std::string_view expected, const std::filesystem::path& directory, const Filled_In& more) {
    std::optional<std::string> directory_text;  // named only when asked for: a case may remove it later
    auto filled_in = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "wd" || name == "dir") {
            if (!directory_text) directory_text = working_directory_text(directory);
            return name == "wd" ? *directory_text + " nil" : *directory_text;
        }
        if (name.starts_with("error:")) return system_error_text(name.substr(6));
        if (name == "path") return std::string(build_facts::BUILD_PATH);
        if (name == "folder") return std::string(build_facts::BUILD_FOLDER);
        for (const auto& [other, text] : more)
            if (name == other) return std::string(text);
        return std::nullopt;
    };
    std::string text;
    for (size_t at = 0; at < expected.size();) {
        size_t open = expected.find('{', at);
        size_t close = open == std::string_view::npos ? open : expected.find('}', open);
        if (close == std::string_view::npos) {
            text.append(expected.substr(at));
            break;
        }
        text.append(expected.substr(at, open - at));
        std::optional<std::string> value = filled_in(expected.substr(open + 1, close - open - 1));
        if (value) {
            text += *value;
            at = close + 1;
        } else {
            text += '{';
            at = open + 1;
        }
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

namespace {

// The length of a report's location at the start of `line`: the reporting source, then a line
// and a column as "(L:C)", each a number from 1; 0 when the line starts otherwise.
size_t location_length(std::string_view line) {
    const std::string_view source = build_facts::REPORTING_SOURCE;
    if (!line.starts_with(source)) return 0;
    size_t at = source.size();
    for (char separator : {'(', ':'}) {
        if (at >= line.size() || line[at] != separator) return 0;
        ++at;
        if (at >= line.size() || line[at] < '1' || line[at] > '9') return 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    }
    return at < line.size() && line[at] == ')' ? at + 1 : 0;
}

}  // namespace

std::string normalize_err(std::string_view err) {
    std::string text;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string_view::npos ? err.size() : end + 1;
        std::string line(err.substr(at, end - at));
        if (line.starts_with("host: ") && line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
        if (size_t location = location_length(line)) line.replace(0, location, "{at}");
        text += line;
        at = end;
    }
    return text;
}

int host_status_for(std::string_view err) {
    for (std::string_view failure : {"{at}", "host: get nan", "host: next nan", "kept-errors: get nan"})
        if (err.find(failure) != std::string_view::npos) return 1;
    return 0;
}

Load_Outcome load_outcome(const Host_Run& run, const std::filesystem::path& directory, const std::string& err_before,
                          const std::vector<std::string>& vain_reports) {
    const std::string err = normalize_err(run.err);
    // A host whose load reported exits 1.
    if (run.exit_code == 1)
        for (const std::string& report : vain_reports)
            if (run.out.empty() && err == err_before + expanded(report, directory) + "host: loaded\n") return {-1, true, {}};
    if (run.exit_code != 0) return {-1, false, "exit code " + std::to_string(run.exit_code) + ", standard error:\n" + err};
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

std::string numbers_not_each_once(std::vector<int64_t> found, int64_t first, std::string_view file_state) {
    std::sort(found.begin(), found.end());
    std::string wrong;
    for (size_t i = 0; i < found.size() && wrong.empty(); ++i) {
        const int64_t want = first + static_cast<int64_t>(i);
        if (found[i] != want)
            wrong = "of " + std::to_string(found.size()) + " numbers found, sorted, the one at " + std::to_string(i) +
                    " is " + std::to_string(found[i]) + ", not " + std::to_string(want) + "; ";
    }
    const std::string last = std::to_string(first + static_cast<int64_t>(found.size())) + "$";
    if (file_state != last) wrong += "the file holds " + std::string(file_state.substr(0, 100)) + ", not " + last;
    return wrong;
}

}  // namespace tavrel
