// tavrel_build_number: the project's build number for build scripts. It runs the library's
// own code, linked in rather than loaded (a load would raise the number), under the same locks
// as every host, and prints the number alone; the library's reports go to standard error.
// Like the library it needs the C library alone, so that a process of it starts as fast as a
// host's load of the library: no part of the C++ runtime, and the one platform call of its own
// (the change of folder) in command_platform_<platform>.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "command_platform.h"
#include "os/build_lock.h"
#include "os/load_hook.h"
#include "store/helper.h"
#include "tavrel_helper.h"
#include "text/decimal.h"

namespace tavrel {
namespace {

constexpr std::string_view USAGE =
    "usage: tavrel_build_number [-C DIR] show\n"
    "       tavrel_build_number [-C DIR] raise\n"
    "       tavrel_build_number [-C DIR] set N\n"
    "       tavrel_build_number --version\n"
    "\n"
    "Shows, raises or sets the build number that the tavrel_helper library keeps in\n"
    TAVREL_BUILD_PATH ", relative to the current folder, under the same locks as the\n"
    "library's hosts. It prints the number alone, in plain digits, on standard output.\n"
    "\n"
    "commands:\n"
    "  show    print the stored number; nothing is raised\n"
    "  raise   raise the stored number by one and print the new number, in one turn:\n"
    "          no other host or command gets the same number\n"
    "  set N   write N, a whole number from -" TAVREL_LARGEST_EXACT_DIGITS " to " TAVREL_LARGEST_EXACT_DIGITS " (2^53),\n"
    "          creating the file where its folder exists (set 0 is a project's first use)\n"
    "\n"
    "options:\n"
    "  -C DIR        run as if started in DIR\n"
    "  --version     show the release\n"
    "  -h, --help    show this text\n"
    "\n"
    "exit status: 0 on success; 1 on any failure, with the library's report on standard\n"
    "error; 2 for a command line that is not understood, which changes nothing.\n";

constexpr int FAILED = 1;
constexpr int USAGE_ERROR = 2;

// The parts written as one text in one write, so that a line reaches standard error whole
// (stderr has no buffer); the parts one by one when there is no room to join them.
void say(std::FILE* stream, std::initializer_list<std::string_view> parts) noexcept {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    char room[1024];
    char* text = parts.size() == 1     ? nullptr
                 : size <= sizeof room ? room
                                       : static_cast<char*>(std::malloc(size));
    if (text == nullptr) {
        for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stream);
    } else {
        char* at = text;
        for (std::string_view part : parts)
            for (char byte : part) *at++ = byte;
        std::fwrite(text, 1, static_cast<size_t>(at - text), stream);
    }
    if (text != room) std::free(text);
    std::fflush(stream);
}

// A refusal of the command line: what was not understood, then where the usage is. `word` is
// the part quoted from the command line, and `after` what follows it.
int usage_error(std::string_view what, std::string_view word = {}, std::string_view after = {}) noexcept {
    say(stderr, {"tavrel_build_number: ", what, word, after, " (tavrel_build_number --help shows the usage)\n"});
    return USAGE_ERROR;
}

// An optional "-" and plain digits, within the range a double counts exactly; false otherwise.
bool exact_number(std::string_view word, int64_t& value) noexcept {
    bool negative = !word.empty() && word[0] == '-';
    if (negative) word.remove_prefix(1);
    if (word.empty() || word.size() > 16) return false;
    int64_t magnitude = 0;
    for (char digit : word) {
        if (digit < '0' || digit > '9') return false;
        magnitude = magnitude * 10 + (digit - '0');
    }
    if (magnitude > LARGEST_EXACT_VALUE) return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

int print_number(double number) noexcept {
    if (number != number) return FAILED;  // NaN: the library has reported why
    Number_Text text = decimal_text(static_cast<int64_t>(number));
    text.bytes[text.length++] = '\n';
    say(stdout, {{text.bytes, static_cast<size_t>(text.length)}});
    return 0;
}

// A set writes over whatever the file holds, in the turn that every call takes.
int set_number(int64_t value) noexcept {
    Turn turn = begin_section(CALL_LOCK_BOUND_MS, Lines::Quiet);
    bool written = turn.given && write_build_number(static_cast<double>(value));
    end_section(turn);
    return written ? print_number(static_cast<double>(value)) : FAILED;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    using namespace tavrel;
    // The words after the program's name; argv[argc] is null.
    char** words = argv + 1;
    const size_t count = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
    for (size_t i = 0; i < count; ++i) {
        std::string_view word = words[i];
        if (word == "-h" || word == "--help") return say(stdout, {USAGE}), 0;
    }
    if (count > 0 && std::string_view(words[0]) == "--version") {
        if (count > 1) return usage_error("--version takes no command");
        return say(stdout, {"tavrel_build_number " TAVREL_HELPER_VERSION "\n"}), 0;
    }
    size_t next = 0;
    const char* folder = nullptr;
    if (count > 0 && std::string_view(words[0]) == "-C") {
        if (count < 2 || words[1][0] == 0) return usage_error("-C needs a folder");
        folder = words[1];
        next = 2;
    }
    if (next == count) return usage_error("no command");
    std::string_view command = words[next++];
    int64_t value = 0;
    if (command == "set") {
        if (next == count) return usage_error("set needs a number");
        if (!exact_number(words[next], value))
            return usage_error("set takes a whole number from -" TAVREL_LARGEST_EXACT_DIGITS " to " TAVREL_LARGEST_EXACT_DIGITS
                               " in plain digits, not \"",
                               words[next], "\"");
        ++next;
    } else if (command != "show" && command != "raise") {
        return usage_error("unknown command: ", command);
    }
    if (next != count) return usage_error("too many words after ", command);

    if (folder != nullptr) {
        System_Text why;
        if (!change_folder(folder, why)) {
            say(stderr, {"tavrel_build_number: cannot change to ", folder, ": ", {why.bytes, why.length}, "\n"});
            return FAILED;
        }
    }
    library_startup();
    int status = command == "show"    ? print_number(read_in_turn(false, Lines::Quiet))
                 : command == "raise" ? print_number(read_in_turn(true, Lines::Quiet))
                                      : set_number(value);
    library_cleanup();
    return status;
}
