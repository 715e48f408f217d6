// The process's standard output and standard error pointed at real pipes for a test, and what
// reached them read back as byte strings, one for each write. The platform half lives in
// std_capture_<platform>.cpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::test {

enum class Standard_Stream { Output, Error };

// A pipe that a test points a standard stream at, defined by each platform half.
struct Capture_Pipe;

// A pipe that keeps every write a message of its own (a message-mode named pipe on Windows, a
// SOCK_SEQPACKET socket pair on POSIX), drained by a thread of its own so that no writer ever
// waits on a full pipe. Null when the platform refused one.
Capture_Pipe* open_message_pipe();

// A pipe whose reader has already gone: every write to it fails (and raises SIGPIPE where the
// platform has signals). Null when the platform refused one.
Capture_Pipe* open_pipe_without_reader();

// A byte pipe that holds a page or so and whose reader comes only a while after it is opened,
// so that a write larger than the pipe meets it full and waits for the reader. With
// `non_blocking` its write end is non-blocking, so that such a write is cut short and finds no
// room until the reader comes; null where the platform has no such pipe. With `reader_takes`
// above 0 the reader takes that many bytes and goes, so that the rest of the write fails.
// close_pipe gives what the reader took as one text, or none.
Capture_Pipe* open_late_pipe(bool non_blocking, size_t reader_takes);

// Closes the test's own write end and gives every message the pipe took, in order, once the
// last writer has gone, and lets the pipe go. Nothing else may still write to it: std_out must
// have been opened elsewhere and the standard stream restored.
std::vector<std::string> close_pipe(Capture_Pipe* pipe);

// Points the process's standard stream at the pipe, or with NO_PIPE takes it away (a null handle
// on Windows, a closed descriptor on POSIX). The first change after a restore keeps the stream
// as it was, for restore_std_stream.
inline constexpr Capture_Pipe* NO_PIPE = nullptr;
bool point_std_stream(Standard_Stream stream, Capture_Pipe* pipe);
void restore_std_stream(Standard_Stream stream);

// SIGPIPE, where the platform has it. sigpipe_to_default sets the disposition that ends the
// process and gives false where there is no SIGPIPE; the others are then never called.
bool sigpipe_to_default();
bool sigpipe_pending();
bool sigpipe_blocked();
// Blocks SIGPIPE in this thread and raises one, which stays pending as a host's own would.
void hold_pending_sigpipe();
// Takes the held signal back and unblocks SIGPIPE again.
void release_pending_sigpipe();

// Every piece that `report` writes to standard error, in order. Reports look the stream up for
// each piece, so pointing the process's standard error at the pipe is enough.
template <typename Report>
std::vector<std::string> std_err_writes(Report report) {
    Capture_Pipe* pipe = open_message_pipe();
    if (pipe == nullptr) {
        ADD_FAILURE() << "no message pipe";
        return {};
    }
    bool pointed = point_std_stream(Standard_Stream::Error, pipe);
    report();
    restore_std_stream(Standard_Stream::Error);
    EXPECT_TRUE(pointed) << "standard error not redirected";
    return close_pipe(pipe);
}

}  // namespace tavrel::test
