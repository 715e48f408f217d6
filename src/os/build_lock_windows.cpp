// The locks on Windows: a slim reader/writer lock in the process, a named mutex of the
// session whose name is the folder's identity, so that every path to one folder meets it, and
// a byte-range lock on one byte of the build file, which hosts in other sessions, on other
// machines and under other systems sharing the file meet too.
#include <windows.h>

#include "os/build_lock.h"
#include "os/wide_path_windows.h"

namespace tavrel {
namespace {

SRWLOCK build_number_lock = SRWLOCK_INIT;

uint64_t pause_random = 0;  // under build_number_lock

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
// disturbs no other opener of the folder. A file where the folder should be opens as well
// (the open must take folders too): it is named for what it is.
bool identify_folder(const char* folder, BY_HANDLE_FILE_INFORMATION& identity, Error& error) noexcept {
    HANDLE handle = CreateFileW(widen_path(folder).units, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = platform_error(static_cast<int64_t>(GetLastError()));
        return false;
    }
    bool known = GetFileInformationByHandle(handle, &identity) != 0;
    CloseHandle(handle);
    if (known && (identity.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = platform_error(ERROR_DIRECTORY);
        return false;
    }
    return known;
}

struct Wait {
    ULONGLONG start;
    bool started;
    ULONGLONG bound_ms;
};

void start(Wait& wait) noexcept {
    if (wait.started) return;
    wait.start = GetTickCount64();
    wait.started = true;
}

ULONGLONG rest_of(const Wait& wait) noexcept {
    ULONGLONG waited = GetTickCount64() - wait.start;
    return waited >= wait.bound_ms ? 0 : wait.bound_ms - waited;
}

uint32_t random_for_pause() noexcept {
    if (pause_random == 0) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        pause_random = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ static_cast<uint64_t>(now.QuadPart) ^
                       0x9E3779B97F4A7C15ULL;
    }
    return next_random(pause_random);
}

// Sleeps before the next try; false once the bound is reached. Sleep counts in milliseconds,
// so every pause lasts at least one.
bool pause_within(Wait& wait) noexcept {
    start(wait);
    ULONGLONG rest = rest_of(wait);
    if (rest == 0) return false;
    int64_t waited_us = static_cast<int64_t>(wait.bound_ms - rest) * 1000;
    ULONGLONG pause = static_cast<ULONGLONG>(next_pause_us(waited_us, random_for_pause()) + 999) / 1000;
    Sleep(static_cast<DWORD>(pause < rest ? pause : rest));
    return true;
}

// An abandoned mutex is ours now; its last holder died, perhaps mid-write. The clock is read
// only once the mutex is found held.
Lock_Try wait_for_mutex(HANDLE mutex, Wait& wait) noexcept {
    DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT) {
        start(wait);
        waited = WaitForSingleObject(mutex, static_cast<DWORD>(rest_of(wait)));
    }
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return Lock_Try::Taken;
    return waited == WAIT_TIMEOUT ? Lock_Try::Held : Lock_Try::None;
}

// Read and write access even to lock: an exclusive lock on a handle that may only read is a
// shared one where Wine maps it onto the host system's locks. A file this user may only read
// is opened for reading and locked shared.
Lock_Try open_for_lock(const wchar_t* path, Held_File& file) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, &not_inherited, OPEN_EXISTING, flags, nullptr);
    file.writable = handle != INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = CreateFileW(path, GENERIC_READ, share, &not_inherited, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Another opener that shares no writing holds the file as surely as a lock.
        return GetLastError() == ERROR_SHARING_VIOLATION ? Lock_Try::Held : Lock_Try::None;
    }
    file.handle = reinterpret_cast<intptr_t>(handle);
    return Lock_Try::Taken;
}

OVERLAPPED locked_byte() noexcept {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(LOCKED_BYTE_OFFSET);
    place.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(LOCKED_BYTE_OFFSET) >> 32);
    return place;
}

// A lock that waits (no LOCKFILE_FAIL_IMMEDIATELY) is never granted under Wine, so the lock is
// tried and tried again.
Lock_Try try_file(const Held_File& file) noexcept {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.handle));
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (file.writable ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    OVERLAPPED place = locked_byte();
    if (LockFileEx(handle, flags, 0, 1, 0, &place)) return Lock_Try::Taken;
    DWORD code = GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION ? Lock_Try::Held : Lock_Try::None;
}

Lock_Try lock_file(const char* path, Held_File& file, Wait& wait) noexcept {
    Wide_Path wide = widen_path(path);
    auto pause = [&] { return pause_within(wait); };
    Lock_Try opened = try_within([&] { return open_for_lock(wide.units, file); }, pause);
    if (opened != Lock_Try::Taken) return opened;
    Lock_Try tried = try_within([&] { return try_file(file); }, pause);
    if (tried != Lock_Try::Taken) {
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.handle)));
        file = NO_HELD_FILE;
    }
    return tried;
}

}  // namespace

void prepare_build_lock() noexcept {}

Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept {
    AcquireSRWLockExclusive(&build_number_lock);
    Build_Lock lock{NO_FOLDER_LOCK, NO_HELD_FILE, nil, true, Waited_For::Nothing, bound_ms, 0};
    Wait wait{0, false, static_cast<ULONGLONG>(bound_ms)};
    BY_HANDLE_FILE_INFORMATION identity;
    if (identify_folder(folder, identity, lock.folder_error)) {
        Mutex_Name name = mutex_name(identity);
        // Synchronisation alone: full access is refused when an elevated process made the mutex.
        HANDLE mutex = CreateMutexExW(nullptr, name.units, 0, SYNCHRONIZE);
        if (mutex != nullptr) {
            Lock_Try tried = wait_for_mutex(mutex, wait);
            if (tried == Lock_Try::Taken) {
                lock.folder_lock = reinterpret_cast<intptr_t>(mutex);
            } else {
                CloseHandle(mutex);
                if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::Folder);
            }
        }
    }
    if (lock.taken) {
        Held_File held = NO_HELD_FILE;
        if (lock_file(file, held, wait) == Lock_Try::Held)
            refuse_turn(lock, Waited_For::File);
        else
            lock.file = held;
    }
    if (!lock.taken) give_back_project_locks(lock);
    return lock;
}

// The byte is unlocked before the close: Windows may take its time to free the locks of a
// closed handle, and the next host should not wait for that.
void give_back_project_locks(Build_Lock& lock) noexcept {
    if (lock.file.handle != NO_FILE) {
        HANDLE file = reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock.file.handle));
        OVERLAPPED place = locked_byte();
        UnlockFileEx(file, 0, 1, 0, &place);
        CloseHandle(file);
        lock.file = NO_HELD_FILE;
    }
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock.folder_lock));
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        lock.folder_lock = NO_FOLDER_LOCK;
    }
}

void give_back_build_lock(Build_Lock& lock) noexcept {
    give_back_project_locks(lock);
    ReleaseSRWLockExclusive(&build_number_lock);
}

}  // namespace tavrel
