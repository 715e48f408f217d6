// Looks inside a loaded tavrel_helper.dll for tests/stack_guard_windows.sh: prints the stack
// canary that the load left, then calls the DLL's overrun routine in a child process of its
// own and prints how that child ended. Both are internal to the DLL, so the script gives
// their offsets in the image, read from the link map.
//
//   tavrel_stack_guard_probe DLL GUARD_OFFSET FAIL_OFFSET [overrun]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: tavrel_stack_guard_probe DLL GUARD_OFFSET FAIL_OFFSET [overrun]\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::fprintf(stderr, "probe: cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    const auto image = reinterpret_cast<std::uintptr_t>(dll);
    const std::uintptr_t guard_at = image + std::strtoull(argv[2], nullptr, 16);
    const std::uintptr_t fail_at = image + std::strtoull(argv[3], nullptr, 16);
    if (argc == 5) {
        void (*overrun)() = nullptr;
        std::memcpy(&overrun, &fail_at, sizeof overrun);
        overrun();
        std::fprintf(stderr, "probe: the overrun routine returned\n");
        return 0;
    }
    std::uint64_t guard = 0;
    std::memcpy(&guard, reinterpret_cast<const void*>(guard_at), sizeof guard);
    std::printf("guard %016llx\n", static_cast<unsigned long long>(guard));

    std::wstring command = GetCommandLineW();
    command += L" overrun";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        std::fprintf(stderr, "probe: cannot start the child: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("overrun status %08lx\n", status);
    return 0;
}
