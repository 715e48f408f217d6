// The locks on Windows: a slim reader/writer lock in the process, and a named mutex of the
// session whose name is the folder's identity, so that every path to one folder meets it.
#include <windows.h>

#include "store/build_lock.h"
#include "store/wide_path_windows.h"

namespace tavrel {
namespace {

SRWLOCK build_number_lock = SRWLOCK_INIT;

// Fixed for every 1.x release, so that two builds of the library exclude each other.
constexpr wchar_t MUTEX_NAME_PREFIX[] = L"Local\\tavrel_helper.lock.";

// "Local\tavrel_helper.lock.", then 8 hex digits of the volume serial, ".", 16 of the index.
struct Mutex_Name {
    wchar_t units[sizeof MUTEX_NAME_PREFIX / sizeof(wchar_t) + 8 + 1 + 16];
};

wchar_t* put_hex(wchar_t* at, uint64_t value, int digits) noexcept {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        *at++ = L"0123456789abcdef"[(value >> shift) & 0xf];
    return at;
}

Mutex_Name mutex_name(const BY_HANDLE_FILE_INFORMATION& folder) noexcept {
    Mutex_Name name;
    wchar_t* at = name.units;
    for (const wchar_t* prefix = MUTEX_NAME_PREFIX; *prefix != 0; ++prefix) *at++ = *prefix;
    at = put_hex(at, folder.dwVolumeSerialNumber, 8);
    *at++ = L'.';
    uint64_t index = (static_cast<uint64_t>(folder.nFileIndexHigh) << 32) | folder.nFileIndexLow;
    at = put_hex(at, index, 16);
    *at = 0;
    return name;
}

// Only the attributes are asked for and every kind of sharing is granted, so that the look
// disturbs no other opener of the folder.
bool identify_folder(const char* folder, BY_HANDLE_FILE_INFORMATION& identity, Error& error) noexcept {
    Wide_Path wide = widen_path(folder);
    if (!wide.ok) {
        error = platform_error(ERROR_INVALID_NAME);
        return false;
    }
    HANDLE handle = CreateFileW(wide.units, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = platform_error(static_cast<int64_t>(GetLastError()));
        return false;
    }
    bool known = GetFileInformationByHandle(handle, &identity) != 0;
    CloseHandle(handle);
    return known;
}

}  // namespace

Build_Lock take_build_lock(const char* folder, int32_t bound_ms) noexcept {
    AcquireSRWLockExclusive(&build_number_lock);
    Build_Lock lock{NO_FOLDER_LOCK, nil, 0};
    BY_HANDLE_FILE_INFORMATION identity;
    if (!identify_folder(folder, identity, lock.folder_error)) return lock;
    Mutex_Name name = mutex_name(identity);
    // Synchronisation alone: full access is refused when an elevated process made the mutex.
    HANDLE mutex = CreateMutexExW(nullptr, name.units, 0, SYNCHRONIZE);
    if (mutex == nullptr) return lock;
    // An abandoned mutex is ours now; its last holder died, perhaps mid-write.
    DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(bound_ms));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        lock.folder_lock = reinterpret_cast<intptr_t>(mutex);
    else
        CloseHandle(mutex);
    return lock;
}

void give_back_build_lock(Build_Lock lock) noexcept {
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock.folder_lock));
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    ReleaseSRWLockExclusive(&build_number_lock);
}

}  // namespace tavrel
