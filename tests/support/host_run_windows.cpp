// The host as a child process on Windows: CreateProcessW with inherited pipe ends,
// ReadFile on the other ends, WaitForSingleObject.
#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "os/system_text.h"
#include "support/host_run.h"

namespace tavrel {
namespace {

// The commands are the host's ASCII words: widening them byte by byte is exact. A word that is
// empty or holds a blank or a quote is quoted as the C runtime splits a command line: a quote
// escaped, and the backslashes before a quote doubled.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& commands) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& command : commands) {
        line += L' ';
        bool quoted = command.empty() || command.find_first_of(" \t\"") != std::string::npos;
        if (quoted) line += L'"';
        size_t backslashes = 0;
        for (char byte : command) {
            if (quoted && byte == '"') line.append(backslashes + 1, L'\\');
            backslashes = byte == '\\' ? backslashes + 1 : 0;
            line += static_cast<wchar_t>(static_cast<unsigned char>(byte));
        }
        if (quoted) line.append(backslashes, L'\\') += L'"';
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

void read_to_end(HANDLE pipe, std::string& into) {
    while (read_available(pipe, into)) {
    }
}

// A pipe whose write end (or, with `child_reads`, its read end) the children inherit.
bool make_pipe(HANDLE& read_end, HANDLE& write_end, bool child_reads = false) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return false;
    SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

// Starts the program with the three handles as its standard streams; the process's handle,
// or null. Every inheritable handle of the test goes to the child, so a caller starting
// several children closes each child's own ends before it starts the next.
HANDLE start_program(const std::wstring& program, const std::wstring& directory,
                     const std::vector<std::string>& commands, HANDLE in, HANDLE out, HANDLE err,
                     DWORD& start_error) {
    std::wstring line = command_line(program, commands);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  directory.c_str(), &startup, &process);
    start_error = GetLastError();
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

int wait_for(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

HANDLE open_empty_input() {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::filesystem::path host_program() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path() / "tavrel_host.exe";
}

std::string library_file_name() { return "tavrel_helper.dll"; }

Host_Run run_program(const std::filesystem::path& program, const std::filesystem::path& working_directory,
                     const std::vector<std::string>& commands, const Output_Watch* watch) {
    HANDLE out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write)) return {-1, {}, "CreatePipe failed"};
    if (!make_pipe(err_read, err_write)) {
        close_handle(out_read);
        close_handle(out_write);
        return {-1, {}, "CreatePipe failed"};
    }
    HANDLE empty = open_empty_input();
    DWORD start_error = 0;
    HANDLE process = start_program(program.wstring(), working_directory.wstring(), commands, empty, out_write,
                                   err_write, start_error);
    // Only the child may hold the write ends now, so that each pipe ends when the child does.
    close_handle(out_write);
    close_handle(err_write);
    close_handle(empty);
    if (process == nullptr) {
        close_handle(out_read);
        close_handle(err_read);
        return {-1, {}, "CreateProcessW failed " + std::to_string(start_error)};
    }

    Host_Run run{-1, {}, {}};
    // Both pipes are read at once, so that the host never waits on a full one.
    std::thread err_reader([&] { read_to_end(err_read, run.err); });
    bool watched = watch == nullptr;
    while (read_available(out_read, run.out)) {
        if (!watched && run.out.find(watch->after) != std::string::npos) {
            watched = true;
            watch->then();
        }
    }
    err_reader.join();
    close_handle(out_read);
    close_handle(err_read);
    run.exit_code = wait_for(process);
    return run;
}

Hosts_Run run_hosts_at_once(const std::vector<std::filesystem::path>& working_directories,
                            const std::vector<std::string>& commands, bool share_err) {
    const std::wstring program = host_program().wstring();
    const size_t count = working_directories.size();
    Hosts_Run runs{std::vector<Host_Run>(count, Host_Run{-1, {}, {}}), {}};
    HANDLE start_read = nullptr, start_write = nullptr, shared_read = nullptr, shared_write = nullptr;
    if (!make_pipe(start_read, start_write, true) || (share_err && !make_pipe(shared_read, shared_write))) {
        for (HANDLE* handle : {&start_read, &start_write, &shared_read, &shared_write}) close_handle(*handle);
        for (Host_Run& run : runs.hosts) run.err = "CreatePipe failed";
        return runs;
    }
    // The readers append under `lock`, so that this thread can watch for every host to wait.
    std::mutex lock;
    std::condition_variable changed;
    size_t ended = 0;
    std::vector<const std::string*> errs;
    if (share_err) errs.push_back(&runs.shared_err);
    // `output`: the pipe is a host's standard output, whose end is the host's.
    auto read_pipe = [&lock, &changed, &ended](HANDLE pipe, std::string& into, bool output) {
        std::string piece;
        for (;;) {
            piece.clear();
            bool more = read_available(pipe, piece);
            std::lock_guard<std::mutex> hold(lock);
            into += piece;
            if (!more && output) ++ended;
            changed.notify_all();
            if (!more) break;
        }
        CloseHandle(pipe);
    };
    std::vector<HANDLE> processes(count, nullptr);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < count; ++i) {
        if (!share_err) errs.push_back(&runs.hosts[i].err);
        HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
        if (!make_pipe(out_read, out_write) || (!share_err && !make_pipe(err_read, err_write))) {
            for (HANDLE* handle : {&out_read, &out_write, &err_read, &err_write}) close_handle(*handle);
            runs.hosts[i].err = "CreatePipe failed";
            std::lock_guard<std::mutex> hold(lock);
            ++ended;
            continue;
        }
        DWORD start_error = 0;
        processes[i] = start_program(program, working_directories[i].wstring(), commands, start_read, out_write,
                                     share_err ? shared_write : err_write, start_error);
        close_handle(out_write);
        close_handle(err_write);
        if (processes[i] == nullptr) runs.hosts[i].err = "CreateProcessW failed " + std::to_string(start_error);
        readers.emplace_back(read_pipe, out_read, std::ref(runs.hosts[i].out), true);
        if (!share_err) readers.emplace_back(read_pipe, err_read, std::ref(runs.hosts[i].err), false);
    }
    close_handle(start_read);
    close_handle(shared_write);
    if (share_err) readers.emplace_back(read_pipe, shared_read, std::ref(runs.shared_err), false);
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return hosts_ready(errs, ended) >= count; });
    }
    // Closing the last writer of the start pipe is the signal to go.
    close_handle(start_write);
    for (std::thread& reader : readers) reader.join();
    for (size_t i = 0; i < count; ++i)
        if (processes[i] != nullptr) runs.hosts[i].exit_code = wait_for(processes[i]);
    return runs;
}

// Under Wine every host starts slowly, and the load-time routine waits for the folder's lock
// only a bounded time.
int hosts_at_once() { return 16; }

std::string working_directory_text(const std::filesystem::path& directory) { return directory.string(); }

namespace {

// The system's words for the code as a report shows them: the library's own lookup.
std::string words_of(DWORD code) {
    System_Text words = system_text(code);
    return std::string(words.bytes, words.length);
}

}  // namespace

// The library refuses a write over a folder with ERROR_ACCESS_DENIED, as Windows does.
std::string system_error_text(std::string_view name) {
    static const std::map<std::string_view, DWORD> codes = {
        {"file missing", ERROR_FILE_NOT_FOUND},
        {"path missing", ERROR_PATH_NOT_FOUND},
        {"folder missing", ERROR_FILE_NOT_FOUND},
        {"read of a folder", ERROR_INVALID_FUNCTION},
        {"write over a folder", ERROR_ACCESS_DENIED},
        {"too large", ERROR_FILE_TOO_LARGE},
        {"path through a file", ERROR_PATH_NOT_FOUND},
        {"file as folder", ERROR_DIRECTORY},
    };
    auto found = codes.find(name);
    if (found == codes.end()) return "{unknown error name " + std::string(name) + "}";
    std::string words = words_of(found->second);
    std::string code = std::to_string(found->second);
    return words.empty() ? "error " + code : words + " (error " + code + ")";
}

std::string load_error_text(const std::filesystem::path& library) {
    HMODULE module = LoadLibraryW(library.wstring().c_str());
    if (module != nullptr) {
        FreeLibrary(module);
        return "{the library loaded}";
    }
    DWORD code = GetLastError();
    std::string words = words_of(code);
    return "error " + std::to_string(code) + (words.empty() ? "" : ": " + words);
}

}  // namespace tavrel
