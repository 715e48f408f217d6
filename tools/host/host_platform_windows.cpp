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
HANDLE caught_reports = nullptr;  // the pipe's read end
HANDLE host_error = nullptr;      // the standard error from before
}  // namespace

bool catch_reports() noexcept {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return false;
    host_error = GetStdHandle(STD_ERROR_HANDLE);
    if (!SetStdHandle(STD_ERROR_HANDLE, write_end)) {
        CloseHandle(read_end);
        CloseHandle(write_end);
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
    DWORD got = 0;
    if (!ReadFile(caught_reports, bytes, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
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
