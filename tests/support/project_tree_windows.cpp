// The platform half of project trees under Wine, whose files are the host system's own. Wine
// makes no symbolic link of its own (CreateSymbolicLinkW does nothing) and can neither see nor
// delete one that leads to a device (the attribute query fails, and so std::filesystem fails
// or, in remove_all, never ends), but it starts the host system's programs as any other process.
#include <windows.h>

#include <functional>
#include <string>

#include "support/project_tree.h"

namespace tavrel {
namespace {

// The path as the host system names it, widened byte by byte: the test's temporary folder has
// an ASCII name.
std::wstring unix_name_of(const std::filesystem::path& path) {
    using Unix_Name = char* (*)(const wchar_t*);
    FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (found == nullptr) return {};
    Unix_Name unix_name = reinterpret_cast<Unix_Name>(reinterpret_cast<void (*)()>(found));
    char* name = unix_name(path.wstring().c_str());
    if (name == nullptr) return {};
    std::wstring wide;
    for (const char* byte = name; *byte != 0; ++byte) wide += static_cast<wchar_t>(static_cast<unsigned char>(*byte));
    HeapFree(GetProcessHeap(), 0, name);
    return wide;
}

// Starts a program of the host system. Wine can neither wait for one nor give its exit code, so
// the caller watches for what the program does, `done`, a few milliseconds at a time, for at
// most ten seconds.
bool run_host_system_program(std::wstring line, const std::function<bool()>& done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

}  // namespace

bool link_to_zero_device(const std::filesystem::path& link) {
    std::wstring name = unix_name_of(link);
    return !name.empty() && run_host_system_program(L"/bin/ln -s /dev/zero \"" + name + L"\"",
                                                    [&] { return is_link_to_zero_device(link); });
}

// Opened, the path is a character device that gives zeros.
bool is_link_to_zero_device(const std::filesystem::path& path) {
    HANDLE device = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    char bytes[16] = {1};
    DWORD got = 0;
    bool zeros = GetFileType(device) == FILE_TYPE_CHAR && ReadFile(device, bytes, sizeof bytes, &got, nullptr) &&
                 got == sizeof bytes;
    for (char byte : bytes) zeros = zeros && byte == 0;
    CloseHandle(device);
    return zeros;
}

void remove_link_to_zero_device(const std::filesystem::path& link) {
    std::wstring name = unix_name_of(link);
    if (!name.empty())
        run_host_system_program(L"/bin/rm -f \"" + name + L"\"", [&] { return !is_link_to_zero_device(link); });
}

}  // namespace tavrel
