// The locks on Windows: a slim reader/writer lock in the process, a named mutex of the
// session whose name is the folder's identity, so that every path to one folder meets it, and
// byte-range locks on two bytes of the build file, which hosts in other sessions, on other
// machines and under other systems sharing the file meet too.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "os/build_lock.h"
#include "os/wide_path_windows.h"

namespace tavrel {
namespace {

SRWLOCK build_number_lock = SRWLOCK_INIT;

// The slim lock has no wait with a bound, so a thread that finds it held sleeps on a condition
// variable, under a gate of its own, until a holder lets go or the bound is reached; a holder
// that lets go while threads wait wakes one. The gate is taken by the giver before the wake,
// so that no waiter between its try and its sleep misses it.
SRWLOCK waiting_gate = SRWLOCK_INIT;
CONDITION_VARIABLE turn_given = CONDITION_VARIABLE_INIT;
std::atomic<int32_t> threads_waiting{0};
constexpr int64_t MOST_SLEEP_US = 50000;

// The thread inside a call, or 0: a thread that finds itself there (a callback of its own
// that calls the library) is refused rather than left waiting for itself.
std::atomic<DWORD> build_number_owner{0};

bool this_thread_holds_lock() noexcept { return build_number_owner.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

// Whether the held file's byte of 1.1's hosts is locked too. Under build_number_lock.
bool old_byte_locked = false;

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

wchar_t* put_prefix(wchar_t* at) noexcept {
    for (const wchar_t* prefix = MUTEX_NAME_PREFIX; *prefix != 0; ++prefix) *at++ = *prefix;
    return at;
}

Mutex_Name mutex_name(const BY_HANDLE_FILE_INFORMATION& folder) noexcept {
    Mutex_Name name;
    wchar_t* at = put_prefix(name.units);
    at = put_hex(at, folder.dwVolumeSerialNumber, 8);
    *at++ = L'.';
    uint64_t index = (static_cast<uint64_t>(folder.nFileIndexHigh) << 32) | folder.nFileIndexLow;
    at = put_hex(at, index, 16);
    *at = 0;
    return name;
}

// FNV-1a over the path's units: a name short enough for any mutex, the same in every process.
uint64_t path_hash(const wchar_t* path, DWORD length) noexcept {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (DWORD i = 0; i < length; ++i) {
        hash ^= static_cast<uint16_t>(path[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// "Local\tavrel_helper.lock.path.", then 16 hex digits of the hash: never a name of the
// other form, whose serial has 8 digits.
Mutex_Name mutex_name_of_path(const wchar_t* path, DWORD length) noexcept {
    Mutex_Name name;
    wchar_t* at = put_prefix(name.units);
    for (const wchar_t* kind = L"path."; *kind != 0; ++kind) *at++ = *kind;
    at = put_hex(at, path_hash(path, length), 16);
    *at = 0;
    return name;
}

// The path is as long as it is: its room is asked for first, and taken from the heap only on
// such a volume.
bool name_from_final_path(HANDLE folder, Mutex_Name& name) noexcept {
    constexpr DWORD FORM = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD units = GetFinalPathNameByHandleW(folder, nullptr, 0, FORM);  // with the final null
    wchar_t* path = units == 0 ? nullptr : static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t)));
    DWORD length = path == nullptr ? 0 : GetFinalPathNameByHandleW(folder, path, units, FORM);
    bool named = length > 0 && length < units;
    if (named) name = mutex_name_of_path(path, length);
    std::free(path);
    return named;
}

// Only the attributes are asked for and every kind of sharing is granted, so that the look
// disturbs no other opener of the folder. A file where the folder should be opens as well
// (the open must take folders too): it is named for what it is. A volume whose serial is 0
// (Wine's tmpfs, some network shares) does not tell its folders apart from another such
// volume's, so the folder's final path names the mutex there; elsewhere the name is the one
// that every 1.x release uses.
bool name_folder_mutex(const char* folder, Mutex_Name& name, Error& error) noexcept {
    HANDLE handle = CreateFileW(widen_path(folder).units, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = platform_error(static_cast<int64_t>(GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION identity;
    bool known = GetFileInformationByHandle(handle, &identity) != 0;
    if (known && (identity.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        error = platform_error(ERROR_DIRECTORY);
        return false;
    }
    if (known && identity.dwVolumeSerialNumber != 0) {
        name = mutex_name(identity);
    } else if (known) {
        known = name_from_final_path(handle, name);
    }
    CloseHandle(handle);
    return known;
}

// An abandoned mutex is ours now; its last holder died, perhaps mid-write. The clock is read
// only once the mutex is found held.
Lock_Try wait_for_mutex(HANDLE mutex, Wait& wait) noexcept {
    DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT) waited = WaitForSingleObject(mutex, static_cast<DWORD>((rest_of_wait(wait) + 999) / 1000));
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

OVERLAPPED byte_at(int64_t offset) noexcept {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return place;
}

HANDLE handle_of(const Held_File& file) noexcept { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.handle)); }

// A lock that waits (no LOCKFILE_FAIL_IMMEDIATELY) is never granted under Wine, so the lock is
// tried and tried again.
Lock_Try try_byte(const Held_File& file, int64_t offset) noexcept {
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (file.writable ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    OVERLAPPED place = byte_at(offset);
    if (LockFileEx(handle_of(file), flags, 0, 1, 0, &place)) return Lock_Try::Taken;
    DWORD code = GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION ? Lock_Try::Held : Lock_Try::None;
}

// The bytes are unlocked before the close: Windows may take its time to free the locks of a
// closed handle, and the next host should not wait for that.
void give_back_file(const Held_File& file) noexcept {
    OVERLAPPED low = byte_at(LOCKED_BYTE_OFFSET);
    UnlockFileEx(handle_of(file), 0, 1, 0, &low);
    if (old_byte_locked) {
        OVERLAPPED old = byte_at(OLD_LOCKED_BYTE_OFFSET);
        UnlockFileEx(handle_of(file), 0, 1, 0, &old);
        old_byte_locked = false;
    }
    CloseHandle(handle_of(file));
}

// The handle's file and the file at the path, by volume serial and file index: a tool that
// saves the file by writing a new one and renaming it over the old may have done so while the
// section waited. The size is the handle's, taken under the lock.
bool still_at_path(const wchar_t* path, Held_File& file) noexcept {
    BY_HANDLE_FILE_INFORMATION locked;
    if (!GetFileInformationByHandle(handle_of(file), &locked)) return true;
    file.size = static_cast<int64_t>((static_cast<uint64_t>(locked.nFileSizeHigh) << 32) | locked.nFileSizeLow);
    HANDLE named = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION at_path;
    bool known = GetFileInformationByHandle(named, &at_path) != 0;
    CloseHandle(named);
    return !known || (locked.dwVolumeSerialNumber == at_path.dwVolumeSerialNumber &&
                      locked.nFileIndexHigh == at_path.nFileIndexHigh && locked.nFileIndexLow == at_path.nFileIndexLow);
}

// The low byte, then the byte of 1.1's hosts where the file system takes it (a refusal other
// than another's lock skips it); the file at the path again whenever the locked one was
// replaced meanwhile.
Lock_Try lock_file(const char* path, Held_File& file, Wait& wait) noexcept {
    Wide_Path wide = widen_path(path);
    auto pause = [&] { return pause_within(wait); };
    for (;;) {
        Held_File held = NO_HELD_FILE;
        Lock_Try opened = try_within([&] { return open_for_lock(wide.units, held); }, pause);
        if (opened != Lock_Try::Taken) return opened;
        Lock_Try tried = try_within([&] { return try_byte(held, LOCKED_BYTE_OFFSET); }, pause);
        if (tried == Lock_Try::Taken) {
            tried = try_within([&] { return try_byte(held, OLD_LOCKED_BYTE_OFFSET); }, pause);
            old_byte_locked = tried == Lock_Try::Taken;
            if (tried == Lock_Try::None) tried = Lock_Try::Taken;
        }
        if (tried == Lock_Try::Taken && still_at_path(wide.units, held)) {
            file = held;
            return Lock_Try::Taken;
        }
        if (tried == Lock_Try::Taken)
            give_back_file(held);
        else
            CloseHandle(handle_of(held));
        if (tried != Lock_Try::Taken) return tried;
        if (rest_of_wait(wait) == 0) return Lock_Try::Held;
    }
}

Lock_Try take_process_lock(Wait& wait) noexcept {
    if (this_thread_holds_lock()) return Lock_Try::None;
    bool taken = TryAcquireSRWLockExclusive(&build_number_lock) != 0;
    if (!taken) {
        AcquireSRWLockExclusive(&waiting_gate);
        threads_waiting.fetch_add(1);
        int64_t rest;
        while (!(taken = TryAcquireSRWLockExclusive(&build_number_lock) != 0) && (rest = rest_of_wait(wait)) > 0) {
            int64_t sleep = rest < MOST_SLEEP_US ? rest : MOST_SLEEP_US;
            SleepConditionVariableSRW(&turn_given, &waiting_gate, static_cast<DWORD>((sleep + 999) / 1000), 0);
        }
        threads_waiting.fetch_sub(1);
        ReleaseSRWLockExclusive(&waiting_gate);
    }
    if (!taken) return Lock_Try::Held;
    build_number_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    return Lock_Try::Taken;
}

void give_back_process_lock() noexcept {
    build_number_owner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&build_number_lock);
    if (threads_waiting.load() == 0) return;
    AcquireSRWLockExclusive(&waiting_gate);
    ReleaseSRWLockExclusive(&waiting_gate);
    WakeConditionVariable(&turn_given);
}

}  // namespace

int64_t monotonic_us() noexcept {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart / frequency.QuadPart * 1000000 + now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

// Sleep counts in milliseconds, so every pause lasts at least one.
void sleep_us(int64_t microseconds) noexcept { Sleep(static_cast<DWORD>((microseconds + 999) / 1000)); }

uint64_t seed_for_pause() noexcept { return static_cast<uint64_t>(GetCurrentProcessId()) << 32; }

void prepare_build_lock() noexcept {}

Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept {
    Build_Lock lock{NO_FOLDER_LOCK, NO_HELD_FILE, nil, true, Waited_For::Nothing, bound_ms, 0, false};
    Wait wait = wait_for_ms(bound_ms);
    Lock_Try process = take_process_lock(wait);
    if (process != Lock_Try::Taken) {
        refuse_turn(lock, process == Lock_Try::None ? Waited_For::This_Thread : Waited_For::Process);
        return lock;
    }
    lock.holds_process_lock = true;
    Mutex_Name name;
    if (name_folder_mutex(folder, name, lock.folder_error)) {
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
    if (lock.taken && lock_file(file, lock.file, wait) == Lock_Try::Held) refuse_turn(lock, Waited_For::File);
    if (!lock.taken) give_back_project_locks(lock);
    return lock;
}

void give_back_project_locks(Build_Lock& lock) noexcept {
    if (lock.file.handle != NO_FILE) {
        give_back_file(lock.file);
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
    if (!lock.holds_process_lock) return;
    lock.holds_process_lock = false;
    give_back_process_lock();
}


}  // namespace tavrel
