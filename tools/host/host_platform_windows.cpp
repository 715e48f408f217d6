// The host's platform half on Windows: LoadLibraryW, GetProcAddress, FreeLibrary,
// K32GetProcessMemoryInfo.
#include <windows.h>
#include <psapi.h>

#include <string>

#include "host_platform.h"
#include "os/system_text.h"

namespace tavrel {
namespace {

// The library beside the host program, by full path, so that nothing in the working
// directory can stand in for it. Installed, the DLL sits in bin beside the host too.
std::wstring library_beside_host() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"tavrel_helper.dll";
}

std::wstring widen(std::string_view text) {
    std::wstring wide(text.size() + 1, L'\0');
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                    static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(units));
    return wide;
}

// The code and the system's own words for it, as the library's reports give them.
std::string error_words(DWORD code) {
    std::string words = "error " + std::to_string(code);
    System_Text text = system_text(code);
    if (text.length == 0) return words;
    return words + ": " + std::string(text.bytes, text.length);
}

// GetProcAddress gives every export one type; void (*)() is the type meant for passing a
// function pointer on to its real type.
using Any_Function = void (*)();
Any_Function export_named(HMODULE module, const char* name) {
    return reinterpret_cast<Any_Function>(GetProcAddress(module, name));
}

}  // namespace

Loaded_Library load_library(std::string_view path) noexcept {
    try {
        std::wstring file = path.empty() ? library_beside_host() : widen(path);
        HMODULE module = LoadLibraryW(file.c_str());
        if (module == nullptr) return {nullptr, nullptr, nullptr, error_words(GetLastError()), nullptr};
        return {module, reinterpret_cast<Get_Build_Number>(export_named(module, "get_build_number")),
                reinterpret_cast<Increase_Build_Number>(export_named(module, "increase_build_number")), {},
                reinterpret_cast<Get_Build_Number>(export_named(module, "next_build_number"))};
    } catch (...) {
        return {nullptr, nullptr, nullptr, "out of memory", nullptr};
    }
}

void unload_library(const Loaded_Library& library) noexcept { FreeLibrary(static_cast<HMODULE>(library.module)); }

void close_standard_output() noexcept {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
}

namespace {
HANDLE caught_reports = nullptr;  // the pipe's read end, opened for overlapped calls
HANDLE host_error = nullptr;      // the standard error from before
HANDLE report_read = nullptr;     // the event of read_reports's call
HANDLE report_waited = nullptr;   // the event of the relay's wait
HANDLE relay_stop = nullptr;      // set when the relay is to stop waiting

// One event of the manual-reset kind, unset; false when none could be made.
bool make_event(HANDLE& event, bool& made) noexcept {
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made = made && event != nullptr;
    return made;
}

void close_if_made(HANDLE& handle) noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

// The call that a host does on a handle of the synchronous kind waits behind any other call on
// that handle, PeekNamedPipe behind a ReadFile that blocks too: the relay waits in a read, and
// report() must still find what waits. So the read end is opened for overlapped calls, which
// only a named pipe can be; the write end, the one the library writes to, is of the synchronous
// kind that CreatePipe gives. The name is this process's own, with one instance, remote
// clients refused; the default access of a pipe lets no one else open it for writing.
bool make_report_pipe(HANDLE& read_end, HANDLE& write_end) noexcept {
    const wchar_t prefix[] = L"\\\\.\\pipe\\tavrel_host.reports.";
    wchar_t name[sizeof prefix / sizeof prefix[0] + 10];
    size_t length = 0;
    for (; prefix[length] != L'\0'; ++length) name[length] = prefix[length];
    wchar_t digits[10];
    size_t count = 0;
    for (DWORD process = GetCurrentProcessId(); count == 0 || process > 0; process /= 10)
        digits[count++] = static_cast<wchar_t>(L'0' + process % 10);
    while (count > 0) name[length++] = digits[--count];
    name[length] = L'\0';
    read_end = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                1 << 16, 1 << 16, 0, nullptr);
    if (read_end == INVALID_HANDLE_VALUE) return read_end = nullptr, false;
    write_end = CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write_end != INVALID_HANDLE_VALUE) return true;
    CloseHandle(read_end);
    read_end = write_end = nullptr;
    return false;
}

// Waits for an overlapped call on the read end that did not end at once; false when it failed.
bool finished(BOOL started, OVERLAPPED& call, DWORD& got) noexcept {
    if (started) return GetOverlappedResult(caught_reports, &call, &got, FALSE) != 0;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return GetOverlappedResult(caught_reports, &call, &got, TRUE) != 0;
}
}  // namespace

bool catch_reports() noexcept {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    bool made = true;
    if (!make_event(report_read, made) || !make_event(report_waited, made) || !make_event(relay_stop, made) ||
        !make_report_pipe(read_end, write_end)) {
        close_if_made(report_read);
        close_if_made(report_waited);
        close_if_made(relay_stop);
        return false;
    }
    host_error = GetStdHandle(STD_ERROR_HANDLE);
    if (!SetStdHandle(STD_ERROR_HANDLE, write_end)) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        close_if_made(report_read);
        close_if_made(report_waited);
        close_if_made(relay_stop);
        return false;
    }
    caught_reports = read_end;
    return true;
}

size_t waiting_report_bytes() noexcept {
    DWORD waiting = 0;
    if (caught_reports == nullptr || !PeekNamedPipe(caught_reports, nullptr, 0, nullptr, &waiting, nullptr)) return 0;
    return waiting;
}

size_t read_reports(char* bytes, size_t size) noexcept {
    OVERLAPPED call{};
    call.hEvent = report_read;
    DWORD got = 0;
    if (!finished(ReadFile(caught_reports, bytes, static_cast<DWORD>(size), nullptr, &call), call, got)) return 0;
    return got;
}

// A read of no bytes ends when bytes wait, and takes none of them.
bool wait_for_reports() noexcept {
    if (caught_reports == nullptr || WaitForSingleObject(relay_stop, 0) != WAIT_TIMEOUT) return false;
    OVERLAPPED call{};
    call.hEvent = report_waited;
    char none[1];
    if (ReadFile(caught_reports, none, 0, nullptr, &call)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE events[] = {report_waited, relay_stop};
    DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) CancelIoEx(caught_reports, &call);
    DWORD got = 0;
    // The call's OVERLAPPED must outlive it: this waits for its end, cancelled or not.
    bool read = GetOverlappedResult(caught_reports, &call, &got, TRUE) != 0;
    return woken == WAIT_OBJECT_0 && read;
}

void stop_waiting_for_reports() noexcept {
    if (relay_stop != nullptr) SetEvent(relay_stop);
}

void write_host_error(std::string_view text) noexcept {
    HANDLE stream = host_error != nullptr ? host_error : GetStdHandle(STD_ERROR_HANDLE);
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

int64_t peak_memory_kib() noexcept {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
}

// Windows has no fork: a new process starts from its own beginning.
Calling_Child start_calling_child(const Loaded_Library&, const char*) noexcept { return {-1, -1}; }

Child_State child_state(const Calling_Child&) noexcept { return Child_State::Failed; }

void kill_child(const Calling_Child&) noexcept {}

}  // namespace tavrel
