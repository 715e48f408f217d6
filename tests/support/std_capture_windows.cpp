// Standard streams redirected through SetStdHandle: a message-mode named pipe, whose every
// ReadFile gives back one WriteFile, and an anonymous pipe whose reader is closed.
#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "support/std_capture_platform.h"

namespace tavrel::test {

struct Capture_Pipe {
    HANDLE writer;  // the client end, which the standard stream is pointed at
    HANDLE reader;  // the server end; null for a pipe without a reader, or once a late pipe's reader went
    std::thread drain;
    std::vector<std::string> messages;
};

namespace {

struct Saved_Stream {
    bool saved;
    HANDLE handle;
};

Saved_Stream saved_streams[2];

DWORD handle_name_of(Standard_Stream stream) {
    return stream == Standard_Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

// A message longer than the buffer comes in parts, each but the last with ERROR_MORE_DATA; the
// end is ERROR_BROKEN_PIPE once every client handle is closed. A zero-byte message reads as an
// empty one, so a write of nothing would show.
void drain_messages(Capture_Pipe& pipe) {
    std::string buffer(65536, '\0');
    std::string message;
    for (;;) {
        DWORD got = 0;
        BOOL read = ReadFile(pipe.reader, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
        if (!read && GetLastError() != ERROR_MORE_DATA) return;
        message.append(buffer.data(), got);
        if (!read) continue;
        pipe.messages.push_back(std::move(message));
        message.clear();
    }
}

}  // namespace

// A pipe that takes nothing when full (PIPE_NOWAIT) fails the library's write at once rather
// than cutting it short, so there is no non-blocking late pipe here.
Capture_Pipe* open_late_pipe(bool non_blocking, size_t reader_takes) {
    if (non_blocking) return nullptr;
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 4096)) return nullptr;
    Capture_Pipe* pipe = new Capture_Pipe{writer, reader, {}, {}};
    pipe->drain = std::thread([pipe, reader_takes] {
        std::string bytes = read_late(*pipe, reader_takes);
        if (!bytes.empty()) pipe->messages.push_back(std::move(bytes));
    });
    return pipe;
}

size_t read_capture(Capture_Pipe& pipe, char* into, size_t size) {
    DWORD got = 0;
    if (!ReadFile(pipe.reader, into, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
}

void close_capture_reader(Capture_Pipe& pipe) {
    if (pipe.reader != nullptr) CloseHandle(pipe.reader);
    pipe.reader = nullptr;
}

Capture_Pipe* open_message_pipe() {
    static unsigned opened = 0;
    std::wstring name = L"\\\\.\\pipe\\tavrel-capture-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(opened++);
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        CloseHandle(server);
        return nullptr;
    }
    // The client is connected already; this only settles the server's side.
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(client);
        CloseHandle(server);
        return nullptr;
    }
    Capture_Pipe* pipe = new Capture_Pipe{client, server, {}, {}};
    pipe->drain = std::thread(drain_messages, std::ref(*pipe));
    return pipe;
}

Capture_Pipe* open_pipe_without_reader() {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 0)) return nullptr;
    CloseHandle(reader);
    return new Capture_Pipe{writer, nullptr, {}, {}};
}

std::vector<std::string> close_pipe(Capture_Pipe* closed) {
    std::unique_ptr<Capture_Pipe> owned(closed);
    Capture_Pipe& pipe = *owned;
    CloseHandle(pipe.writer);
    if (pipe.drain.joinable()) pipe.drain.join();
    if (pipe.reader != nullptr) CloseHandle(pipe.reader);
    return std::move(pipe.messages);
}

bool point_std_stream(Standard_Stream stream, Capture_Pipe* pipe) {
    DWORD name = handle_name_of(stream);
    Saved_Stream& saved = saved_streams[static_cast<int>(stream)];
    if (!saved.saved) saved = {true, GetStdHandle(name)};
    return SetStdHandle(name, pipe == NO_PIPE ? nullptr : pipe->writer) != 0;
}

void restore_std_stream(Standard_Stream stream) {
    Saved_Stream& saved = saved_streams[static_cast<int>(stream)];
    if (!saved.saved) return;
    SetStdHandle(handle_name_of(stream), saved.handle);
    saved = {false, nullptr};
}

// Windows has no SIGPIPE: a write to a pipe without a reader simply fails.
bool sigpipe_to_default() { return false; }
bool sigpipe_pending() { return false; }
bool sigpipe_blocked() { return false; }
void hold_pending_sigpipe() {}
void release_pending_sigpipe() {}

}  // namespace tavrel::test
