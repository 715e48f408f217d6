// A Windows host for the test of what the library keeps of the project's folder between calls
// (folder_cache.sh): one that moves between working directories, and one that holds a
// folder's mutex as the library names it.
//
//   tavrel_folder_cache_host.exe LIBRARY
//       loads LIBRARY (its six lines on standard output), then runs the commands of standard
//       input, one a line: "get" (shows "host: get N in MS ms from T0 to T1", T0 and T1 the
//       steady clock in microseconds, as tavrel_host's "clock"), "cd DIR" (moves the working
//       directory there, "host: cd DIR"), "quit"; "host: ready" before each command is read.
//   tavrel_folder_cache_host.exe --hold FOLDER MS
//       holds the mutex that the library takes for FOLDER (the 1.x name from the volume's
//       serial and the folder's index; a hash of the folder's final path where the serial is
//       0) for MS ms, saying "host: holding NAME" once it holds it.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring hex(uint64_t value, int digits) {
    std::wstring text;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += L"0123456789abcdef"[(value >> shift) & 0xf];
    return text;
}

std::wstring widen(const char* text) {
    std::wstring wide;
    for (; *text != 0; ++text) wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return wide;
}

// The name as every 1.x release forms it; empty when the folder cannot be opened.
std::wstring mutex_name(const char* folder) {
    HANDLE handle = CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION identity;
    std::wstring name;
    if (GetFileInformationByHandle(handle, &identity)) {
        if (identity.dwVolumeSerialNumber != 0) {
            uint64_t index = (static_cast<uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow;
            name = L"Local\\tavrel_helper.lock." + hex(identity.dwVolumeSerialNumber, 8) + L"." + hex(index, 16);
        } else {
            wchar_t path[4096];
            DWORD length = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            uint64_t hash = 0xcbf29ce484222325ULL;
            for (DWORD i = 0; i < length && i < 4096; ++i) hash = (hash ^ static_cast<uint16_t>(path[i])) * 0x100000001b3ULL;
            if (length > 0 && length < 4096) name = L"Local\\tavrel_helper.lock.path." + hex(hash, 16);
        }
    }
    CloseHandle(handle);
    return name;
}

int hold(const char* folder, int milliseconds) {
    std::wstring name = mutex_name(folder);
    HANDLE mutex = name.empty() ? nullptr : CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    DWORD waited = mutex == nullptr ? WAIT_FAILED : WaitForSingleObject(mutex, 10000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        std::fprintf(stderr, "host: cannot hold the mutex of %s\n", folder);
        return 1;
    }
    std::fprintf(stderr, "host: holding %ls\n", name.c_str());
    std::fflush(stderr);
    Sleep(static_cast<DWORD>(milliseconds));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

int serve(const char* library) {
    HMODULE module = LoadLibraryA(library);
    FARPROC symbol = module == nullptr ? nullptr : GetProcAddress(module, "get_build_number");
    if (symbol == nullptr) {
        std::fprintf(stderr, "host: cannot load %s: error %lu\n", library, GetLastError());
        return 1;
    }
    auto get = reinterpret_cast<double (*)()>(reinterpret_cast<void (*)()>(symbol));
    char line[4096];
    for (;;) {
        std::fprintf(stderr, "host: ready\n");
        std::fflush(stderr);
        if (std::fgets(line, sizeof line, stdin) == nullptr) break;
        line[std::strcspn(line, "\r\n")] = 0;
        if (std::strcmp(line, "get") == 0) {
            auto start = std::chrono::steady_clock::now();
            double number = get();
            auto end = std::chrono::steady_clock::now();
            auto us = [](std::chrono::steady_clock::time_point at) {
                return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
            };
            std::fprintf(stderr, "host: get %.0f in %lld ms from %lld to %lld\n", number, (us(end) - us(start)) / 1000, us(start),
                         us(end));
        } else if (std::strncmp(line, "cd ", 3) == 0) {
            if (!SetCurrentDirectoryA(line + 3)) {
                std::fprintf(stderr, "host: cannot cd %s: error %lu\n", line + 3, GetLastError());
                return 1;
            }
            std::fprintf(stderr, "host: cd %s\n", line + 3);
        } else if (std::strcmp(line, "quit") == 0) {
            break;
        } else {
            std::fprintf(stderr, "host: unknown command %s\n", line);
            return 2;
        }
        std::fflush(stderr);
    }
    FreeLibrary(module);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return hold(argv[2], std::atoi(argv[3]));
    if (argc == 2) return serve(argv[1]);
    std::fprintf(stderr, "usage: tavrel_folder_cache_host.exe LIBRARY | --hold FOLDER MS\n");
    return 2;
}
