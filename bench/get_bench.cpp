// What a get and a raise cost a host that calls them often: the library's against the floor's
// (the least work a durable shared counter must do, tools/measure), called in turns in one
// process, the disk's own reads and writes per raise, and the share of a loop of 60 frames a
// second that goes to one get a frame. Natively in this process (the library and the floor
// loaded side by side), or under Wine with --wine=BUILD_DIR, where
// BUILD_DIR/tavrel_get_loop.exe does the gets in one Windows host.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_kit.h"
#include "tavrel_facts.h"

#ifdef TAVREL_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;
using tavrel::windows_path;

constexpr const char* USAGE =
    "usage: tavrel_get_bench [--library=PATH] [--floor=PATH] [--wine=BUILD_DIR] [--calls=N]\n"
    "                        [--seconds=S] [--rounds=R] [benchmark options]\n"
    "\n"
    "In a temporary project whose build file holds 0$, and whose folder is left to settle for\n"
    "6 s first (a Windows call checks the path in full while its folder changed within 5 s):\n"
    "  get_in_turns    N gets of the library and N of the floor, in turns; counters\n"
    "                  library_us and floor_us (the medians), ratio (their quotient: the target\n"
    "                  is at most 1.5 natively and under Wine), library_p99_us, floor_p99_us\n"
    "  raise_in_turns  N/4 raises (next_build_number: read, write, sync in one turn) of the\n"
    "                  library and of the floor in turns, and of SQLite where the build has it\n"
    "                  (one row updated in autocommit, WAL, synchronous FULL, its statement\n"
    "                  prepared once); counters library_us, floor_us, ratio (target 1.15),\n"
    "                  sqlite_us and sqlite_ratio (library / SQLite, target 0.7)\n"
    "  device_io       R rounds of N/20 raises of each in turns, around each batch the\n"
    "                  completed writes of the disk that holds the project\n"
    "                  (/sys/dev/block/MAJ:MIN/stat, the whole disk: other work on it counts)\n"
    "                  and the pages this process had read from storage (/proc/self/io);\n"
    "                  counters library_writes, floor_writes (per raise, medians of the rounds),\n"
    "                  writes_ratio (target 1.1), library_reads, floor_reads (pages per raise,\n"
    "                  target 0.05 on a local disk), sqlite_writes, sqlite_reads; natively only\n"
    "  beyond_floor    N/4 times each step that the library takes beyond the floor, alone: the\n"
    "                  second lock byte, the identity check, the file system's type, the size\n"
    "                  limit, the file read anew before a write, and the pages dropped and read\n"
    "                  from the disk (as where they may not be the machine's own); the medians\n"
    "  frames_60_hz    one get a frame, 60 frames a second for S seconds, of the library\n"
    "                  (floor:0) and of the floor (floor:1);\n"
    "                  counters share_pct (of the wall time spent in the gets), median_us,\n"
    "                  p99_us, late_frames (gets that ended past their frame's end), frames\n"
    "\n"
    "  --library=PATH   the library (default: this build's libtavrel_helper)\n"
    "  --floor=PATH     the floor (default: this build's tavrel_floor, tools/measure/floor_*.c)\n"
    "  --wine=BUILD_DIR run the gets under Wine instead: BUILD_DIR/tavrel_get_loop.exe with\n"
    "                   BUILD_DIR/tavrel_helper.dll against BUILD_DIR/tavrel_floor.dll\n"
    "  --calls=N        gets of each in turns (default 2000 natively, 1000 under Wine)\n"
    "  --seconds=S      the frame loop's length (default 10)\n"
    "  --rounds=R       rounds of device_io (default 9)\n"
    "\n"
    "The libraries' lines go to /dev/null.\n";

struct Settings {
    tavrel::Library_Pair libraries{TAVREL_BENCH_LIBRARY, TAVREL_BENCH_FLOOR, "", false, false};
    int calls = 0;
    double seconds = 10;
    int rounds = 9;
};

Settings settings;

std::vector<fs::path> made_projects;  // removed once the benchmarks have run

// A project tree of its own: datafiles/build.txt at 0$ and tools/run, the folder the gets run
// in, two folders below the root as the library's default path expects.
struct Project {
    fs::path root;
    fs::path run;
};

// Each call costs at least the 6 s of the wait below, so callers keep the result in a static and
// share it between benchmarks.
Project make_project() {
    std::string pattern = (fs::temp_directory_path() / "tavrel_get_bench.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so pattern holds the real path from
    // here on.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    Project project{pattern, fs::path(pattern) / "tools" / "run"};
    // Noted before anything is created inside, so that main's clean-up knows the folder even if a
    // later step throws.
    made_projects.push_back(project.root);
    fs::create_directories(project.root / "datafiles");
    fs::create_directories(project.run);
    // The temporary stream closes at the end of this statement, so the file is complete, and the
    // folder's last change made, before the wait starts.
    std::ofstream(project.root / "datafiles" / "build.txt", std::ios::binary) << "0$";
    // A Windows call trusts a folder's change time only once it is 5 s old.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return project;
}

// Nearest-rank quantile: sorts its own copy, so the caller's samples keep their order, and rounds
// share * (n - 1) to the nearest index. With 2000 samples the median is at 999.5 + 0.5, index
// 1000, the upper of the two middle values; the 99th percentile is at 1979.01 + 0.5, cut to index
// 1979. Needs at least one value, since n - 1 would wrap around for none.
double quantile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
}

double microseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// Standard output on /dev/null while the libraries load and are called: each keeps a
// duplicate of descriptor 1 from its load.
struct Quiet_Output {
    // The real standard output, held under another number until the destructor puts it back; an
    // object of this type must therefore end before results are meant to be seen.
    int kept;
    Quiet_Output() : kept(dup(1)) {
        // Text still in the stdio buffer belongs to the real output; without the flush it could be
        // written later, to /dev/null.
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet_Output() {
        dup2(kept, 1);
        close(kept);
    }
};

using Get = double (*)();

// Both libraries export a function of the same name. RTLD_LOCAL keeps their symbols apart, and the
// lookup through each one's own handle finds the right one. RTLD_NOW resolves all functions at
// load, so no timed call pays for lazy binding. The handle is never closed, which keeps the
// returned pointer valid until the process ends.
Get load_get(const std::string& library, const char* name) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) throw std::runtime_error(library + " has no " + name);
    // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    Get get;
    std::memcpy(&get, &symbol, sizeof get);
    return get;
}

// Loaded once for the whole run, in one project, so that both benchmarks meet warm libraries.
struct Native {
    Project project;
    Get library;
    Get floor;
    Get library_next;
    Get floor_next;
};

Native& native() {
    static Native loaded = [] {
        Native made{make_project(), nullptr, nullptr, nullptr, nullptr};
        fs::current_path(made.project.run);
        Quiet_Output quiet;
        made.library = load_get(settings.libraries.library, "get_build_number");
        made.floor = load_get(settings.libraries.floor, "get_build_number");
        made.library_next = load_get(settings.libraries.library, "next_build_number");
        made.floor_next = load_get(settings.libraries.floor, "next_build_number");
        return made;
    }();
    return loaded;
}

#ifdef TAVREL_BENCH_SQLITE
// A counter in SQLite as a durable store keeps one: a row updated in autocommit, WAL with a
// sync of every commit, the statement prepared once, in the project's folder.
struct Sqlite_Counter {
    sqlite3* db = nullptr;
    sqlite3_stmt* raise = nullptr;
};

Sqlite_Counter& sqlite_counter() {
    static Sqlite_Counter counter = [] {
        Sqlite_Counter made;
        fs::path file = native().project.root / "datafiles" / "counter.db";
        auto run = [&](const char* sql) {
            if (sqlite3_exec(made.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(made.db));
        };
        if (sqlite3_open(file.c_str(), &made.db) != SQLITE_OK) throw std::runtime_error("sqlite: cannot open");
        run("PRAGMA journal_mode=WAL");
        run("PRAGMA synchronous=FULL");
        run("CREATE TABLE counter(n INTEGER NOT NULL)");
        run("INSERT INTO counter VALUES (0)");
        if (sqlite3_prepare_v2(made.db, "UPDATE counter SET n = n + 1 RETURNING n", -1, &made.raise, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(made.db));
        return made;
    }();
    return counter;
}

double sqlite_raise() {
    Sqlite_Counter& counter = sqlite_counter();
    double number = std::nan("");
    if (sqlite3_step(counter.raise) == SQLITE_ROW) number = static_cast<double>(sqlite3_column_int64(counter.raise, 0));
    while (sqlite3_step(counter.raise) == SQLITE_ROW) {
    }
    sqlite3_reset(counter.raise);
    return number;
}
#endif

// The raises to measure, each a call that reads, raises and syncs in one turn: the library's,
// the floor's and, where the build has it, SQLite's.
std::vector<std::pair<std::string, Get>> raises() {
    Native& loaded = native();
    std::vector<std::pair<std::string, Get>> made{{"library", loaded.library_next}, {"floor", loaded.floor_next}};
#ifdef TAVREL_BENCH_SQLITE
    sqlite_counter();
    made.emplace_back("sqlite", sqlite_raise);
#endif
    return made;
}

void raise_in_turns_native(benchmark::State& state) {
    auto calls = raises();
    std::map<std::string, std::vector<double>> times;
    {
        Quiet_Output quiet;
        for (auto _ : state) {
            for (auto& [name, raise] : calls) {
                auto start = std::chrono::steady_clock::now();
                double got = raise();
                auto end = std::chrono::steady_clock::now();
                if (got != got) {
                    state.SkipWithError((name + "'s raise gave NaN").c_str());
                    return;
                }
                times[name].push_back(microseconds_between(start, end));
                if (name == "library") state.SetIterationTime(microseconds_between(start, end) / 1e6);
            }
        }
    }
    for (auto& [name, values] : times) state.counters[name + "_us"] = quantile(values, 0.5);
    state.counters["ratio"] = state.counters["library_us"] / state.counters["floor_us"];
    if (times.count("sqlite") != 0) state.counters["sqlite_ratio"] = state.counters["library_us"] / state.counters["sqlite_us"];
}

// The disk's completed writes (the fifth figure of its stat file: the whole disk's, so other
// work on it counts too) and the pages that this process had read from storage
// (/proc/self/io's read_bytes, its own alone: the disk's reads would count every other
// process's).
struct Device_Counts {
    double reads, writes;
};

double pages_read_from_storage() {
    std::ifstream in("/proc/self/io");
    for (std::string name; in >> name;) {
        double value;
        in >> value;
        if (name == "read_bytes:") return value / 4096;
    }
    throw std::runtime_error("no read_bytes in /proc/self/io");
}

fs::path device_stat(const fs::path& file) {
    struct stat status;
    if (stat(file.c_str(), &status) != 0) throw std::runtime_error("stat failed");
    return "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)) + "/stat";
}

Device_Counts device_counts(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    double figures[5] = {};
    for (double& figure : figures) in >> figure;
    if (!in) throw std::runtime_error("cannot read " + stat_file.string());
    return {pages_read_from_storage(), figures[4]};
}

void device_io_native(benchmark::State& state) {
    auto calls = raises();
    fs::path stat_file;
    try {
        stat_file = device_stat(native().project.root / "datafiles" / "build.txt");
        device_counts(stat_file);
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("no disk to count: ") + error.what()).c_str());
        return;
    }
    int batch = std::max(1, settings.calls / 20);
    std::map<std::string, std::vector<double>> reads, writes;
    bool forward = true;
    {
        Quiet_Output quiet;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            for (int round = 0; round < settings.rounds; round++) {
                std::vector<std::pair<std::string, Get>> order = calls;
                if (!forward) std::reverse(order.begin(), order.end());
                forward = !forward;  // a disk that other work keeps busy weighs on each alike
                for (auto& [name, raise] : order) {
                    Device_Counts before = device_counts(stat_file);
                    for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(raise());
                    Device_Counts after = device_counts(stat_file);
                    reads[name].push_back((after.reads - before.reads) / batch);
                    writes[name].push_back((after.writes - before.writes) / batch);
                }
            }
            state.SetIterationTime(microseconds_between(start, std::chrono::steady_clock::now()) / 1e6);
        }
    }
    for (auto& [name, values] : writes) state.counters[name + "_writes"] = quantile(values, 0.5);
    for (auto& [name, values] : reads) state.counters[name + "_reads"] = quantile(values, 0.5);
    state.counters["writes_ratio"] = state.counters["library_writes"] / state.counters["floor_writes"];
}

void get_in_turns_native(benchmark::State& state) {
    Native& loaded = native();
    std::vector<double> library_us, floor_us;
    {
        // The inner block ends the redirection before the figures are worked out and the benchmark
        // returns to the reporter.
        Quiet_Output quiet;
        for (auto _ : state) {
            // Three clock readings bound two calls: middle ends the library's interval and starts
            // the floor's. Taking turns within one iteration exposes both to the same changes in
            // machine load.
            auto start = std::chrono::steady_clock::now();
            double got = loaded.library();
            auto middle = std::chrono::steady_clock::now();
            double floor_got = loaded.floor();
            auto end = std::chrono::steady_clock::now();
            // Placed after the last reading so that it adds nothing to either interval; it keeps
            // the results from being optimized away.
            benchmark::DoNotOptimize(got + floor_got);
            library_us.push_back(microseconds_between(start, middle));
            floor_us.push_back(microseconds_between(middle, end));
            // The time column shows the library's get alone, in seconds as Google Benchmark
            // expects; the floor appears only in the counters.
            state.SetIterationTime(microseconds_between(start, middle) / 1e6);
        }
    }
    double library = quantile(library_us, 0.5), floor = quantile(floor_us, 0.5);
    state.counters["library_us"] = library;
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = library / floor;
    state.counters["library_p99_us"] = quantile(library_us, 0.99);
    state.counters["floor_p99_us"] = quantile(floor_us, 0.99);
}

// What the library's calls do beyond the floor's, each step alone on the project's own build
// file, medians of N: the second lock byte (taken and given back), the identity check (statx
// of the locked file for its inode and type, stat of the path), the file system's type
// (fstatfs), the file-size limit (prlimit64), the file read anew before a write (pread), and
// where the pages may not be the machine's own (a distributed file system) the pages dropped
// and the read that then reaches the disk.
void beyond_floor_native(benchmark::State& state) {
    Native& loaded = native();
    (void)loaded;
    const char* path = TAVREL_BUILD_PATH;
    int file = open(path, O_RDWR | O_CLOEXEC);
    if (file < 0) {
        state.SkipWithError("cannot open the build file");
        return;
    }
    char bytes[64];
    struct flock byte = {};
    byte.l_whence = SEEK_SET;
    byte.l_start = TAVREL_OLD_LOCKED_BYTE_OFFSET;
    byte.l_len = 1;
    auto second_byte = [&] {
        byte.l_type = F_WRLCK;
        fcntl(file, F_OFD_SETLK, &byte);
        byte.l_type = F_UNLCK;
        fcntl(file, F_OFD_SETLK, &byte);
    };
    auto identity = [&] {
        struct statx locked;
        struct stat named;
        statx(file, "", AT_EMPTY_PATH, STATX_INO | STATX_TYPE, &locked);
        stat(path, &named);
    };
    auto file_system_type = [&] {
        struct statfs type;
        fstatfs(file, &type);
    };
    auto size_limit = [&] {
        struct rlimit limit;
        prlimit(0, RLIMIT_FSIZE, nullptr, &limit);
    };
    auto read_anew = [&] { benchmark::DoNotOptimize(pread(file, bytes, sizeof bytes, 0)); };
    auto dropped_pages = [&] {
        posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
        benchmark::DoNotOptimize(pread(file, bytes, sizeof bytes, 0));
    };
    std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"second_byte_us", second_byte}, {"identity_check_us", identity}, {"fs_type_us", file_system_type},
        {"size_limit_us", size_limit},   {"read_anew_us", read_anew},     {"dropped_pages_us", dropped_pages}};
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        for (auto& [name, step] : steps) {
            auto start = std::chrono::steady_clock::now();
            step();
            times[name].push_back(microseconds_between(start, std::chrono::steady_clock::now()));
        }
    }
    close(file);
    for (auto& [name, values] : times) state.counters[name] = quantile(values, 0.5);
    state.SetIterationTime(0);
}

// One get a frame of the library (argument 0) or of the floor (1).
void frames_60_hz_native(benchmark::State& state) {
    Native& loaded = native();
    Get get = state.range(0) == 0 ? loaded.library : loaded.floor;
    // Registered with one iteration, so a single pass of this body is the whole frame loop.
    for (auto _ : state) {
        Quiet_Output quiet;
        const auto frame = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / 60));
        // The default 10 s make 600 frames.
        int count = static_cast<int>(settings.seconds * 60);
        std::vector<double> call_us;
        double in_calls = 0;
        int late = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++) {
            // Counted from the common start, not from the previous frame, so oversleeping does not
            // add up. After a late get, sleep_until returns at once for a frame whose start has
            // passed, and the loop catches up.
            auto frame_start = start + i * frame;
            std::this_thread::sleep_until(frame_start);
            auto before = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(get());
            auto after = std::chrono::steady_clock::now();
            call_us.push_back(microseconds_between(before, after));
            in_calls += call_us.back();
            if (after > frame_start + frame) late++;
        }
        // Taken right after the last get, without waiting out its frame: 600 frames last about 599
        // periods, 9.98 s. If each get took 50 us, in_calls would be 30000 us and the share 100 *
        // 30000 / 9980000, about 0.3 percent.
        double wall = microseconds_between(start, std::chrono::steady_clock::now());
        state.SetIterationTime(wall / 1e6);
        state.counters["frames"] = count;
        state.counters["share_pct"] = 100 * in_calls / wall;
        state.counters["median_us"] = quantile(call_us, 0.5);
        state.counters["p99_us"] = quantile(call_us, 0.99);
        state.counters["late_frames"] = late;
    }
}

// Runs the Windows get loop in the project's run folder and takes the name=value pairs of the
// last line it writes to standard error.
std::map<std::string, double> run_get_loop(const Project& project, const std::vector<std::string>& arguments) {
    // Kept in the project's root, so that creating it leaves the change times of datafiles and
    // tools/run as they were. The shell empties it at each run, so figures of an earlier run
    // cannot be read again.
    fs::path errors = project.root / "get_loop.err";
    std::string command = "cd '" + project.run.string() + "' && '" + settings.libraries.wine_build + "/wine-run' '" +
                          settings.libraries.wine_build + "/tavrel_get_loop.exe'";
    // Single quotes keep the shell from reading the backslashes of Windows paths as escapes.
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " >/dev/null 2>'" + errors.string() + "'";
    int status = std::system(command.c_str());
    std::ifstream in(errors);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked only after the file has been read, so the exception carries what the program said.
    if (status != 0) throw std::runtime_error("tavrel_get_loop.exe failed: " + text);
    std::map<std::string, double> figures;
    // The search starts at the character before the final newline, so it finds the end of the line
    // before the last. For "a\nx=1 y=2\n", 10 characters, it starts at index 8, finds index 1 and
    // keeps the text from index 2. With a single line rfind returns npos, and npos + 1 is 0: the
    // whole text is kept.
    std::istringstream pairs(text.substr(text.rfind('\n', text.size() - 2) + 1));
    std::string pair;
    while (pairs >> pair) {
        size_t equals = pair.find('=');
        // Words without an equals sign are passed over; a value that is no number makes stod
        // throw.
        if (equals != std::string::npos) figures[pair.substr(0, equals)] = std::stod(pair.substr(equals + 1));
    }
    return figures;
}

const Project& wine_project() {
    static Project project = make_project();
    return project;
}

void report(benchmark::State& state, const std::map<std::string, double>& figures, const char* time_figure) {
    for (const auto& [name, value] : figures) state.counters[name] = value;
    // The figures are in microseconds. A loop that did not report the wanted one gets a time of 0,
    // while its other figures still show.
    state.SetIterationTime(figures.count(time_figure) != 0 ? figures.at(time_figure) / 1e6 : 0);
}

// The Windows loop makes all its calls in one process, so one iteration here stands for
// settings.calls gets of each library. The library paths are made absolute before the child
// changes its folder.
void get_in_turns_wine(benchmark::State& state) {
    for (auto _ : state)
        report(state,
               run_get_loop(wine_project(), {"alternate", std::to_string(settings.calls), windows_path(settings.libraries.library),
                                             windows_path(settings.libraries.floor)}),
               "library_us");
}

void frames_60_hz_wine(benchmark::State& state) {
    bool floor = state.range(0) != 0;
    for (auto _ : state) {
        std::ostringstream seconds;
        seconds << settings.seconds;
        auto figures = run_get_loop(wine_project(), {"frames", seconds.str(), windows_path(floor ? settings.libraries.floor : settings.libraries.library)});
        report(state, figures, "median_us");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    auto take_own = [](const std::string& word) {
        std::string value;
        if (tavrel::option_value(word, "--calls=", value)) return settings.calls = std::stoi(value), true;
        if (tavrel::option_value(word, "--seconds=", value)) return settings.seconds = std::stod(value), true;
        if (tavrel::option_value(word, "--rounds=", value)) return settings.rounds = std::stoi(value), true;
        return false;
    };
    if (!tavrel::take_arguments(argc, argv, USAGE, settings.libraries, take_own, rest)) return 0;
    if (!tavrel::settle_libraries(settings.libraries, "tavrel_get_bench")) return 1;
    bool wine = !settings.libraries.wine_build.empty();
    if (settings.calls == 0) settings.calls = wine ? 1000 : 2000;
    if (wine) {
        benchmark::RegisterBenchmark("wine_get_in_turns", get_in_turns_wine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("wine_frames_60_hz", frames_60_hz_wine)->ArgName("floor")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
    } else {
        benchmark::RegisterBenchmark("get_in_turns", get_in_turns_native)->Iterations(settings.calls)->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("raise_in_turns", raise_in_turns_native)->Iterations(std::max(1, settings.calls / 4))->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("beyond_floor", beyond_floor_native)->Iterations(std::max(1, settings.calls / 4))->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("device_io", device_io_native)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("frames_60_hz", frames_60_hz_native)->ArgName("floor")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    int status = tavrel::run_benchmarks(rest);
    std::error_code ignored;
    for (const fs::path& root : made_projects) fs::remove_all(root, ignored);
    return status;
}
