// tavrel_host: loads the library as a host program would and runs the commands given on
// its command line in order. Its own lines go to standard error, each beginning "host: ",
// so that standard output holds the library's lines alone.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_platform.h"
#include "tavrel_helper.h"
#include "project_layout.h"
#include "text/number_text.h"

namespace tavrel {
namespace {

constexpr std::string_view USAGE =
    "usage: tavrel_host [--library PATH] COMMAND...\n"
    "       tavrel_host --make-project-tree\n"
    "       tavrel_host --version\n"
    "\n"
    "Loads the tavrel_helper library as a host program would and runs the commands in order.\n"
    "The library's lines go to standard output; the host's own lines, each beginning\n"
    "\"host: \", go to standard error.\n"
    "\n"
    "commands:\n"
    "  load          load the library (unloading it first if it is loaded): this prints\n"
    "                six lines and raises the stored build number by one\n"
    "  unload        unload the library\n"
    "  get           call get_build_number and show what it returned\n"
    "  increase      call increase_build_number\n"
    "  next          call next_build_number and show what it returned\n"
    "  thread        start a thread that does nothing and wait for it to end\n"
    "  threads N M   start N threads at once, each calling get_build_number and then\n"
    "                increase_build_number M times; show how many gets gave NaN\n"
    "  fork-children T C DIR\n"
    "                start T threads calling get_build_number and increase_build_number\n"
    "                over and over, and meanwhile fork C children one after another, child I\n"
    "                calling get_build_number and then increase_build_number in the\n"
    "                project tree DIR/I (as --make-project-tree lays it out) and ending;\n"
    "                wait at most 60 s for the children, killing those still running then,\n"
    "                and show how many hung, failed and got NaN, and the threads' pairs\n"
    "                (POSIX only: Windows has no fork)\n"
    "  wait-stdin    say so on standard error, then read standard input to its end: hosts\n"
    "                that share one pipe as their standard input all go on at the moment\n"
    "                its writer closes it\n"
    "  peak-memory   show by how much the host's peak memory has grown since it started\n"
    "  clock         show the system's steady clock in microseconds, so that the lines of\n"
    "                hosts on one machine can be set side by side in time\n"
    "  close-stdout  close standard output, so that the library finds none at its load\n"
    "  fill-stdout-nonblocking\n"
    "                make standard output non-blocking and fill it, so that the library's\n"
    "                next line meets a full pipe (POSIX only)\n"
    "  stdout-to-log close standard output and open host-log.txt in the working folder\n"
    "                right after, which takes the freed descriptor or handle value\n"
    "  kept-errors   call get_build_number, increase_build_number and next_build_number,\n"
    "                each with errno and the last error set beforehand, and show whether\n"
    "                they kept them\n"
    "\n"
    "options:\n"
    "  --library PATH  load the library at PATH; without it the host loads the library\n"
    "                  beside itself (libtavrel_helper.so.1, then libtavrel_helper.so; on\n"
    "                  Windows tavrel_helper.dll) or, installed, libtavrel_helper.so.1 in\n"
    "                  ../lib or in the library folder of its install prefix\n"
    "  --make-project-tree\n"
    "                  make the folders of a project tree in the current folder, for the\n"
    "                  build path this host was built with, and print two lines: the folder\n"
    "                  that hosts run in and the build file, relative to the current folder\n"
    "  --version       show the release of the library this host was built with\n"
    "  -h, --help      show this text\n"
    "\n"
    "exit status: 0 when every command succeeded; 1 when one failed, the library wrote a\n"
    "fault report or a get or next gave NaN; 2 for a command line that is not understood\n"
    "(none at all included), which runs no command.\n";

constexpr int COMMAND_FAILED = 1;
constexpr int USAGE_ERROR = 2;
constexpr int64_t MOST_THREADS = 1024;
constexpr int64_t MOST_PAIRS = 100'000'000;
constexpr int64_t MOST_CHILDREN = 1000;
// Generous: a child that is not stuck makes its two calls in milliseconds.
constexpr auto CHILDREN_BOUND = std::chrono::seconds(60);

// The library's reports pass through a pipe of the host's (catch_reports) on their way to
// standard error, so that the host knows it wrote one. They are passed on in whole reports
// (a report line and its detail lines, which begin with blanks), each write at most PIPE_BUF
// bytes where the reports allow, so that hosts sharing standard error never mix them.
std::mutex relay;
std::atomic<bool> library_reported{false};
std::atomic<bool> got_nan{false};
constexpr size_t WHOLE_WRITE = 4096;

// Under `relay`: whatever the pipe holds now goes on, before any line of the host's after it.
void pass_reports_on() noexcept {
    char bytes[1 << 16];
    for (size_t waiting = waiting_report_bytes(); waiting > 0; waiting = waiting_report_bytes()) {
        size_t got = read_reports(bytes, waiting < sizeof bytes ? waiting : sizeof bytes);
        if (got == 0) return;
        library_reported = true;
        std::string_view rest(bytes, got);
        while (!rest.empty()) {
            size_t cut = rest.size();
            if (cut > WHOLE_WRITE) {
                cut = 0;
                for (size_t i = 0; i + 1 < rest.size() && i < WHOLE_WRITE; ++i)
                    if (rest[i] == '\n' && rest[i + 1] != ' ') cut = i + 1;
                if (cut == 0) cut = WHOLE_WRITE;
            }
            write_host_error(rest.substr(0, cut));
            rest.remove_prefix(cut);
        }
    }
}

// One write for the whole line, so that the lines of hosts sharing standard error stay whole.
void report(std::string_view what) noexcept {
    try {
        std::string line = "host: " + std::string(what) + "\n";
        std::lock_guard<std::mutex> hold(relay);
        pass_reports_on();
        write_host_error(line);
    } catch (...) {
    }
}

// Passes reports on while threads of the host call the library, so that a full pipe never
// holds up a call; the host's own lines pass the rest on before them. It sleeps in
// wait_for_reports until bytes wait, and reads them only under `relay`, as report() does, so
// that no byte it has read can come after a host line that report() writes meanwhile.
struct Report_Relay {
    std::thread thread;
};

void start_relay(Report_Relay& relay_thread) {
    relay_thread.thread = std::thread([] {
        while (wait_for_reports()) {
            std::lock_guard<std::mutex> hold(relay);
            pass_reports_on();
        }
    });
}

void stop_relay(Report_Relay& relay_thread) {
    stop_waiting_for_reports();
    if (relay_thread.thread.joinable()) relay_thread.thread.join();
    std::lock_guard<std::mutex> hold(relay);
    pass_reports_on();
}

std::string number_text(double number) {
    if (std::isnan(number)) return "nan";
    Number_Text text = format_double(number);
    return std::string(text.bytes, static_cast<size_t>(text.length));
}

// A number a get or next gave, shown; NaN makes the host's exit status 1.
std::string shown_number(double number) {
    if (std::isnan(number)) got_nan = true;
    return number_text(number);
}

struct Command {
    std::string_view name;
    int64_t threads;  // for "threads" and "fork-children"
    int64_t pairs;    // for "threads"; the children for "fork-children"
    std::string_view folder;  // for "fork-children"
};

// A count of at least `least` and at most `most` in plain decimal digits, or -1.
int64_t count_of(std::string_view word, int64_t least, int64_t most) noexcept {
    if (word.empty() || word.size() > 12) return -1;
    int64_t value = 0;
    for (char digit : word) {
        if (digit < '0' || digit > '9') return -1;
        value = value * 10 + (digit - '0');
    }
    return value >= least && value <= most ? value : -1;
}

// N threads that all start at once (each waits on the gate, which the caller holds until every
// thread exists) and make M get/increase pairs each. Gives the number of gets that gave NaN, or
// -1 when the threads could not be started.
int64_t run_pairs_in_threads(const Loaded_Library& library, int64_t threads, int64_t pairs) {
    std::vector<int64_t> nan_results(static_cast<size_t>(threads), 0);
    std::vector<std::thread> running;
    running.reserve(static_cast<size_t>(threads));
    std::mutex gate;
    bool started = true;
    {
        std::unique_lock<std::mutex> hold(gate);
        try {
            for (int64_t t = 0; t < threads; ++t) {
                running.emplace_back([&library, &gate, &nan_results, t, pairs] {
                    { std::lock_guard<std::mutex> wait_for_all(gate); }
                    int64_t nans = 0;
                    for (int64_t i = 0; i < pairs; ++i) {
                        if (std::isnan(library.get_build_number())) ++nans;
                        library.increase_build_number();
                    }
                    nan_results[static_cast<size_t>(t)] = nans;
                });
            }
        } catch (...) {
            started = false;
        }
    }
    for (std::thread& thread : running) thread.join();
    if (!started) return -1;
    int64_t total = 0;
    for (int64_t nans : nan_results) total += nans;
    return total;
}

struct Forked_Children {
    bool started;  // every thread and child could be started
    int64_t hung;  // still running at the bound, and killed
    int64_t failed;
    int64_t nans;  // children whose get_build_number gave NaN
    int64_t pairs;  // made by the threads in all
    int64_t pair_nans;
};

// Children forked while other threads are inside the library's calls, as a build tool with a
// worker pool forks its jobs: each child must be able to call the library itself.
Forked_Children fork_children_during_calls(const Loaded_Library& library, int64_t threads, int64_t children,
                                           std::string_view folder) {
    Forked_Children result{true, 0, 0, 0, 0, 0};
    // Made before any fork: the children must not allocate.
    std::vector<std::string> directories;
    const std::string working_directory = project_layout(TAVREL_BUILD_PATH).working_directory.generic_string();
    for (int64_t i = 0; i < children; ++i)
        directories.push_back(std::string(folder) + "/" + std::to_string(i) + "/" + working_directory);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> pairs{0};
    std::atomic<int64_t> pair_nans{0};
    std::vector<std::thread> running;
    try {
        for (int64_t t = 0; t < threads; ++t)
            running.emplace_back([&library, &stop, &pairs, &pair_nans] {
                while (!stop.load()) {
                    if (std::isnan(library.get_build_number())) ++pair_nans;
                    library.increase_build_number();
                    ++pairs;
                }
            });
    } catch (...) {
        result.started = false;
    }
    // Every thread under way, so that the forks meet calls in flight.
    while (result.started && pairs.load() < threads) std::this_thread::yield();
    std::vector<Calling_Child> forked;
    for (const std::string& directory : directories) {
        if (!result.started) break;
        Calling_Child child = start_calling_child(library, directory.c_str());
        if (child.process < 0) {
            result.started = false;
            break;
        }
        forked.push_back(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (std::thread& thread : running) thread.join();
    result.pairs = pairs.load();
    result.pair_nans = pair_nans.load();

    const auto bound = std::chrono::steady_clock::now() + CHILDREN_BOUND;
    std::vector<bool> ended(forked.size(), false);
    for (size_t left = forked.size(); left > 0;) {
        const bool past_bound = std::chrono::steady_clock::now() >= bound;
        for (size_t i = 0; i < forked.size(); ++i) {
            if (ended[i]) continue;
            Child_State state = child_state(forked[i]);
            if (state == Child_State::Running && !past_bound) continue;
            if (state == Child_State::Running) {
                kill_child(forked[i]);
                ++result.hung;
            }
            if (state == Child_State::Failed) ++result.failed;
            if (state == Child_State::Got_Nan) ++result.nans;
            ended[i] = true;
            --left;
        }
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

// The library must see the thread's start and end and do nothing.
bool run_empty_thread() noexcept {
    try {
        std::thread([] {}).join();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace
}  // namespace tavrel

// Commands for the tests of what the host's own state keeps through the library's calls: a
// standard output that is non-blocking and full, or closed and reused for a log, and the
// host's errno and last error.
#include <cerrno>
#include <cstring>
#include <functional>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrel {
namespace {

constexpr std::string_view HOST_LOG = "host-log.txt";

#if defined(_WIN32)
uint32_t host_last_error() noexcept { return GetLastError(); }
void set_host_last_error(uint32_t code) noexcept { SetLastError(code); }

// A Windows pipe is made non-blocking by its creator only.
bool fill_stdout_without_blocking() noexcept { return false; }

// The log opens right after the close, and so takes the freed handle value where the system
// hands it out again.
std::string stdout_to_log() noexcept {
    HANDLE old = GetStdHandle(STD_OUTPUT_HANDLE);
    CloseHandle(old);
    HANDLE log = CreateFileA(HOST_LOG.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return "could not open the log";
    SetStdHandle(STD_OUTPUT_HANDLE, log);
    return log == old ? "the log took the standard output's handle value" : "the log took another handle value";
}
#else
// No last error here: what the host set is what it finds.
uint32_t host_last_error_value = 0;
uint32_t host_last_error() noexcept { return host_last_error_value; }
void set_host_last_error(uint32_t code) noexcept { host_last_error_value = code; }

// Non-blocking, and filled to the last byte: a write of a line now fails with EAGAIN.
bool fill_stdout_without_blocking() noexcept {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    char dots[4096];
    std::memset(dots, '.', sizeof dots);
    // No pipe holds this much: past it, something reads as fast as the host writes, and the
    // pipe can never be full.
    constexpr size_t MOST = size_t{64} << 20;
    size_t total = 0;
    for (size_t piece = sizeof dots; piece > 0;) {
        ssize_t written = write(STDOUT_FILENO, dots, piece);
        if (written < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (written < 0 && errno == EAGAIN) piece /= 2;
        if (written > 0 && (total += static_cast<size_t>(written)) > MOST) return false;
    }
    return true;
}

std::string stdout_to_log() noexcept {
    std::fflush(stdout);
    close(STDOUT_FILENO);
    int log = open(HOST_LOG.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return "could not open the log";
    return log == STDOUT_FILENO ? "the log took the standard output's descriptor" : "the log took another descriptor";
}
#endif

// errno and the last error set to values that no call of the library's sets, and looked at
// right after the call.
std::string errors_after(const std::function<void()>& call) {
    constexpr int MARK_ERRNO = 9999;
    constexpr uint32_t MARK_LAST_ERROR = 0x2468ace;
    errno = MARK_ERRNO;
    set_host_last_error(MARK_LAST_ERROR);
    call();
    int error_number = errno;
    uint32_t last_error = host_last_error();
    std::string said = error_number == MARK_ERRNO ? "errno kept" : "errno became " + std::to_string(error_number);
    said += last_error == MARK_LAST_ERROR ? ", last error kept" : ", last error became " + std::to_string(last_error);
    return said;
}

std::string kept_errors(const Loaded_Library& library) {
    double got = 0;
    std::string after_get = errors_after([&] { got = library.get_build_number(); });
    if (std::isnan(got)) got_nan = true;
    std::string after_increase = errors_after([&] { library.increase_build_number(); });
    std::string said = "kept-errors: get " + number_text(got) + ": " + after_get + "; increase: " + after_increase;
    if (library.next_build_number == nullptr) return said;
    std::string after_next = errors_after([&] { got = library.next_build_number(); });
    if (std::isnan(got)) got_nan = true;
    return said + "; next " + number_text(got) + ": " + after_next;
}

// The commands of this block, run by run_command; false for a name that is none of them.
bool run_host_state_command(std::string_view name, const Loaded_Library& library, bool& ok) {
    if (name == "fill-stdout-nonblocking") {
        ok = fill_stdout_without_blocking();
        report(ok ? "stdout full" : "fill-stdout-nonblocking: not possible here");
    } else if (name == "stdout-to-log") {
        report("stdout-to-log: " + stdout_to_log());
    } else if (name == "kept-errors") {
        if (library.module == nullptr) return report("kept-errors: not loaded"), ok = false, true;
        report(kept_errors(library));
    } else {
        return false;
    }
    return true;
}

constexpr std::string_view HOST_STATE_COMMANDS[] = {"fill-stdout-nonblocking", "stdout-to-log", "kept-errors"};

bool run_command(const Command& command, std::string_view path, Loaded_Library& library,
                 int64_t peak_memory_at_start) {
    const std::string_view name = command.name;
    if (name == "load") {
        if (library.module != nullptr) unload_library(library);
        library = load_library(path);
        if (library.module == nullptr) {
            report("load failed: " + library.error);
            return false;
        }
        report("loaded");
    } else if (name == "unload") {
        if (library.module != nullptr) unload_library(library);
        library = {};
        report("unloaded");
    } else if (name == "get") {
        if (library.module == nullptr) return report("get: not loaded"), false;
        report("get " + shown_number(library.get_build_number()));
    } else if (name == "increase") {
        if (library.module == nullptr) return report("increase: not loaded"), false;
        library.increase_build_number();
        report("increased");
    } else if (name == "next") {
        if (library.module == nullptr) return report("next: not loaded"), false;
        if (library.next_build_number == nullptr) return report("next: the library has no next_build_number"), false;
        report("next " + shown_number(library.next_build_number()));
    } else if (name == "threads") {
        if (library.module == nullptr) return report("threads: not loaded"), false;
        int64_t nans = run_pairs_in_threads(library, command.threads, command.pairs);
        if (nans < 0) return report("threads: could not start them"), false;
        if (nans > 0) got_nan = true;
        report(std::to_string(command.threads) + " threads x " + std::to_string(command.pairs) +
               " get/increase pairs: " + std::to_string(nans) + " NaN");
    } else if (name == "fork-children") {
        if (library.module == nullptr) return report("fork-children: not loaded"), false;
        Forked_Children children = fork_children_during_calls(library, command.threads, command.pairs, command.folder);
        if (!children.started) return report("fork-children: could not start the threads or the children"), false;
        if (children.nans > 0 || children.pair_nans > 0) got_nan = true;
        report("fork-children: " + std::to_string(command.pairs) + " children: " + std::to_string(children.hung) +
               " hung, " + std::to_string(children.failed) + " failed, " + std::to_string(children.nans) + " NaN; " +
               std::to_string(command.threads) + " threads made " + std::to_string(children.pairs) +
               " get/increase pairs: " + std::to_string(children.pair_nans) + " NaN");
    } else if (name == "thread") {
        report(run_empty_thread() ? "thread ended" : "thread failed");
    } else if (name == "wait-stdin") {
        // Told first, so that whoever starts many hosts knows when all of them are waiting.
        report("waiting for the end of standard input");
        while (std::fgetc(stdin) != EOF) {
        }
        report("standard input ended");
    } else if (name == "peak-memory") {
        report("peak memory grew by " + std::to_string(peak_memory_kib() - peak_memory_at_start) + " KiB");
    } else if (name == "clock") {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        report("clock " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    } else if (name == "close-stdout") {
        close_standard_output();
        report("stdout closed");
    } else {
        bool ok = true;
        if (run_host_state_command(name, library, ok)) return ok;
    }
    return true;
}

bool is_command(std::string_view word) noexcept {
    for (std::string_view known : {"load", "unload", "get", "increase", "next", "threads", "thread", "fork-children",
                                   "wait-stdin", "peak-memory", "clock", "close-stdout"})
        if (word == known) return true;
    for (std::string_view known : HOST_STATE_COMMANDS)
        if (word == known) return true;
    return false;
}

void print_usage(std::FILE* stream) noexcept {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stream);
    std::fflush(stream);
}

// The hosts' working directory and the build file's folder, made below the current folder.
int make_project_tree() {
    const Project_Layout layout = project_layout(TAVREL_BUILD_PATH);
    if (!layout.possible) {
        report("the build path " + std::string(TAVREL_BUILD_PATH) + " leads out of any project tree");
        return COMMAND_FAILED;
    }
    std::error_code error;
    std::filesystem::create_directories(layout.working_directory, error);
    if (!error) std::filesystem::create_directories(layout.build_file.parent_path(), error);
    if (error) {
        report("cannot make the project tree: " + error.message());
        return COMMAND_FAILED;
    }
    std::string lines = layout.working_directory.generic_string() + "\n" + layout.build_file.generic_string() + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return 0;
}

// One line, not the whole usage, which would bury what was wrong.
int usage_error(std::string_view what) noexcept {
    try {
        report(std::string(what) + " (tavrel_host --help shows the usage)");
    } catch (...) {
    }
    return USAGE_ERROR;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    using namespace tavrel;
    const int64_t peak_memory_at_start = peak_memory_kib();
    std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty()) return usage_error("no command");
    for (std::string_view word : words)
        if (word == "-h" || word == "--help") return print_usage(stdout), 0;
    if (words[0] == "--version") {
        if (words.size() > 1) return usage_error("--version takes no commands");
        std::fputs("tavrel_host " TAVREL_HELPER_VERSION "\n", stdout);
        return 0;
    }
    if (words[0] == "--make-project-tree") {
        if (words.size() > 1) return usage_error("--make-project-tree takes no commands");
        return make_project_tree();
    }

    // The whole command line is checked before any command runs: a mistyped command must not
    // leave a load, and so a raised number, behind.
    std::string_view path;
    size_t next = 0;
    if (words[0] == "--library") {
        if (words.size() < 2 || words[1].empty()) return usage_error("--library needs a path");
        path = words[1];
        next = 2;
    }
    std::vector<Command> commands;
    for (; next < words.size(); ++next) {
        std::string_view word = words[next];
        if (!is_command(word)) return usage_error("unknown command: " + std::string(word));
        Command command{word, 0, 0, {}};
        if (word == "threads") {
            if (next + 2 >= words.size()) return usage_error("threads needs two counts");
            command.threads = count_of(words[next + 1], 1, MOST_THREADS);
            command.pairs = count_of(words[next + 2], 0, MOST_PAIRS);
            if (command.threads < 0 || command.pairs < 0)
                return usage_error("threads needs a count of 1 to 1024 threads and one of 0 to 100000000 pairs");
            next += 2;
        } else if (word == "fork-children") {
            if (next + 3 >= words.size()) return usage_error("fork-children needs two counts and a folder");
            command.threads = count_of(words[next + 1], 1, MOST_THREADS);
            command.pairs = count_of(words[next + 2], 1, MOST_CHILDREN);
            command.folder = words[next + 3];
            if (command.threads < 0 || command.pairs < 0 || command.folder.empty())
                return usage_error("fork-children needs a count of 1 to 1024 threads, one of 1 to 1000 children and a folder");
            next += 3;
        }
        commands.push_back(command);
    }

    Loaded_Library library{};
    int status = 0;
    Report_Relay relay_thread;
    try {
        if (catch_reports()) start_relay(relay_thread);
    } catch (...) {
        report("the library's reports cannot be watched: out of threads");
    }
    for (const Command& command : commands) {
        try {
            if (!run_command(command, path, library, peak_memory_at_start)) status = COMMAND_FAILED;
        } catch (...) {
            report("out of memory");
            status = COMMAND_FAILED;
        }
    }
    if (library.module != nullptr) unload_library(library);
    stop_relay(relay_thread);
    if (status == 0 && (library_reported || got_nan)) status = COMMAND_FAILED;
    return status;
}
