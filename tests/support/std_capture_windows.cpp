// Standard streams redirected through SetStdHandle: a message-mode named pipe, whose every
// ReadFile gives back one WriteFile, and an anonymous pipe whose reader is closed.
#include <windows.h>

#include <string>
#include <thread>

#include "support/std_capture.h"

namespace tavrel::test {
namespace {

struct Pipe {
    bool in_use;
    HANDLE writer;  // the client end, which the standard stream is pointed at
    HANDLE reader;  // the server end; null for a pipe without a reader
    std::thread drain;
    std::vector<std::string> messages;
};

Pipe pipes[4];

struct Saved_Stream {
    bool saved;
    HANDLE handle;
};

Saved_Stream saved_streams[2];

DWORD handle_name_of(Standard_Stream stream) {
    return stream == Standard_Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

int free_pipe() {
    for (int i = 0; i < 4; ++i)
        if (!pipes[i].in_use) return i;
    return -1;
}

// A message longer than the buffer comes in parts, each but the last with ERROR_MORE_DATA; the
// end is ERROR_BROKEN_PIPE once every client handle is closed. A zero-byte message reads as an
// empty one, so a write of nothing would show.
void drain_messages(Pipe& pipe) {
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

int open_message_pipe() {
    static unsigned opened = 0;
    int i = free_pipe();
    if (i < 0) return -1;
    std::wstring name = L"\\\\.\\pipe\\tavrel-capture-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(opened++);
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return -1;
    HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        CloseHandle(server);
        return -1;
    }
    // The client is connected already; this only settles the server's side.
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(client);
        CloseHandle(server);
        return -1;
    }
    Pipe& pipe = pipes[i];
    pipe.in_use = true;
    pipe.writer = client;
    pipe.reader = server;
    pipe.messages.clear();
    pipe.drain = std::thread(drain_messages, std::ref(pipe));
    return i;
}

int open_pipe_without_reader() {
    int i = free_pipe();
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (i < 0 || !CreatePipe(&reader, &writer, nullptr, 0)) return -1;
    CloseHandle(reader);
    pipes[i].in_use = true;
    pipes[i].writer = writer;
    pipes[i].reader = nullptr;
    pipes[i].messages.clear();
    return i;
}

std::vector<std::string> close_pipe(int i) {
    Pipe& pipe = pipes[i];
    CloseHandle(pipe.writer);
    if (pipe.drain.joinable()) pipe.drain.join();
    if (pipe.reader != nullptr) CloseHandle(pipe.reader);
    pipe.in_use = false;
    return std::move(pipe.messages);
}

bool point_std_stream(Standard_Stream stream, int pipe) {
    DWORD name = handle_name_of(stream);
    Saved_Stream& saved = saved_streams[static_cast<int>(stream)];
    if (!saved.saved) saved = {true, GetStdHandle(name)};
    return SetStdHandle(name, pipe == NO_PIPE ? nullptr : pipes[pipe].writer) != 0;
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
