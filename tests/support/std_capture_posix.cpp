// Standard streams redirected through descriptors: dup2 onto 1 or 2, a SOCK_SEQPACKET socket
// pair that keeps every write a record of its own, and SIGPIPE through the thread's signal mask.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "support/std_capture_platform.h"

namespace tavrel::test {

// Points standard output or standard error at a pipe or socket pair and gathers what is written
// there. The message and late pipes each have a background thread that fills `messages`, which
// close_pipe hands out only after joining it, so no lock is needed. point_std_stream remembers the
// original descriptor in saved_streams and restore_std_stream puts it back. Restore comes before
// close_pipe: a late pipe reaches its end only once the stream's copy of the writer is closed too.
// The SIGPIPE functions at the end stand apart from the pipes.
struct Capture_Pipe {
    int writer;
    int reader;  // -1 for a pipe without a reader, or once a late pipe's reader went
    bool records;  // a socket pair of records, ended by END_OF_CAPTURE
    std::thread drain;
    std::vector<std::string> messages;
};

namespace {

// Sent by close_pipe as the pipe's last record: an empty record reads as 0 bytes, just as the
// end does, so the end is marked rather than guessed.
constexpr char END_OF_CAPTURE[] = "\0tavrel capture ends\0";
// Less 1 for the literal's own terminating null; the two written-out nulls stay part of the
// marker.
constexpr size_t END_OF_CAPTURE_SIZE = sizeof END_OF_CAPTURE - 1;

struct Saved_Stream {
    bool saved;
    int copy;  // -1: the stream was closed before
};

Saved_Stream saved_streams[2];

int descriptor_of(Standard_Stream stream) { return stream == Standard_Stream::Output ? 1 : 2; }

// Tells an empty record from the end, since recv gives 0 for both; the zero timeout keeps it from
// waiting.
bool peer_gone(int descriptor) {
    pollfd poll_for{descriptor, POLLRDHUP, 0};
    return poll(&poll_for, 1, 0) == 1 && (poll_for.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void drain_records(Capture_Pipe& pipe) {
    // 128 KiB; recv drops whatever part of a longer record does not fit.
    std::vector<char> record(size_t{1} << 17);
    for (;;) {
        ssize_t got = recv(pipe.reader, record.data(), record.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        if (got == 0 && peer_gone(pipe.reader)) return;
        std::string message(record.data(), static_cast<size_t>(got));
        if (message == std::string_view(END_OF_CAPTURE, END_OF_CAPTURE_SIZE)) return;
        pipe.messages.push_back(std::move(message));
    }
}

void flush_stream(Standard_Stream stream) { std::fflush(stream == Standard_Stream::Output ? stdout : stderr); }

}  // namespace

size_t read_capture(Capture_Pipe& pipe, char* into, size_t size) {
    ssize_t got;
    while ((got = read(pipe.reader, into, size)) < 0 && errno == EINTR) {
    }
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void close_capture_reader(Capture_Pipe& pipe) {
    if (pipe.reader >= 0) close(pipe.reader);
    // Keeps close_pipe from closing the same descriptor number again.
    pipe.reader = -1;
}

Capture_Pipe* open_message_pipe() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    Capture_Pipe* pipe = new Capture_Pipe{ends[1], ends[0], true, {}, {}};
    pipe->drain = std::thread(drain_records, std::ref(*pipe));
    return pipe;
}

Capture_Pipe* open_late_pipe(bool non_blocking, size_t reader_takes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    fcntl(ends[1], F_SETPIPE_SZ, 4096);  // one page, the least a pipe holds
    // The flag belongs to the open file description, so the copy that dup2 puts on the stream is
    // non-blocking too.
    if (non_blocking && fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    Capture_Pipe* pipe = new Capture_Pipe{ends[1], ends[0], false, {}, {}};
    pipe->drain = std::thread([pipe, reader_takes] {
        std::string bytes = read_late(*pipe, reader_takes);
        // A late pipe thus yields one joined message, or none if nothing was read.
        if (!bytes.empty()) pipe->messages.push_back(std::move(bytes));
    });
    return pipe;
}

Capture_Pipe* open_pipe_without_reader() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    close(ends[0]);
    return new Capture_Pipe{ends[1], -1, false, {}, {}};
}

std::vector<std::string> close_pipe(Capture_Pipe* closed) {
    std::unique_ptr<Capture_Pipe> owned(closed);
    Capture_Pipe& pipe = *owned;
    if (pipe.records) {
        ssize_t sent;
        // MSG_NOSIGNAL turns a missing peer into an error instead of a SIGPIPE.
        do sent = send(pipe.writer, END_OF_CAPTURE, END_OF_CAPTURE_SIZE, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
    }
    // Must precede the join: a late pipe's thread may be waiting for the end of the data.
    close(pipe.writer);
    if (pipe.drain.joinable()) pipe.drain.join();
    if (pipe.reader >= 0) close(pipe.reader);
    return std::move(pipe.messages);
}

bool point_std_stream(Standard_Stream stream, Capture_Pipe* pipe) {
    int descriptor = descriptor_of(stream);
    Saved_Stream& saved = saved_streams[static_cast<int>(stream)];
    // Text still buffered belongs to the old target, so it goes out before the switch.
    flush_stream(stream);
    // Only the first redirection saves, so pointing a stream twice still restores the original.
    if (!saved.saved) {
        // Starting at 3 keeps the copy off the standard descriptors, even when one of them is
        // closed.
        saved.copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        saved.saved = true;
    }
    // EBADF means the stream was closed already, which is the state asked for.
    if (pipe == NO_PIPE) return close(descriptor) == 0 || errno == EBADF;
    // dup2 leaves close-on-exec off on the copy, so a program started meanwhile inherits the
    // redirected stream.
    return dup2(pipe->writer, descriptor) == descriptor;
}

void restore_std_stream(Standard_Stream stream) {
    int descriptor = descriptor_of(stream);
    Saved_Stream& saved = saved_streams[static_cast<int>(stream)];
    if (!saved.saved) return;
    flush_stream(stream);
    if (saved.copy >= 0) {
        dup2(saved.copy, descriptor);
        close(saved.copy);
    } else {
        close(descriptor);
    }
    saved = {false, -1};
}

bool sigpipe_to_default() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set nothing is changed; the call just reads the thread's mask.
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
}

// Blocks first, so that the signal sent to this same thread stays pending instead of being
// delivered.
void hold_pending_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    pthread_kill(pthread_self(), SIGPIPE);
}

void release_pending_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec no_wait{0, 0};
    // Takes pending signals before unblocking, which would otherwise deliver them; the zero
    // timeout ends the loop once none is left.
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace tavrel::test
