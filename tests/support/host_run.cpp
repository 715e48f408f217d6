// What running hosts means on every platform: a thread for each pipe that a host writes, the
// hosts that start at once, the expected texts filled in, standard error in the form cases
// spell it, and what one load of a host that shares its project came to.
#include "support/host_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/build_facts.h"
#include "support/host_run_platform.h"
#include "support/project_tree.h"

namespace tavrel {

// Starts host programs, collects what they write until their pipes end, and only then asks for
// their exit codes; the remaining functions turn that raw text into verdicts. One host runs
// through run_program, many through run_hosts_at_once, which holds every host at its standard
// input until all can go together. Expected texts pass through expanded and real standard error
// through normalize_err, so that both meet in one spelling before load_outcome or a case compares
// them. Judging functions return text that names what is wrong, and an empty string when nothing
// is. A host that could not be started keeps exit code -1, with the reason in its standard error.
Host_Run run_program(const std::filesystem::path& program, const std::filesystem::path& working_directory,
                     const std::vector<std::string>& commands, const Output_Watch* watch) {
    Host_Pipe out = make_host_pipe();
    Host_Pipe err = make_host_pipe();
    int64_t empty = open_empty_input();
    // One missing end gives up the whole run, so the ends that were made are closed here along
    // with the failed ones.
    if (out.read_end == NO_END || err.read_end == NO_END || empty == NO_END) {
        for (int64_t* end : {&out.read_end, &out.write_end, &err.read_end, &err.write_end, &empty}) close_end(*end);
        return {-1, {}, pipe_failure()};
    }
    std::string failure;
    int64_t process = start_program(program, working_directory, commands, empty, out.write_end, err.write_end, failure);
    // Only the child may hold the write ends now, so that each pipe ends when the child does.
    close_end(out.write_end);
    close_end(err.write_end);
    close_end(empty);
    if (process == NO_END) {
        close_end(out.read_end);
        close_end(err.read_end);
        return {-1, {}, failure};
    }
    Host_Run run{-1, {}, {}};
    // Both pipes are read at once, so that the host never waits on a full one.
    std::thread err_reader([&] {
        while (read_some(err.read_end, run.err)) {
        }
    });
    // With no watch there is nothing to look for, so the search counts as done from the start.
    // Otherwise `then` runs once at most, on this thread, and standard output is not read again
    // until it returns.
    bool watched = watch == nullptr;
    while (read_some(out.read_end, run.out)) {
        // The whole output so far is searched, not just the latest piece, because the awaited text
        // may arrive split over two reads.
        if (!watched && run.out.find(watch->after) != std::string::npos) {
            watched = true;
            watch->then();
        }
    }
    err_reader.join();
    close_end(out.read_end);
    close_end(err.read_end);
    // The exit code is asked for after both pipes have been read to their end, so a host with much
    // left to write cannot hold up this wait.
    run.exit_code = wait_for_program(process);
    return run;
}

// Every host gets the read end of one start pipe as its standard input, and this process keeps the
// write end until each host has either printed WAITING_LINE or ended. The commands should
// therefore begin with one that waits for standard input to end, such as "wait-stdin"; without it
// the hosts do not start their work together. With `share_err` all hosts write to one standard
// error, collected in `shared_err` instead of in each host's `err`.
Hosts_Run run_hosts_at_once(const std::vector<std::filesystem::path>& working_directories,
                            const std::vector<std::string>& commands, bool share_err) {
    const std::filesystem::path program = host_program();
    const size_t count = working_directories.size();
    // All results are made at their full number before any thread starts. The readers and `errs`
    // keep references into this vector, which growing it later would break.
    Hosts_Run runs{std::vector<Host_Run>(count, Host_Run{-1, {}, {}}), {}};
    Host_Pipe start = make_host_pipe(true);
    Host_Pipe shared = share_err ? make_host_pipe() : Host_Pipe{NO_END, NO_END};
    if (start.read_end == NO_END || (share_err && shared.read_end == NO_END)) {
        for (int64_t* end : {&start.read_end, &start.write_end, &shared.read_end, &shared.write_end}) close_end(*end);
        for (Host_Run& run : runs.hosts) run.err = pipe_failure();
        return runs;
    }
    // A thread for each pipe, so that no host ever waits on a full one. The readers append
    // under `lock`, so that this thread can watch for every host to wait.
    std::mutex lock;
    std::condition_variable changed;
    // Counts hosts that will not print WAITING_LINE any more: those whose output has ended and
    // those that got no pipes. Without it, one host that fails early would keep this thread
    // waiting for ever. Guarded by `lock`.
    size_t ended = 0;
    std::vector<const std::string*> errs;
    if (share_err) errs.push_back(&runs.shared_err);
    // `output`: the pipe is a host's standard output, whose end is the host's.
    auto read_pipe = [&lock, &changed, &ended](int64_t pipe, std::string& into, bool output) {
        std::string piece;
        for (;;) {
            piece.clear();
            // The read may block for long, so it fills a local piece outside the lock; holding the
            // lock here would stop the other readers and the thread that watches them.
            bool more = read_some(pipe, piece);
            std::lock_guard<std::mutex> hold(lock);
            into += piece;
            // Only the output pipe counts, so a host with two pipes is not counted as ended twice.
            if (!more && output) ++ended;
            changed.notify_all();
            if (!more) break;
        }
        close_end(pipe);
    };
    std::vector<int64_t> processes(count, NO_END);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < count; ++i) {
        if (!share_err) errs.push_back(&runs.hosts[i].err);
        Host_Pipe out = make_host_pipe();
        Host_Pipe err = share_err ? Host_Pipe{NO_END, NO_END} : make_host_pipe();
        if (out.read_end == NO_END || (!share_err && err.read_end == NO_END)) {
            for (int64_t* end : {&out.read_end, &out.write_end, &err.read_end, &err.write_end}) close_end(*end);
            // Readers of earlier hosts are already running, so even this thread needs the lock to
            // touch `ended`.
            std::lock_guard<std::mutex> hold(lock);
            runs.hosts[i].err = pipe_failure();
            ++ended;
            continue;
        }
        std::string failure;
        processes[i] = start_program(program, working_directories[i], commands, start.read_end, out.write_end,
                                     share_err ? shared.write_end : err.write_end, failure);
        close_end(out.write_end);
        close_end(err.write_end);
        // A host that did not start still gets its readers below. Its write ends are closed, so
        // they meet the end at once, close the read ends and count the host in `ended`; counting
        // it here as well would make it two.
        if (processes[i] == NO_END) {
            std::lock_guard<std::mutex> hold(lock);
            runs.hosts[i].err = failure;
        }
        readers.emplace_back(read_pipe, out.read_end, std::ref(runs.hosts[i].out), true);
        if (!share_err) readers.emplace_back(read_pipe, err.read_end, std::ref(runs.hosts[i].err), false);
    }
    // These copies have served their purpose once the last host has started. While this process
    // held the shared write end, the shared reader would never meet the end of its pipe.
    close_end(start.read_end);
    close_end(shared.write_end);
    if (share_err) readers.emplace_back(read_pipe, shared.read_end, std::ref(runs.shared_err), false);
    {
        std::unique_lock<std::mutex> hold(lock);
        // For three hosts, two waiting lines and one ended host give 1 + 2 = 3, and the wait is
        // over. The condition reads strings that the readers append to, which is sound because it
        // is evaluated with `lock` held.
        changed.wait(hold, [&] { return hosts_ready(errs, ended) >= count; });
    }
    // Closing the last writer of the start pipe is the signal to go.
    close_end(start.write_end);
    // After the joins no other thread touches `runs`, so the rest needs no lock.
    for (std::thread& reader : readers) reader.join();
    for (size_t i = 0; i < count; ++i)
        if (processes[i] != NO_END) runs.hosts[i].exit_code = wait_for_program(processes[i]);
    return runs;
}

Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch) {
    return run_program(host_program(), working_directory, commands, watch);
}

// Counts each occurrence of the line, not each string that has one, because a shared standard
// error holds the lines of many hosts. The caller must hold the lock that guards the strings.
size_t hosts_ready(const std::vector<const std::string*>& errs, size_t ended) {
    size_t ready = ended;
    for (const std::string* err : errs)
        for (size_t at = err->find(WAITING_LINE); at != std::string::npos; at = err->find(WAITING_LINE, at + 1))
            ++ready;
    return ready;
}

// Goes through the text once, and what is filled in is not searched for further names. A name that
// nobody knows stays as it stands: "{at}" is left for comparison with what normalize_err writes.
// The built-in names are tried before `more`, which therefore cannot replace them.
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
        // With no opening brace, `close` takes over its npos, so one test below covers both a
        // missing "{" and a missing "}"; the rest is then copied unchanged.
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
            // Only the brace itself is copied and the search resumes right after it, so a known
            // name inside is still found: "{x{path}" keeps "{x" and fills in the path.
            text += '{';
            at = open + 1;
        }
    }
    return text;
}

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", and the
// same without the last newline. Empty text gives no lines.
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
    // The first turn takes "(" and the line number, the second ":" and the column. For "(12:5)"
    // after the source, the result is the source's length plus 6, the closing parenthesis
    // included.
    for (char separator : {'(', ':'}) {
        if (at >= line.size() || line[at] != separator) return 0;
        ++at;
        // The first digit must be 1 to 9, which refuses both a zero and a number with leading
        // zeros.
        if (at >= line.size() || line[at] < '1' || line[at] > '9') return 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    }
    return at < line.size() && line[at] == ')' ? at + 1 : 0;
}

}  // namespace

// Rewrites line by line and keeps each line's newline, so a missing one at the end stays visible
// to the comparison. A location becomes "{at}" only at the very start of a line.
std::string normalize_err(std::string_view err) {
    std::string text;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string_view::npos ? err.size() : end + 1;
        std::string line(err.substr(at, end - at));
        // Only the host's own lines lose their carriage return; one in any other line stays and
        // makes a comparison fail.
        if (line.starts_with("host: ") && line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
        if (size_t location = location_length(line)) line.replace(0, location, "{at}");
        text += line;
        at = end;
    }
    return text;
}

// Looks for the marks of a failure as cases spell them, so the text must be an expected one or
// have been through normalize_err: a raw location is not recognised as "{at}".
int host_status_for(std::string_view err) {
    for (std::string_view failure : {"{at}", "host: get nan", "host: next nan", "kept-errors: get nan"})
        if (err.find(failure) != std::string_view::npos) return 1;
    return 0;
}

// Tells three ends apart: a load that found a number, one that waited in vain for a lock, and
// anything else, which is described in `wrong`. Waiting in vain needs empty output and a standard
// error that matches one of `vain_reports` exactly; any other exit with 1 falls through to the
// check for a nonzero exit code.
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
        // An unfinished last line is not collected. Together with the check below that the output
        // ends in a newline, this means exactly six whole lines and nothing after them.
        if (end == std::string::npos) break;
        lines.push_back(std::string_view(run.out).substr(at, end - at));
        at = end + 1;
    }
    auto number_before_dollar = [](std::string_view content) -> int64_t {
        size_t dollar = content.find('$');
        std::string_view digits = content.substr(0, dollar);
        // Refuses what a counted number cannot look like: no "$", no digits, or a leading zero, so
        // "0$" gives 0 but "041$" gives -1. At most six digits also keep the sum below far from
        // overflow.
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
    // A load that found 41 prints the directory line, "41$" and "41", then the directory line
    // again, "42$" and "42". The found number must agree in both of its lines, and the raised one
    // must be exactly one more.
    if (lines.size() == 6 && lines[0] == directory_line && lines[3] == directory_line && run.out.back() == '\n') {
        int64_t found = number_before_dollar(lines[1]);
        if (found >= 0 && lines[2] == std::to_string(found) && number_before_dollar(lines[4]) == found + 1 &&
            lines[5] == std::to_string(found + 1))
            return {found, false, {}};
    }
    return {-1, false, "standard output:\n" + run.out.substr(0, 2000)};
}

// Hosts that took proper turns found consecutive numbers from `first`, and the file holds the next
// one. With `first` 0, finding 2, 0 and 1 requires "3$"; finding 0, 1 and 1 is wrong at index 2,
// where 2 was due. If no host found a number, the file must still hold `first`. Only the first
// mismatch is told, but the file is checked in any case.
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

namespace {

// A command or an option of a usage: its name and the placeholders after it.
struct Usage_Entry {
    std::string name;
    std::vector<std::string> placeholders;
};

// The entries of a usage's section ("commands:", "options:"): its lines that begin with two
// blanks and a name, the name followed by words in capitals, one blank apart, for its
// placeholders ("threads N M", "-C DIR"); "-h, --help" names two. Lines further in go on the
// entry before; a blank line ends the section.
std::vector<Usage_Entry> usage_entries(const std::string& usage, std::string_view section) {
    std::vector<Usage_Entry> entries;
    std::vector<std::string> lines = lines_of(without_carriage_returns(usage));
    auto at = std::find(lines.begin(), lines.end(), section);
    if (at == lines.end()) return entries;
    for (++at; at != lines.end() && !at->empty(); ++at) {
        const std::string& line = *at;
        // The length is checked first so that the third character exists. A blank there marks a
        // line that goes on with the entry before.
        if (line.size() < 3 || !line.starts_with("  ") || line[2] == ' ') continue;
        // The line's words, each with the number of blanks before it.
        std::vector<std::pair<size_t, std::string>> words;
        // The blanks before a word tell placeholders from description: "  threads N M  text" gives
        // N and M a gap of 1 but "text" a gap of 2, which ends the placeholders.
        for (size_t word = 2; word < line.size();) {
            size_t start = line.find_first_not_of(' ', word);
            if (start == std::string::npos) break;
            size_t end = std::min(line.find(' ', start), line.size());
            words.push_back({start - word, line.substr(start, end - start)});
            word = end;
        }
        words.front().first = 1;
        size_t next = 0;
        std::vector<std::string> names;
        // Each name that ends in a comma is followed by another for the same entry. The comma is
        // cut off, and all the names later get the same placeholders.
        while (next < words.size() && words[next].second.ends_with(',')) {
            const std::string& name = words[next++].second;
            names.push_back(name.substr(0, name.size() - 1));
        }
        if (next < words.size()) names.push_back(words[next++].second);
        std::vector<std::string> placeholders;
        for (; next < words.size() && words[next].first == 1 &&
               words[next].second.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
             ++next)
            placeholders.push_back(words[next].second);
        for (const std::string& name : names) entries.push_back({name, placeholders});
    }
    return entries;
}

}  // namespace

// Checks the program's usage against what it accepts: each entry is run as the usage spells it and
// again with an "x" added to its name. Exit status 2 is taken as "not understood"; any other
// status passes for the true spelling, so a command may fail at its work and still count as
// understood.
std::string usage_not_understood(const std::filesystem::path& program, const Filled_In& values) {
    const std::string usage = [&] {
        Project_Tree tree(Build_Path_Layout::File, "41$");
        return run_program(program, tree.working_directory, {"--help"}).out;
    }();
    const std::vector<Usage_Entry> commands = usage_entries(usage, "commands:");
    const std::vector<Usage_Entry> options = usage_entries(usage, "options:");
    if (commands.empty() || options.empty()) return "the usage names no command or no option:\n" + usage;
    std::string faults;
    for (bool option : {false, true}) {
        for (const Usage_Entry& entry : option ? options : commands) {
            std::vector<std::string> words{entry.name};
            for (const std::string& placeholder : entry.placeholders) {
                auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == placeholder; });
                // A placeholder without a value is passed on as a text that says so, which then
                // appears in the words of any fault reported.
                words.push_back(value == values.end() ? "{no value for " + placeholder + "}" : std::string(value->second));
            }
            // An option that takes a value, such as "-C DIR", is given the first listed command to
            // go with it; an option without one is run alone.
            if (option && !entry.placeholders.empty()) words.push_back(commands.front().name);
            std::string said;
            for (const std::string& word : words) said += " " + word;
            for (bool misspelt : {false, true}) {
                std::vector<std::string> given = words;
                if (misspelt) given.front() += "x";
                // Each run has a project of its own starting at 41, so what one command writes
                // does not reach the next.
                Project_Tree tree(Build_Path_Layout::File, "41$");
                Host_Run run = run_program(program, tree.working_directory, given);
                if (!misspelt && run.exit_code == 2)
                    faults += "not understood:" + said + ": " + without_carriage_returns(run.err);
                if (misspelt && run.exit_code != 2)
                    faults += "understood with a letter more:" + said + " (exit status " + std::to_string(run.exit_code) + ")\n";
            }
        }
    }
    return faults;
}

}  // namespace tavrel
