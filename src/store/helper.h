// The build-number store: the exports, the number they share, the sections they and the
// load-time routine run in, and the bodies run there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrel_helper.h"

namespace tavrel {

inline constexpr char BUILD_PATH[] = TAVREL_BUILD_PATH;

// BUILD_PATH up to its last "/", "." when it has none: the folder whose lock gives the calls
// their turns. Its text is never longer than BUILD_PATH's, or than ".".
struct Build_Folder {
    char path[sizeof BUILD_PATH < 2 ? 2 : sizeof BUILD_PATH];
};

constexpr Build_Folder folder_of_build_path() noexcept {
    Build_Folder folder{};
    size_t end = sizeof BUILD_PATH - 1;
    while (end > 0 && BUILD_PATH[end - 1] != '/') --end;
    if (end == 0) {
        folder.path[0] = '.';
        return folder;
    }
    // "/build.txt" lies in the root, which the cut alone would leave empty.
    size_t length = end == 1 ? 1 : end - 1;
    for (size_t i = 0; i < length; ++i) folder.path[i] = BUILD_PATH[i];
    return folder;
}

inline constexpr Build_Folder BUILD_FOLDER = folder_of_build_path();

// The last number read or written; 0 at load. Read and written only under the build lock.
extern double build_number;

// The bodies run in a section and the result of their checks: the load-time routine must stop
// at the first failed check, which the exports themselves cannot tell it.

// What begin_section gave a call: whether the check of its turn passed, and whether it holds
// the process-wide lock. A call refused that lock, past the bound or because its thread is
// already inside a call (from a signal handler, say), holds nothing: its report has gone at
// once, it touches nothing of the holder's section, and its end gives nothing back.
struct Turn {
    bool given;
    bool holds_process_lock;
};

// Whether a section prints its lines. A program that links the store and prints the number in
// its own form asks for none; reports still go to standard error.
enum class Lines : uint8_t { Printed, Quiet };

// Takes the locks (waiting up to `bound_ms` in all) and makes the check that the turn was
// given. Every begin_section is followed by end_section with what it gave.
Turn begin_section(int32_t bound_ms, Lines lines) noexcept;

// Gives the project's locks back, then prints what the section kept, in the order it arose,
// and its report, and gives the process-wide lock back last; nothing for a call that holds
// nothing.
void end_section(Turn turn) noexcept;

// Reads the file into build_number, keeping its two lines; false after a failed check.
bool read_build_number() noexcept;

// Raises build_number and writes it over the file, or creates the file, once this process
// knows the number there; false after a failed check.
bool raise_build_number() noexcept;

// Writes `number` (an integer a double counts exactly) over the file, or creates the file, and
// remembers it, whatever this process knew of the file before; false after a failed check.
bool write_build_number(double number) noexcept;

// A get, and with `raise` a raise of the number it read, in one turn of the calls' bound: no
// other host comes between the two, so no number is handed out twice. NaN after a failed
// check, whose report has gone to standard error.
double read_in_turn(bool raise, Lines lines) noexcept;

// A get that was refused its turn at the project's locks: the number in the file is unknown
// to this process again, and increases refuse until a read succeeds. One refused the
// process-wide lock learned nothing and missed nothing: the call that holds it keeps the
// knowledge, and for a nested call that is the very call it interrupted.
void refuse_number(Turn turn) noexcept;

// Keeps a line of build_number, to be printed at the section's end.
void keep_number_line() noexcept;

}  // namespace tavrel
