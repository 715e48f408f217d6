// Hosts started at once in one project, each loading the library once: how long until the last
// has loaded and how much CPU time they spent waiting, beside the floor (tools/measure: the
// least work of a durable shared counter) that waits for its locks in the kernel. Also: loads that hit their bound, and
// whether the file ends exact. Natively, or under Wine with --wine=BUILD_DIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"

namespace {

namespace fs = std::filesystem;
using tavrel::windows_path;

constexpr const char* USAGE =
    "usage: tavrel_hosts_bench [--library=PATH] [--floor=PATH] [--wine=BUILD_DIR] [--hosts=N,N,...]\n"
    "                          [--rounds=R] [benchmark options]\n"
    "\n"
    "Starts N hosts at once in one temporary project (build file at 0$), released together by\n"
    "closing one start pipe; each loads the library once, which prints its lines (to /dev/null)\n"
    "and raises the number. Every round runs the library and the floor in turns.\n"
    "\n"
    "  --library=PATH   the library to measure (default: this build's tavrel_helper)\n"
    "  --floor=PATH     what to measure it against (default: this build's floor that waits\n"
    "                   for its locks in the kernel, tavrel_floor_blocking)\n"
    "  --wine=BUILD_DIR run Windows hosts (BUILD_DIR/tavrel_host.exe through BUILD_DIR/wine-run)\n"
    "                   with BUILD_DIR/tavrel_helper.dll against BUILD_DIR/tavrel_floor.dll,\n"
    "                   which waits on its named mutex; N = 8, 16, 32\n"
    "  --hosts=LIST     the numbers of hosts (default 8,32,128,512 natively)\n"
    "  --rounds=R       rounds of each N (default 5 natively, 3 under Wine)\n"
    "\n"
    "Counters: library_ms and floor_ms (median wall time from the release to the last host's\n"
    "end), ratio (their quotient, the target), library_cpu_ms and floor_cpu_ms (median user+sys\n"
    "time of all hosts: natively of the loads alone, under Wine of the whole host processes),\n"
    "cpu_ratio, longest_ms (the slowest single load of the library, natively), under Wine\n"
    "library_loads_ms, floor_loads_ms and loads_ratio (the span from the first host's wake to\n"
    "the last host's end of load, without Wine's teardown of the processes), past_bound\n"
    "(loads of the library that reported lock.taken, all rounds), reports (any other report\n"
    "of either), not_exact (rounds of either whose file did not end at N$).\n";

struct Settings {
    tavrel::Library_Pair libraries{TAVREL_BENCH_LIBRARY, TAVREL_BENCH_FLOOR, "", false, false};  // no Wine build: native hosts
    // Used natively only: the program that is started as each host, with the library's path as its
    // one argument.
    std::string loader = TAVREL_BENCH_LOADER;
    // An empty list, like 0 rounds, means not given; main picks the default once it knows whether
    // Wine is used.
    std::vector<int> hosts;
    int rounds = 0;
};

Settings settings;

// What one library did in one round. loads_ms stays 0 natively and longest_ms stays 0 under Wine,
// so each is reported only where it is measured.
struct Round {
    double wall_ms;
    double loads_ms;  // under Wine: from the first host's wake to the last host's end of load
    // Natively the sum of what the hosts measured around their loads; under Wine the whole CPU
    // time of the processes as the kernel accounts it.
    double cpu_ms;
    double longest_ms;
    int lock_taken;
    int other_reports;
    bool exact;
};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double milliseconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3; }

// A file that cannot be opened reads as empty text, so a missing build file counts as not exact.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes on behind each match, so matches do not overlap.
int count_of(const std::string& text, const std::string& word) {
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) count++;
    return count;
}

// Call it directly after the failing system call, before another one can overwrite errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Forks one host with the start pipe as its standard input, its lines on /dev/null, its
// reports in `errors` and, natively, the ready pipe as descriptor 3.
pid_t start_host(const std::vector<std::string>& command, const fs::path& directory, int start_read, int ready_write,
                 int errors) {
    // Built before the fork, so the child has only system calls left to make. The pointers refer
    // to the strings of command, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        // The order matters: the errors file may itself be descriptor 3, so it is copied to 2
        // before the ready pipe takes its place. The originals are close-on-exec, but copies made
        // by dup2 are not, so these survive execv.
        if (chdir(directory.c_str()) != 0 || dup2(start_read, 0) < 0 || dup2(null, 1) < 0 || dup2(errors, 2) < 0 ||
            (ready_write >= 0 && dup2(ready_write, 3) < 0))
            _exit(127);
        // Also drops the inherited write end of the start pipe. If a host kept it open, the
        // parent's close would not end anyone's standard input, and all would wait for ever.
        closefrom(4);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits until `ready` says every host waits on the start pipe: natively a byte each on the
// ready pipe, under Wine the host's own line on standard error.
void wait_until_ready(int hosts, int ready_read, const fs::path& errors) {
    auto start = std::chrono::steady_clock::now();
    int seen = 0;
    while (seen < hosts) {
        // Looked at on every pass; poll gives up after 1 s at most, so the limit is noticed even
        // when no host says anything.
        if (milliseconds_since(start) > 300'000) throw std::runtime_error("the hosts did not start within 300 s");
        if (ready_read >= 0) {
            pollfd ready{ready_read, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) continue;
            char bytes[512];
            // Asks for no more than the bytes still missing, so nothing that follows the ready
            // bytes on this pipe is swallowed; run_round reads the load records from it later.
            ssize_t got = read(ready_read, bytes, std::min<size_t>(sizeof bytes, static_cast<size_t>(hosts - seen)));
            // The pipe reports its end only when no process holds the write end any more, which is
            // why run_round closes the parent's copy first.
            if (got <= 0) throw std::runtime_error("a host ended before it was ready");
            seen += static_cast<int>(got);
        } else {
            // The whole file is counted afresh each time, so the count replaces the old one and is
            // not added to it.
            seen = count_of(read_file(errors), "waiting for the end of standard input");
            if (seen < hosts) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Under Wine a host's end includes Wine's own teardown of the process, which takes longer
// than the load and varies widely; each host's steady clock (shared by every process of the
// machine) after its wake and after its load gives the loads' own span: from the earliest
// clock to the latest.
double loads_span_ms(const std::string& reports) {
    const std::string word = "host: clock ";
    long long earliest = 0, latest = 0;
    bool seen = false;
    for (size_t at = reports.find(word); at != std::string::npos; at = reports.find(word, at + word.size())) {
        long long clock = std::atoll(reports.c_str() + at + word.size());
        // The first clock sets both ends; starting from the initial 0 would make 0 the earliest
        // for good.
        earliest = seen ? std::min(earliest, clock) : clock;
        latest = seen ? std::max(latest, clock) : clock;
        seen = true;
    }
    return static_cast<double>(latest - earliest) / 1e3;
}

Round run_round(const std::string& library, int hosts) {
    char pattern[] = "/tmp/tavrel-hosts-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    fs::path project = pattern;
    fs::create_directories(project / "datafiles");
    fs::create_directories(project / "tools" / "run");
    std::ofstream(project / "datafiles" / "build.txt", std::ios::binary) << "0$";
    fs::path errors_path = project / "errors.txt";
    // Opened for appending and shared by all hosts, so their reports gather in one file instead of
    // overwriting each other.
    int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The ready pipe stays at -1 under Wine, and both start_host and wait_until_ready take that as
    // the sign to do without it.
    int start_pipe[2], ready_pipe[2] = {-1, -1};
    if (errors < 0 || pipe2(start_pipe, O_CLOEXEC) != 0) fail("pipe");
    bool wine = !settings.libraries.wine_build.empty();
    if (!wine && pipe2(ready_pipe, O_CLOEXEC) != 0) fail("pipe");

    std::vector<std::string> command;
    if (wine)
        command = {settings.libraries.wine_build + "/wine-run", settings.libraries.wine_build + "/tavrel_host.exe", "--library",
                   windows_path(library), "wait-stdin", "clock", "load", "clock"};
    else
        command = {settings.loader, library};
    std::vector<pid_t> children;
    for (int i = 0; i < hosts; i++)
        children.push_back(start_host(command, project / "tools" / "run", start_pipe[0], ready_pipe[1], errors));
    // The hosts have their own copies now. The parent must give up its write end of the ready pipe
    // in particular, or the record loop below would block instead of meeting the end of the pipe.
    close(start_pipe[0]);
    close(errors);
    if (ready_pipe[1] >= 0) close(ready_pipe[1]);
    wait_until_ready(hosts, ready_pipe[0], errors_path);

    Round round{0, 0, 0, 0, 0, 0, false};
    // Read just before the close, so the time to wake the hosts is part of the wall time.
    auto released = std::chrono::steady_clock::now();
    close(start_pipe[1]);
    double process_cpu_ms = 0;
    int failed = 0;
    for (int left = hosts; left > 0; left--) {
        int status;
        rusage usage;
        // Takes the hosts in whatever order they end. The usage covers the reaped process and the
        // descendants it has itself waited for.
        if (wait4(-1, &status, 0, &usage) < 0) fail("wait4");
        process_cpu_ms += milliseconds_of(usage.ru_utime) + milliseconds_of(usage.ru_stime);
        // Adds 1 for a host that was killed by a signal or ended with a status other than 0.
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    round.wall_ms = milliseconds_since(released);
    round.cpu_ms = process_cpu_ms;
    if (!wine) {
        double load_cpu_ms = 0;
        int64_t record[3];
        // A record is the load's duration, then two CPU times that are added up, all in
        // microseconds. They are read only after every host has ended, so they must fit in the
        // pipe meanwhile: 512 records of 24 bytes are 12288 bytes, well below Linux's usual 65536.
        // The end of the pipe ends the loop.
        while (read(ready_pipe[0], record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
            round.longest_ms = std::max(round.longest_ms, static_cast<double>(record[0]) / 1e3);
            load_cpu_ms += static_cast<double>(record[1] + record[2]) / 1e3;
        }
        // Replaces the figure for the whole processes, which also holds the start of the host
        // program.
        round.cpu_ms = load_cpu_ms;
        close(ready_pipe[0]);
    }
    std::string reports = read_file(errors_path);
    if (wine) round.loads_ms = loads_span_ms(reports);
    round.lock_taken = count_of(reports, "lock.taken");
    // A lock.taken report is taken to be one of the runtime assertions, so it is subtracted: 3
    // assertions with 2 lock.taken among them leave 1 other report.
    round.other_reports = count_of(reports, "runtime assertion") - round.lock_taken + count_of(reports, "Invalid slice");
    // The file starts at 0$ and each load raises the number by one, so 32 hosts must leave exactly
    // 32$. A lost update leaves a smaller number.
    round.exact = read_file(project / "datafiles" / "build.txt") == std::to_string(hosts) + "$";
    fs::remove_all(project);
    // Thrown only after the project is gone, so a failed round leaves no folder behind; the
    // reports were read before that. They are cut to 500 characters, as hundreds of hosts may
    // repeat the same line.
    if (failed > 0) {
        throw std::runtime_error(std::to_string(failed) + " of " + std::to_string(hosts) + " hosts failed with " +
                                 library + "; they said: " + reports.substr(0, 500));
    }
    return round;
}

// For an even count the mean of the two middle values: 3, 5, 8 and 10 give 6.5. Needs at least one
// value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void hosts_at_once(benchmark::State& state) {
    int hosts = static_cast<int>(state.range(0));
    std::vector<double> library_ms, floor_ms, library_loads_ms, floor_loads_ms, library_cpu_ms, floor_cpu_ms;
    double longest_ms = 0;
    int past_bound = 0, reports = 0, not_exact = 0;
    bool library_first = true;
    for (auto _ : state) {
        try {
            Round library{}, floor{};
            if (library_first) {
                library = run_round(settings.libraries.library, hosts);
                floor = run_round(settings.libraries.floor, hosts);
            } else {
                floor = run_round(settings.libraries.floor, hosts);
                library = run_round(settings.libraries.library, hosts);
            }
            library_first = !library_first;  // a machine that slows down weighs on both alike
            // The time column shows the library's round alone, converted from milliseconds to
            // seconds.
            state.SetIterationTime(library.wall_ms / 1e3);
            library_ms.push_back(library.wall_ms);
            floor_ms.push_back(floor.wall_ms);
            library_loads_ms.push_back(library.loads_ms);
            floor_loads_ms.push_back(floor.loads_ms);
            library_cpu_ms.push_back(library.cpu_ms);
            floor_cpu_ms.push_back(floor.cpu_ms);
            longest_ms = std::max(longest_ms, library.longest_ms);
            past_bound += library.lock_taken;
            // Only the library's lock.taken reports count as past_bound; one from the floor is
            // unexpected and goes with the other reports.
            reports += library.other_reports + floor.other_reports + floor.lock_taken;
            // Adds up to 2 a round, one for each library, so 5 rounds can reach 10.
            not_exact += !library.exact + !floor.exact;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            // Leaves before the counters, so no median is taken of rounds that are incomplete or
            // of none at all.
            return;
        }
    }
    state.counters["library_ms"] = median(library_ms);
    state.counters["floor_ms"] = median(floor_ms);
    // The quotient of the two medians, not the median of each round's quotient, so it always
    // agrees with the two counters above.
    state.counters["ratio"] = median(library_ms) / median(floor_ms);
    state.counters["library_cpu_ms"] = median(library_cpu_ms);
    state.counters["floor_cpu_ms"] = median(floor_cpu_ms);
    state.counters["cpu_ratio"] = median(library_cpu_ms) / median(floor_cpu_ms);
    if (settings.libraries.wine_build.empty()) {
        state.counters["longest_ms"] = longest_ms;
    } else {
        state.counters["library_loads_ms"] = median(library_loads_ms);
        state.counters["floor_loads_ms"] = median(floor_loads_ms);
        state.counters["loads_ratio"] = median(library_loads_ms) / median(floor_loads_ms);
    }
    state.counters["past_bound"] = past_bound;
    state.counters["reports"] = reports;
    state.counters["not_exact"] = not_exact;
}

// "8,32" gives 8 and 32, and a comma at the end adds nothing. Empty text gives an empty list,
// which main treats as not given.
std::vector<int> parse_list(const std::string& text) {
    std::vector<int> values;
    std::stringstream in(text);
    for (std::string word; std::getline(in, word, ',');) values.push_back(std::stoi(word));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    auto take_own = [](const std::string& word) {
        std::string value;
        if (tavrel::option_value(word, "--hosts=", value)) return settings.hosts = parse_list(value), true;
        if (tavrel::option_value(word, "--rounds=", value)) return settings.rounds = std::stoi(value), true;
        return false;
    };
    if (!tavrel::take_arguments(argc, argv, USAGE, settings.libraries, take_own, rest)) return 0;
    if (!tavrel::settle_libraries(settings.libraries, "tavrel_hosts_bench")) return 1;
    bool wine = !settings.libraries.wine_build.empty();
    if (settings.hosts.empty()) settings.hosts = wine ? std::vector<int>{8, 16, 32} : std::vector<int>{8, 32, 128, 512};
    if (settings.rounds == 0) settings.rounds = wine ? 3 : 5;
    for (int hosts : settings.hosts)
        benchmark::RegisterBenchmark(wine ? "wine_hosts_at_once" : "hosts_at_once", hosts_at_once)
            ->Arg(hosts)
            ->Iterations(settings.rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return tavrel::run_benchmarks(rest);
}
