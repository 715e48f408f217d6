// tavrel_host: loads the library as a host program would and runs the commands given on
// its command line in order. Its own lines go to standard error, each beginning "host: ",
// so that standard output holds the library's lines alone.
//
//   tavrel_host [--library PATH] COMMAND...
//   load, unload, get, increase, thread, close-stdout
#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>

#include "host_platform.h"
#include "text/number_text.h"

namespace tavrel {
namespace {

void report(std::string_view what) noexcept {
    std::fprintf(stderr, "host: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
}

void report_number(std::string_view what, double number) noexcept {
    Number_Text text = format_double(number);
    std::string_view shown = std::isnan(number) ? "nan" : std::string_view(text.bytes, static_cast<size_t>(text.length));
    std::fprintf(stderr, "host: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(shown.size()), shown.data());
    std::fflush(stderr);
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

bool run_command(std::string_view command, std::string_view path, Loaded_Library& library) noexcept {
    if (command == "load") {
        if (library.module != nullptr) unload_library(library);
        library = load_library(path);
        if (library.module == nullptr) {
            report_number("load failed", static_cast<double>(library.error));
            return false;
        }
        report("loaded");
    } else if (command == "unload") {
        if (library.module != nullptr) unload_library(library);
        library = {};
        report("unloaded");
    } else if (command == "get") {
        if (library.module == nullptr) return report("get: not loaded"), false;
        report_number("get", library.get_build_number());
    } else if (command == "increase") {
        if (library.module == nullptr) return report("increase: not loaded"), false;
        library.increase_build_number();
        report("increased");
    } else if (command == "thread") {
        report(run_empty_thread() ? "thread ended" : "thread failed");
    } else if (command == "close-stdout") {
        close_standard_output();
        report("stdout closed");
    } else {
        report("unknown command");
        return false;
    }
    return true;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    std::string_view path;
    int first = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--library") {
        path = argv[2];
        first = 3;
    }
    tavrel::Loaded_Library library{};
    int status = 0;
    for (int i = first; i < argc; ++i)
        if (!tavrel::run_command(argv[i], path, library)) status = 1;
    if (library.module != nullptr) tavrel::unload_library(library);
    return status;
}
