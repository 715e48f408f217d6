// The build-number store: the two exports, the number they share, the sections they and the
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

// Takes the locks (waiting up to `bound_ms` for the project's) and makes the check that the
// turn was given; false after that check failed. Every begin_section is followed by
// end_section, whatever it gave.
bool begin_section(int32_t bound_ms) noexcept;

// The record of a call that begins: the section's, for a call that holds the process-wide
// lock (open_section), or `alone` for one refused it, past the bound or because its thread is
// already inside a call (from a signal handler, say; each such refusal is counted). A refused
// call touches nothing of the holder's section: nested_detail is its detail when nested, and
// send_refused_report sends its report at once (false always). end_refused_call tells the
// end of a refused call, which gives nothing back and prints nothing.
struct Build_Lock;
struct Report_Text;
Report_Text& open_section(const Build_Lock& lock) noexcept;
Report_Text& refused_call_report(const Build_Lock& lock, Report_Text& alone) noexcept;
Report_Text nested_detail() noexcept;
bool send_refused_report(const Build_Lock& lock, const Report_Text& report) noexcept;
bool end_refused_call() noexcept;

// Gives the project's locks back, then prints what the section kept, in the order it arose,
// and its report, and gives the process-wide lock back last.
void end_section() noexcept;

// Reads the file into build_number, keeping its two lines; false after a failed check.
bool read_build_number() noexcept;

// Raises build_number and writes it over the file, or creates the file, once this process
// knows the number there; false after a failed check.
bool raise_build_number() noexcept;

// A get that was refused its turn: the number in the file is unknown to this process again,
// and increases refuse until a read succeeds.
void refuse_number() noexcept;

// Keeps a line of build_number, to be printed at the section's end.
void keep_number_line() noexcept;

}  // namespace tavrel
