// What the host program needs of the platform: its loader, its standard output and its memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

using Get_Build_Number = double (*)();
using Increase_Build_Number = void (*)();

struct Loaded_Library {
    void* module;  // null when the load failed
    Get_Build_Number get_build_number;
    Increase_Build_Number increase_build_number;
    std::string error;  // the platform's own words when the load failed
    Get_Build_Number next_build_number;  // null for a library of a release before 1.2
};

// Loads the library at `path`, or when `path` is empty the one the host program finds beside
// itself (or, installed, where the platform keeps libraries).
Loaded_Library load_library(std::string_view path) noexcept;
void unload_library(const Loaded_Library& library) noexcept;

// The library's fault reports, caught on their way to standard error: from catch_reports on,
// the process's standard error is a pipe, and what arrives there is passed on to the standard
// error the process had before, where the host's own lines go too (write_host_error).
// Gives false when the pipe could not be made; standard error is then left as it was.
bool catch_reports() noexcept;

// How many bytes wait in the pipe, and reads up to `size` of them (0 when none or at its end).
// Another thread may be in wait_for_reports meanwhile.
size_t waiting_report_bytes() noexcept;
size_t read_reports(char* bytes, size_t size) noexcept;

// Blocks, reading nothing, until bytes wait in the pipe or stop_waiting_for_reports is called.
// Gives false once told to stop, or when the pipe can no longer be waited on (no writer is
// left, or it was never made): nothing more is to come then. One thread waits at a time.
bool wait_for_reports() noexcept;

// Makes wait_for_reports give false, now if a thread waits, and from now on.
void stop_waiting_for_reports() noexcept;

// One write of the host's own text to the standard error it had before catch_reports.
void write_host_error(std::string_view text) noexcept;

// Closes the process's standard output and leaves it without one.
void close_standard_output() noexcept;

// The most memory the process has held at once so far, in KiB.
int64_t peak_memory_kib() noexcept;

// A copy of this process (POSIX fork) that changes to `working_directory`, calls
// get_build_number and then increase_build_number, says how that went on a pipe of its own,
// and ends. Its exit status is not used: a checker such as valgrind may replace it.
// `working_directory` is made before the fork: the child of a process with other threads must
// not allocate.
struct Calling_Child {
    int64_t process;  // -1 when it could not be started or the platform has no fork
    int64_t outcome;  // the read end of its pipe
};

Calling_Child start_calling_child(const Loaded_Library& library, const char* working_directory) noexcept;

enum class Child_State {
    Running,
    Ended,    // both calls returned and get_build_number gave a number
    Got_Nan,  // both calls returned, but get_build_number gave NaN
    Failed,   // the child could not change to its folder, or ended before it said how it went
};

// Whether the child has ended, without waiting; an ended child is reaped.
Child_State child_state(const Calling_Child& child) noexcept;

// Ends a child that is still running, and reaps it.
void kill_child(const Calling_Child& child) noexcept;

}  // namespace tavrel
