// What the benchmarks that measure the library against a floor share: which two
// libraries they load, natively or under Wine, and a file as a program under Wine names it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel {

// A file of the host system as a program under Wine names it: on Wine's drive Z:, the host
// system's root.
inline std::string windows_path(const std::string& path) {
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// The library and the floor that it is measured against; under Wine
// with a Windows build folder, that build's DLLs unless others are given.
struct Library_Pair {
    std::string library;
    std::string floor;
    std::string wine_build;  // empty: natively
    bool library_given;
    bool floor_given;
};

// Takes --library=PATH, --floor=PATH or --wine=BUILD_DIR; false for any other word.
inline bool take_library_option(Library_Pair& pair, const std::string& word) {
    auto starts = [&](const char* name) { return word.rfind(name, 0) == 0; };
    auto after = [&](const char* name) { return word.substr(std::strlen(name)); };
    if (starts("--library=")) {
        pair.library = after("--library=");
        pair.library_given = true;
    } else if (starts("--floor=")) {
        pair.floor = after("--floor=");
        pair.floor_given = true;
    } else if (starts("--wine=")) {
        pair.wine_build = std::filesystem::absolute(after("--wine=")).string();
    } else {
        return false;
    }
    return true;
}

// Whether `word` is the option `name` ("--calls="), with what follows it in `value`.
inline bool option_value(const std::string& word, const char* name, std::string& value) {
    if (word.rfind(name, 0) != 0) return false;
    value = word.substr(std::strlen(name));
    return true;
}

// The benchmark's command line: --help shows `usage` and Google Benchmark's own options and
// ends the program (false); the library options and those that `take_own` takes (true for a
// word it took) are taken; every other word is left in `rest` for Google Benchmark.
template <typename Take_Own>
bool take_arguments(int argc, char** argv, const char* usage, Library_Pair& libraries, Take_Own take_own,
                    std::vector<char*>& rest) {
    rest = {argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(usage, stdout);
            benchmark::Initialize(&argc, argv);  // its own options follow
            return false;
        }
        if (!take_library_option(libraries, word) && !take_own(word)) rest.push_back(argv[i]);
    }
    return true;
}

// Under Wine, the Windows build's DLLs where none were given, and the build's Wine prefix made
// where it has none; then both libraries must be there. False, with what is missing said on
// standard error under the benchmark's `name`, when they cannot be.
inline bool settle_libraries(Library_Pair& pair, const char* name) {
    if (!pair.wine_build.empty()) {
        if (!pair.library_given) pair.library = pair.wine_build + "/tavrel_helper.dll";
        if (!pair.floor_given) pair.floor = pair.wine_build + "/tavrel_floor.dll";
        if (!std::filesystem::exists(pair.wine_build + "/wineprefix") &&
            std::system((pair.wine_build + "/wine-prefix setup >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "%s: no Wine prefix in %s\n", name, pair.wine_build.c_str());
            return false;
        }
    }
    for (const std::string& needed : {pair.library, pair.floor}) {
        if (!std::filesystem::exists(needed)) {
            std::fprintf(stderr, "%s: no %s\n", name, needed.c_str());
            return false;
        }
    }
    return true;
}

// Runs the registered benchmarks with the words that no option of the benchmark took, which
// Google Benchmark reads as its own: 2 when it knows one of them no more.
inline int run_benchmarks(std::vector<char*>& rest) {
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tavrel
