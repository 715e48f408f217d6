// The host as a child process on Windows: CreateProcessW with inherited pipe ends,
// ReadFile on the other ends, WaitForSingleObject. A handle's value is the end's number.
#include <windows.h>

#include <map>

#include "os/system_text.h"
#include "support/host_run.h"
#include "support/host_run_platform.h"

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

HANDLE handle_of(int64_t end) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(end)); }

int64_t end_of(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return NO_END;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace

Host_Pipe make_host_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return {NO_END, NO_END};
    SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return {end_of(read_end), end_of(write_end)};
}

std::string pipe_failure() { return "CreatePipe failed"; }

int64_t open_empty_input() {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return end_of(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

void close_end(int64_t& end) {
    if (end != NO_END) CloseHandle(handle_of(end));
    end = NO_END;
}

bool read_some(int64_t read_end, std::string& into) {
    char piece[65536];
    DWORD got = 0;
    if (!ReadFile(handle_of(read_end), piece, sizeof piece, &got, nullptr) || got == 0) return false;
    into.append(piece, got);
    return true;
}

int64_t start_program(const std::filesystem::path& program, const std::filesystem::path& directory,
                      const std::vector<std::string>& commands, int64_t in, int64_t out, int64_t err,
                      std::string& failure) {
    std::wstring line = command_line(program.wstring(), commands);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handle_of(in);
    startup.hStdOutput = handle_of(out);
    startup.hStdError = handle_of(err);
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  directory.wstring().c_str(), &startup, &process);
    DWORD start_error = GetLastError();
    if (!started) {
        failure = "CreateProcessW failed " + std::to_string(start_error);
        return NO_END;
    }
    CloseHandle(process.hThread);
    return end_of(process.hProcess);
}

int wait_for_program(int64_t process) {
    HANDLE handle = handle_of(process);
    WaitForSingleObject(handle, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    CloseHandle(handle);
    return static_cast<int>(code);
}

std::filesystem::path host_program() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path() / "tavrel_host.exe";
}

std::string library_file_name() { return "tavrel_helper.dll"; }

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
