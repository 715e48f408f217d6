// The platform half of project trees under Wine, whose files are the host system's own. Wine
// makes no symbolic link of its own (CreateSymbolicLinkW does nothing) and can neither see nor
// delete one that leads nowhere or to a device (the attribute query fails, and so
// std::filesystem fails or, in remove_all, never ends), but it starts the host system's
// programs as any other process.
#include <windows.h>

#include <string>

#include "support/build_facts.h"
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

// Runs `script` in the host system's shell and, once it has succeeded, makes the file `done`
// beside it: Wine cannot tell when a program of the host system has ended, but it sees that file
// appear. Waits for at most ten seconds, and removes `done` again.
bool run_in_host_shell(const std::wstring& script, const std::filesystem::path& done) {
    std::wstring done_name = unix_name_of(done);
    if (done_name.empty()) return false;
    std::wstring line = L"/bin/sh -c \"" + script + L" && : >'" + done_name + L"'\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
        if (GetFileAttributesW(done.wstring().c_str()) != INVALID_FILE_ATTRIBUTES)
            return DeleteFileW(done.wstring().c_str()) != 0;
        Sleep(5);
    }
    return false;
}

}  // namespace

bool link_build_file(Project_Tree& tree, const std::string& target) {
    std::wstring name = unix_name_of(tree.build_file);
    std::filesystem::path done = tree.build_file;
    done += ".made";
    bool made = !name.empty() &&
                run_in_host_shell(L"ln -s '" + std::wstring(target.begin(), target.end()) + L"' '" + name + L"'", done);
    if (made) tree.linked = true;
    return made;
}

bool unlink_build_file(Project_Tree& tree) {
    std::wstring name = unix_name_of(tree.build_file);
    std::filesystem::path done = tree.build_file;
    done += ".removed";
    bool removed = !name.empty() && run_in_host_shell(L"rm -f '" + name + L"'", done);
    if (removed) tree.linked = false;
    return removed;
}

int64_t hold_build_file_lock(const Project_Tree& tree) {
    HANDLE file = CreateFileW(tree.build_file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(build_facts::OLD_LOCKED_BYTE_OFFSET);
    at.OffsetHigh = static_cast<DWORD>(build_facts::OLD_LOCKED_BYTE_OFFSET >> 32);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(file);
        return -1;
    }
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(file));
}

void release_build_file_lock(int64_t held) {
    if (held >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(held)));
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

}  // namespace tavrel
