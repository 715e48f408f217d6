// The platform half of project trees under Wine, whose files are the host system's own.
#include <windows.h>

#include <string>

#include "support/project_tree.h"

namespace tavrel {

// Wine makes no symbolic link of its own (CreateSymbolicLinkW does nothing), but it starts a
// program of the host system as any other process, and tells a path's name there.
bool link_to_zero_device(const std::filesystem::path& link) {
    using Unix_Name = char* (*)(const wchar_t*);
    FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (found == nullptr) return false;
    Unix_Name unix_name = reinterpret_cast<Unix_Name>(reinterpret_cast<void (*)()>(found));
    char* name = unix_name(link.wstring().c_str());
    if (name == nullptr) return false;
    std::wstring line = L"/bin/ln -s /dev/zero \"";
    for (const char* byte = name; *byte != 0; ++byte) line += static_cast<wchar_t>(static_cast<unsigned char>(*byte));
    line += L"\"";
    HeapFree(GetProcessHeap(), 0, name);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::filesystem::exists(std::filesystem::symlink_status(link));
}

}  // namespace tavrel
