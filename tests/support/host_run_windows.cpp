// The host as a child process on Windows: CreateProcessW with inherited pipe ends,
// ReadFile on the other ends, WaitForSingleObject.
#include <windows.h>

#include <thread>

#include "support/host_run.h"

namespace tavrel {
namespace {

std::filesystem::path host_program() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path() / "tavrel_host.exe";
}

// The commands are the host's ASCII words: widening them byte by byte is exact.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& commands) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& command : commands) {
        line += L' ';
        for (char byte : command) line += static_cast<wchar_t>(static_cast<unsigned char>(byte));
    }
    return line;
}

// Everything the pipe gives now; false at its end (the writer closed it) or on an error.
bool read_available(HANDLE pipe, std::string& into) {
    char piece[65536];
    DWORD got = 0;
    if (!ReadFile(pipe, piece, sizeof piece, &got, nullptr) || got == 0) return false;
    into.append(piece, got);
    return true;
}

// A pipe whose write end only the child inherits.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return false;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch) {
    std::wstring program = host_program().wstring();
    std::wstring line = command_line(program, commands);
    std::wstring directory = working_directory.wstring();

    HANDLE out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write)) return {-1, {}, "CreatePipe failed"};
    if (!make_pipe(err_read, err_write)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return {-1, {}, "CreatePipe failed"};
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE empty = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = empty;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  directory.c_str(), &startup, &process);
    DWORD start_error = GetLastError();
    // Only the child may hold the write ends now, so that each pipe ends when the child does.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (empty != INVALID_HANDLE_VALUE) CloseHandle(empty);
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        return {-1, {}, "CreateProcessW failed " + std::to_string(start_error)};
    }

    Host_Run run{-1, {}, {}};
    // Both pipes are read at once, so that the host never waits on a full one.
    std::thread err_reader([&] {
        while (read_available(err_read, run.err)) {
        }
    });
    bool watched = watch == nullptr;
    while (read_available(out_read, run.out)) {
        if (!watched && run.out.find(watch->after) != std::string::npos) {
            watched = true;
            watch->then();
        }
    }
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    run.exit_code = static_cast<int>(code);
    return run;
}

std::string working_directory_text(const std::filesystem::path& directory) { return directory.string(); }

}  // namespace tavrel
