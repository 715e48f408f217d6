// The platform's few calls beneath host_run.cpp: pipes for a child's standard streams,
// blocking reads of them, and starting a program and waiting for its end. Each platform half
// (host_run_<platform>.cpp) defines them. A pipe end or a process is a number here: a file
// descriptor or a process id on POSIX, a HANDLE's value on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel {

inline constexpr int64_t NO_END = -1;  // no pipe end, no process

struct Host_Pipe {
    int64_t read_end;  // both NO_END when the pipe could not be made
    int64_t write_end;
};

// A pipe for one of a child's standard streams: the child gets the write end, or with
// `child_reads` the read end (its standard input). The test's own end reaches no child.
Host_Pipe make_host_pipe(bool child_reads = false);

// What a run says in place of a host's standard error when a pipe could not be made.
std::string pipe_failure();

// The null device, open for reading, for a child's empty standard input; NO_END on failure.
int64_t open_empty_input();

// Closes the end, unless it is NO_END, and makes it NO_END.
void close_end(int64_t& end);

// Waits for what the read end gives and appends it; false at the end (every writer has closed
// it) or on an error.
bool read_some(int64_t read_end, std::string& into);

// Starts `program` in `directory` with `commands` as its arguments and the three ends as its
// standard streams; the process, or NO_END with `failure` saying what failed. On Windows every
// inheritable handle goes to the child, so a caller that starts several closes each child's
// own ends before it starts the next.
int64_t start_program(const std::filesystem::path& program, const std::filesystem::path& directory,
                      const std::vector<std::string>& commands, int64_t in, int64_t out, int64_t err,
                      std::string& failure);

// Waits for the process to end and gives its exit code (128 + the signal's number for one that
// a signal ended); the process is then let go.
int wait_for_program(int64_t process);

}  // namespace tavrel
