// tavrel_heap_walk: loads and unloads a DLL in a loop and walks the process's heaps after
// chosen cycles, to show what each load keeps of its host's heap. A host that reloads its
// plugins must not grow without end.
//
//   tavrel_heap_walk [--library DLL] [--cycles N] [--at C,C,...] [--check FROM TO] [--expect-raised]
//
// It runs in a temporary project tree whose build file starts at "0$", with its standard
// output on NUL so that the library's lines go nowhere, and prints its figures when the loop is
// over: nothing is formed or printed between cycles, so the host's own heap stays as it was.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>

#include "project_layout.h"

namespace {

constexpr int MAX_POINTS = 64;
// Bounds the handle array in heap_in_use, which lies on the stack so that taking a measurement
// does not itself add a block to the heaps it measures.
constexpr DWORD MAX_HEAPS = 256;

struct Heap_Use {
    uint64_t bytes;  // in busy blocks, their overhead left out
    // The count the system reports, which includes a heap that could not be locked and so adds
    // nothing to `bytes`.
    DWORD heaps;
};

struct Options {
    const char* library = nullptr;
    long cycles = 410;
    // The order is free, since run compares every entry with the current cycle. An entry above
    // `cycles` is not reached and stays unmeasured: with --cycles 100 alone, these defaults give
    // figures for 0, 1, 2 and 10.
    long at[MAX_POINTS] = {0, 1, 2, 10, 110, 210, 310, 410};
    // Must match the number of values listed in `at`; parse_points sets both anew.
    int at_count = 8;
    // -1 means that no check was asked for. parse_count refuses negative numbers, so the command
    // line cannot produce it.
    long check_from = -1;
    long check_to = -1;
    bool expect_raised = false;
};

// Locks the heaps one at a time and adds up the sizes of their allocated blocks. Two results are
// comparable because the caller allocates nothing between them.
Heap_Use heap_in_use() {
    HANDLE heaps[MAX_HEAPS];
    DWORD count = GetProcessHeaps(MAX_HEAPS, heaps);
    Heap_Use use{0, count};
    for (DWORD i = 0; i < count && i < MAX_HEAPS; i++) {
        // The lock keeps other threads from changing the heap in the middle of the walk; each heap
        // locked here is unlocked before the next one.
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry;
        // A null lpData tells HeapWalk to begin at the heap's first entry. After that the entry
        // carries the position, so it must not be changed between calls.
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry))
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) use.bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return use;
}

// Takes a whole decimal number from 0 up: "12" passes, while "", "12x" and "-1" fail. `value` is
// overwritten even on failure, so callers must stop on false.
bool parse_count(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0;
}

bool parse_points(const char* text, Options& options) {
    // A given list replaces the defaults instead of adding to them; an empty text leaves the count
    // at 0 and is refused at the end.
    options.at_count = 0;
    for (const char* at = text; *at != '\0' && options.at_count < MAX_POINTS;) {
        char* end = nullptr;
        long cycle = std::strtol(at, &end, 10);
        // `end == at` catches an item without digits, as in "1,,2", and the last test catches a
        // number followed by something other than a comma, as in "10x".
        if (end == at || cycle < 0 || (*end != ',' && *end != '\0')) return false;
        options.at[options.at_count++] = cycle;
        at = *end == ',' ? end + 1 : end;
    }
    return options.at_count > 0;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // An option that lacks its value matches no branch below and ends in the final else, which
        // makes main print the usage.
        bool has_value = i + 1 < argc;
        if (std::strcmp(arg, "--library") == 0 && has_value) {
            options.library = argv[++i];
        } else if (std::strcmp(arg, "--cycles") == 0 && has_value) {
            if (!parse_count(argv[++i], options.cycles)) return false;
        } else if (std::strcmp(arg, "--at") == 0 && has_value) {
            if (!parse_points(argv[++i], options)) return false;
        } else if (std::strcmp(arg, "--check") == 0 && i + 2 < argc) {
            if (!parse_count(argv[i + 1], options.check_from) || !parse_count(argv[i + 2], options.check_to)) return false;
            // Steps over both values; the loop's own i++ then leaves the option itself behind.
            i += 2;
        } else if (std::strcmp(arg, "--expect-raised") == 0) {
            options.expect_raised = true;
        } else {
            return false;
        }
    }
    return true;
}

// The library beside this program unless another is named.
bool library_path(const Options& options, wchar_t (&path)[MAX_PATH]) {
    if (options.library != nullptr)
        return MultiByteToWideChar(CP_UTF8, 0, options.library, -1, path, MAX_PATH) > 0;
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to the buffer's size means the name was cut off, so it is refused rather than
    // used as a wrong path.
    if (length == 0 || length >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr) return false;
    // Ends the string just after the last backslash, so the program's own file name gives way to
    // the DLL's.
    slash[1] = L'\0';
    return wcscat_s(path, MAX_PATH, L"tavrel_helper.dll") == 0;
}

struct Project_Tree {
    std::filesystem::path root;
    std::filesystem::path build_file;
    std::filesystem::path run;  // the working directory
};

bool write_file(const wchar_t* path, const char* bytes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(std::strlen(bytes)), &written, nullptr);
    CloseHandle(file);
    return ok && written == std::strlen(bytes);
}

// A fresh tree laid out for the library's build path, the file holding "0$", and its working
// directory made the current one.
bool make_project_tree(Project_Tree& tree) {
    namespace fs = std::filesystem;
    tavrel::Project_Layout layout = tavrel::project_layout(TAVREL_BUILD_PATH);
    if (!layout.possible) return false;
    std::error_code error;
    // The process id keeps trees of hosts running at the same time apart.
    tree.root = fs::temp_directory_path(error) / ("tavrel_heap_walk." + std::to_string(GetCurrentProcessId()));
    if (error) return false;
    tree.run = tree.root / layout.working_directory;
    tree.build_file = tree.root / layout.build_file;
    fs::create_directories(tree.run, error);
    if (!error) fs::create_directories(tree.build_file.parent_path(), error);
    // The build file must exist before the first load, and the working directory must be set by
    // then, because the build path is relative to it.
    return !error && write_file(tree.build_file.c_str(), "0$") && SetCurrentDirectoryW(tree.run.c_str());
}

void remove_project_tree(const Project_Tree& tree) {
    std::error_code ignored;
    // Windows does not remove a directory that is a process's current one, so the process steps
    // out of the tree first.
    SetCurrentDirectoryW(tree.root.parent_path().c_str());
    std::filesystem::remove_all(tree.root, ignored);
}

// The build file's bytes, cut to what a small buffer holds.
void read_build_file(const Project_Tree& tree, char (&content)[64]) {
    // Set first so that a file that cannot be opened or read gives an empty text.
    content[0] = '\0';
    HANDLE file = CreateFileW(tree.build_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD got = 0;
    // One byte is held back for the terminating null: at most 63 bytes are read.
    if (ReadFile(file, content, sizeof content - 1, &got, nullptr)) content[got] = '\0';
    CloseHandle(file);
}

// Measures first and reports afterwards: figures are kept in fixed arrays during the loop, and the
// heap and build file checks run only once the loop is over. Gives 0, or 1 when the tree, a load
// or a requested check failed.
int run(const Options& options, const wchar_t* library) {
    long last = options.cycles;
    Heap_Use use[MAX_POINTS] = {};
    bool taken[MAX_POINTS] = {};

    Project_Tree tree;
    if (!make_project_tree(tree)) {
        std::fprintf(stderr, "tavrel_heap_walk: cannot make the project tree (error %lu)\n", GetLastError());
        return 1;
    }
    // The library takes the standard output it finds at load; ours stays for the figures.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    HANDLE figures = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, nul);

    DWORD load_error = 0;
    long cycle = 0;
    for (;; cycle++) {
        // Cycle 0 loads nothing, so point 0 shows the heap before the first load. With 410 cycles
        // the body runs 411 times and loads 410 times.
        if (cycle > 0) {
            HMODULE module = LoadLibraryW(library);
            if (module == nullptr) {
                // Saved at once, since the cleanup calls after the loop may replace the thread's
                // last error. `cycle` keeps the number of the failed load for the message.
                load_error = GetLastError();
                break;
            }
            FreeLibrary(module);
        }
        for (int i = 0; i < options.at_count; i++)
            if (options.at[i] == cycle) {
                use[i] = heap_in_use();
                taken[i] = true;
            }
        // Tested after the measurement, so that the last cycle can be a point too.
        if (cycle == last) break;
    }

    // Put back before NUL is closed, so that the process's standard output does not name a closed
    // handle.
    SetStdHandle(STD_OUTPUT_HANDLE, figures);
    CloseHandle(nul);
    char content[64];
    // Has to come before the tree is removed. Both stand ahead of the load_error test so that a
    // failed load also leaves no tree behind.
    read_build_file(tree, content);
    remove_project_tree(tree);
    if (load_error != 0) {
        std::fprintf(stderr, "tavrel_heap_walk: load %ld failed (error %lu)\n", cycle, load_error);
        return 1;
    }

    std::printf("library: %ls\n", library);
    for (int i = 0; i < options.at_count; i++)
        if (taken[i])
            std::printf("cycle %ld: %llu bytes in use in %lu heaps\n", options.at[i],
                        static_cast<unsigned long long>(use[i].bytes), use[i].heaps);
    std::printf("build file after %ld cycles: %s\n", last, content);

    int status = 0;
    // The first and the last point that were taken give the figure.
    int first = -1, final = -1;
    for (int i = 0; i < options.at_count; i++)
        if (taken[i] && options.at[i] >= 10) {
            // Points below cycle 10 are left out, so what the first loads keep does not count. The
            // list may be unsorted, hence the search for the lowest and highest cycle.
            if (first < 0 || options.at[i] < options.at[first]) first = i;
            if (final < 0 || options.at[i] > options.at[final]) final = i;
        }
    if (first >= 0 && final >= 0 && options.at[final] > options.at[first]) {
        // The unsigned difference wraps when the heap shrank, and the signed cast turns it back
        // into a negative number. With the defaults, 6400 bytes more at cycle 410 than at cycle 10
        // give 6400 / 400 = 16.0.
        double kept = static_cast<double>(static_cast<int64_t>(use[final].bytes - use[first].bytes)) /
                      static_cast<double>(options.at[final] - options.at[first]);
        std::printf("kept per cycle from cycle %ld to %ld: %.1f bytes\n", options.at[first], options.at[final], kept);
    }
    if (options.check_from >= 0) {
        int from = -1, to = -1;
        for (int i = 0; i < options.at_count; i++) {
            if (taken[i] && options.at[i] == options.check_from) from = i;
            if (taken[i] && options.at[i] == options.check_to) to = i;
        }
        // Both cycles must be points that were reached: with the default list, --check 110 410 can
        // be judged, but --check 100 400 fails here.
        if (from < 0 || to < 0) {
            std::printf("FAIL: cycles %ld and %ld must both be measured (--at)\n", options.check_from, options.check_to);
            status = 1;
        } else if (use[to].bytes > use[from].bytes) {
            std::printf("FAIL: the heap grew by %llu bytes from cycle %ld to cycle %ld\n",
                        static_cast<unsigned long long>(use[to].bytes - use[from].bytes), options.check_from,
                        options.check_to);
            status = 1;
        } else {
            std::printf("ok: no growth from cycle %ld to cycle %ld\n", options.check_from, options.check_to);
        }
    }
    if (options.expect_raised) {
        char expected[32];
        // The file began at "0$", so one raise per load makes it "410$" after 410 cycles. The
        // comparison is exact: further bytes after the "$" fail too.
        std::snprintf(expected, sizeof expected, "%ld$", last);
        if (std::strcmp(content, expected) != 0) {
            std::printf("FAIL: every load must raise the number: the build file holds \"%s\", not \"%s\"\n", content,
                        expected);
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Recognised only as the sole argument; next to others, parse_options refuses it and the exit
    // status is 2 instead of 0.
    bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || !parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: tavrel_heap_walk [--library DLL] [--cycles N] [--at C,C,...] [--check FROM TO] "
                     "[--expect-raised]\n"
                     "  loads and unloads DLL (default: tavrel_helper.dll beside this program) N times (410),\n"
                     "  walks the process's heaps after the listed cycles (0,1,2,10,110,210,310,410) and prints\n"
                     "  the bytes in use; --check fails when the heap grew from cycle FROM to cycle TO, and\n"
                     "  --expect-raised when the build file does not end at N.\n");
        return help ? 0 : 2;
    }
    wchar_t library[MAX_PATH];
    if (!library_path(options, library)) {
        std::fprintf(stderr, "tavrel_heap_walk: no library path\n");
        return 2;
    }
    return run(options, library);
}
