// The locks on Windows: a slim reader/writer lock in the process, a named mutex of the
// session whose name is the folder's identity, so that every path to one folder meets it, and
// byte-range locks on two bytes of the build file, which hosts in other sessions, on other
// machines and under other systems sharing the file meet too.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdlib>

#include "os/build_lock.h"
#include "os/windows/wide_path_windows.h"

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

bool same_name(const Mutex_Name& one, const Mutex_Name& other) noexcept {
    for (size_t i = 0; i < sizeof one.units / sizeof one.units[0]; ++i) {
        if (one.units[i] != other.units[i]) return false;
        if (one.units[i] == 0) return true;
    }
    return true;
}

// An index that no file has: none was had.
constexpr uint64_t NO_INDEX = ~uint64_t{0};

// The folder's identity is what costs a call most under Wine (the volume's serial is asked of
// its mount manager, a process of its own) and changes only with the folder behind the path;
// a full check of the path (one more opening) is needed only when the folder's entries change.
// So this record keeps what the last call saw of the path before it waited for any lock, and
// what holds while a call sees the same three again: the folder's mutex, kept open between
// calls, and a full check's finding. Any other three, or no file, and the folder is named and
// the path checked afresh. The mutex is one machine's fast path, and excludes alone only where
// no file can be locked (before a first increase creates it); the byte lock covers every
// machine. Under build_number_lock.
struct Last_Seen {
    uint64_t directory;      // the working directory's hash, 0 when it could not be had
    uint64_t file_index;     // the build file's index, or NO_INDEX
    int64_t folder_changed;  // the folder's change time once settled; else 0
    HANDLE mutex;            // the folder's mutex, or nullptr when no name was had
    Mutex_Name name;         // the mutex's name
    bool folder_named;       // the mutex was named under the three
    bool path_checked;       // a full check of the path found the locked file under the three
};

Last_Seen last_seen{0, NO_INDEX, 0, nullptr, {}, false, false};

// The working directory's units, hashed: 0 when it cannot be had, which no call matches.
uint64_t directory_hash() noexcept {
    wchar_t units[1024];
    DWORD length = GetCurrentDirectoryW(sizeof units / sizeof units[0], units);
    if (length == 0 || length >= sizeof units / sizeof units[0]) return 0;
    uint64_t hash = path_hash(units, length);
    return hash == 0 ? 1 : hash;
}

// Two calls of ntdll, which every process has mapped before any DLL: the file's index alone
// (GetFileInformationByHandle asks for the volume's serial too, which Wine asks of its mount
// manager, a process of its own), and what a path's file system keeps of the file at the
// path, without opening it. Found once, as the image is attached (a static initialiser runs
// before DllMain), so that no call looks for them or branches on them. One that a system
// lacked would answer as a query that failed: the index unknown, the path checked in full.
using Query_File = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
using Query_Path = LONG(WINAPI*)(OBJECT_ATTRIBUTES*, FILE_NETWORK_OPEN_INFORMATION*);

constexpr LONG STATUS_NOT_IMPLEMENTED_HERE = static_cast<LONG>(0xC0000002);

LONG WINAPI no_query_file(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS) { return STATUS_NOT_IMPLEMENTED_HERE; }
LONG WINAPI no_query_path(OBJECT_ATTRIBUTES*, FILE_NETWORK_OPEN_INFORMATION*) { return STATUS_NOT_IMPLEMENTED_HERE; }

template <typename Call>
Call ntdll_call(const char* name, Call missing) noexcept {
    FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name);
    return found == nullptr ? missing : reinterpret_cast<Call>(reinterpret_cast<void (*)()>(found));
}

const Query_File query_file = ntdll_call<Query_File>("NtQueryInformationFile", no_query_file);
const Query_Path query_path = ntdll_call<Query_Path>("NtQueryFullAttributesFile", no_query_path);

// One file as the check of the path knows it: its volume (where it is asked), its index, and
// its times, which another file of another volume with the same index does not share.
struct File_Identity {
    uint64_t volume;
    uint64_t index;
    int64_t times[3];  // created, last written, changed
    int64_t size;
};

bool same_file(const File_Identity& one, const File_Identity& other) noexcept {
    return one.volume == other.volume && one.index == other.index && one.times[0] == other.times[0] &&
           one.times[1] == other.times[1] && one.times[2] == other.times[2];
}

uint64_t index_of_file(HANDLE handle) noexcept {
    IO_STATUS_BLOCK status{};
    FILE_INTERNAL_INFORMATION internal{};
    if (query_file(handle, &status, &internal, sizeof internal, FileInternalInformation) < 0) return NO_INDEX;
    return static_cast<uint64_t>(internal.IndexNumber.QuadPart);
}

// By the index already taken and the file's times where ntdll's query gave the index (`index`
// is then not NO_INDEX), else by volume serial and index.
bool identify_file(HANDLE handle, uint64_t index, File_Identity& identity) noexcept {
    if (index != NO_INDEX) {
        IO_STATUS_BLOCK status{};
        FILE_NETWORK_OPEN_INFORMATION open{};
        if (query_file(handle, &status, &open, sizeof open, FileNetworkOpenInformation) < 0) return false;
        identity = {0, index, {open.CreationTime.QuadPart, open.LastWriteTime.QuadPart, open.ChangeTime.QuadPart},
                    open.EndOfFile.QuadPart};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    identity = {information.dwVolumeSerialNumber,
                (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
                {0, 0, 0},
                static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow)};
    return true;
}

int64_t size_of_file(HANDLE handle) noexcept {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle, &size) ? size.QuadPart : -1;
}

// The folder's change time, as the file system at its path keeps it now, in 100 ns since
// 1601; 0 when it cannot be had. Every entry made, removed or renamed in a folder changes
// it, and so does a rename of the folder itself, and no call can set it back: a folder whose
// change time is the one a full check of the path saw still holds what it held then.
int64_t folder_change_time(const char* folder) noexcept {
    constexpr DWORD ROOM = 1024;
    wchar_t full[ROOM];
    DWORD units = GetFullPathNameW(widen_path(folder).units, ROOM, full, nullptr);
    if (units == 0 || units >= ROOM) return 0;
    // The object manager's name: "\??\" before a drive's path or a "\\?\" path's rest, and
    // "\??\UNC\" before a share's.
    const wchar_t* prefix = L"\\??\\";
    const wchar_t* rest = full;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if (full[2] == L'.') return 0;  // a device
        bool long_form = full[2] == L'?' && full[3] == L'\\';
        prefix = long_form ? L"\\??\\" : L"\\??\\UNC\\";
        rest = full + (long_form ? 4 : 2);
    }
    wchar_t name[ROOM + 8];
    DWORD length = 0;
    for (const wchar_t* at = prefix; *at != 0; ++at) name[length++] = *at;
    for (const wchar_t* at = rest; *at != 0; ++at) name[length++] = *at;
    UNICODE_STRING text{static_cast<USHORT>(length * sizeof(wchar_t)), static_cast<USHORT>(length * sizeof(wchar_t)), name};
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof object;
    object.ObjectName = &text;
    object.Attributes = OBJ_CASE_INSENSITIVE;
    FILE_NETWORK_OPEN_INFORMATION attributes{};
    if (query_path(&object, &attributes) < 0) return 0;
    return attributes.ChangeTime.QuadPart;
}

// A change time this close to the clock may still be shared by a change to come: file systems
// stamp changes with a coarse clock (FAT's two seconds), and a server's clock may lag this
// machine's. A folder whose change time is older stamps any later change with another.
constexpr int64_t SETTLED_TICKS = 5 * 10000000LL;  // 5 s in 100 ns

int64_t settled(int64_t change_time) noexcept {
    if (change_time == 0) return 0;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return ticks - change_time >= SETTLED_TICKS ? change_time : 0;
}

// What a call sees of its path before it waits for any lock: the working directory's hash,
// and the folder's change time where it has settled (else 0).
struct Path_View {
    uint64_t directory;
    int64_t folder_changed;
};

// What the call sees now, kept; what held under other three holds no more.
void see(Path_View view, uint64_t file_index) noexcept {
    if (view.directory == last_seen.directory && file_index == last_seen.file_index &&
        view.folder_changed == last_seen.folder_changed)
        return;
    last_seen.directory = view.directory;
    last_seen.file_index = file_index;
    last_seen.folder_changed = view.folder_changed;
    last_seen.folder_named = false;
    last_seen.path_checked = false;
}

// Whether the kept mutex is still the one of the folder, by what the call knows before it
// waits for any lock.
bool folder_named(Path_View view, uint64_t file_index) noexcept {
    return last_seen.mutex != nullptr && last_seen.folder_named && view.directory != 0 &&
           view.directory == last_seen.directory && file_index != NO_INDEX && file_index == last_seen.file_index &&
           view.folder_changed != 0 && view.folder_changed == last_seen.folder_changed;
}

void forget_folder() noexcept {
    if (last_seen.mutex != nullptr) CloseHandle(last_seen.mutex);
    last_seen.mutex = nullptr;
    last_seen.folder_named = false;
}

// Names the folder afresh and keeps its mutex, the one already open where the name is the
// same. Only a name had and a mutex opened are kept.
void name_folder_again(const char* folder, Path_View view, uint64_t file_index, Error& folder_error) noexcept {
    Mutex_Name name;
    if (!name_folder_mutex(folder, name, folder_error)) {
        forget_folder();
        return;
    }
    if (last_seen.mutex == nullptr || !same_name(name, last_seen.name)) {
        forget_folder();
        // Synchronisation alone: full access is refused when an elevated process made the mutex.
        last_seen.mutex = CreateMutexExW(nullptr, name.units, 0, SYNCHRONIZE);
        if (last_seen.mutex == nullptr) return;
        last_seen.name = name;
    }
    see(view, file_index);
    last_seen.folder_named = true;
}

// An abandoned mutex is ours now; its last holder died, perhaps mid-write. The clock is read
// only once the mutex is found held.
Lock_Try wait_for_mutex(HANDLE mutex, Wait& wait) noexcept {
    DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT) waited = WaitForSingleObject(mutex, static_cast<DWORD>((rest_of_wait(wait) + 999) / 1000));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return Lock_Try::Taken;
    return waited == WAIT_TIMEOUT ? Lock_Try::Held : Lock_Try::Refused;
}

// Read and write access even to lock: an exclusive lock on a handle that may only read is a
// shared one where Wine maps it onto the host system's locks. A file this user may only read
// is opened for reading and locked shared; `code` keeps why it could not be opened for
// writing, or why it could not be opened at all.
Lock_Try open_for_lock(const wchar_t* path, Held_File& file, DWORD& code) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    code = 0;
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, &not_inherited, OPEN_EXISTING, flags, nullptr);
    file.writable = handle != INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        code = ERROR_ACCESS_DENIED;
        handle = CreateFileW(path, GENERIC_READ, share, &not_inherited, OPEN_EXISTING, flags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        // Another opener that shares no writing holds the file as surely as a lock.
        return code == ERROR_SHARING_VIOLATION ? Lock_Try::Held : Lock_Try::Refused;
    }
    file.handle = reinterpret_cast<intptr_t>(handle);
    file.size = -1;
    return Lock_Try::Taken;
}

// What the section found where it could not open the file: nothing (an increase creates it),
// or something it may not open.
void record_unopened(Build_Lock& lock, DWORD code) noexcept {
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    lock.file_state = missing ? File_State::Missing : File_State::Unopened;
    lock.file_error = platform_error(static_cast<int64_t>(code));
}

// A folder (which the open takes too) or a device holds no number and takes no byte lock.
bool regular_file(HANDLE handle) noexcept {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    return !GetFileInformationByHandle(handle, &information) ||
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
// Any answer but another's lock is a refusal, kept in `code`.
Lock_Try try_byte(const Held_File& file, int64_t offset, DWORD& code) noexcept {
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (file.writable ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    OVERLAPPED place = byte_at(offset);
    if (LockFileEx(handle_of(file), flags, 0, 1, 0, &place)) return Lock_Try::Taken;
    code = GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION ? Lock_Try::Held : Lock_Try::Refused;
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

// The locked file's index, taken before its lock was waited for. Under build_number_lock.
uint64_t locked_index = NO_INDEX;

// Whether the locked file is still the file at the path without opening the path again: a
// full check found it there under the three that the call sees again, and the folder's change
// time is still the one it was then, so the folder holds the entries it held.
bool path_unchanged(const char* folder, Path_View view, uint64_t index) noexcept {
    return last_seen.path_checked && last_seen.folder_changed != 0 && index != NO_INDEX &&
           index == last_seen.file_index && view.directory == last_seen.directory &&
           folder_change_time(folder) == last_seen.folder_changed;
}

// The handle's file and the file at the path, by file index and times (or, where ntdll's query
// is not had, by volume serial and index): a tool that saves the file by writing a new one and
// renaming it over the old may have done so while the section waited. The index of the
// handle's file is the one taken before the wait: a handle's file never changes. Nothing at
// the path is a change; an identity that cannot be learned is never the same.
enum class Path_Check : uint8_t { Same, Changed, Unknown };

Path_Check check_path(const wchar_t* path, Held_File& file, uint64_t index, DWORD& code) noexcept {
    HANDLE named = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Path_Check::Changed : Path_Check::Unknown;
    }
    uint64_t named_index = index_of_file(named);
    bool by_query = index != NO_INDEX && named_index != NO_INDEX;  // both files asked the same way
    File_Identity locked;
    File_Identity at_path;
    bool known = identify_file(handle_of(file), by_query ? index : NO_INDEX, locked);
    if (known) file.size = locked.size;
    known = known && identify_file(named, by_query ? named_index : NO_INDEX, at_path);
    if (!known) code = GetLastError();
    CloseHandle(named);
    if (!known) return Path_Check::Unknown;
    return same_file(locked, at_path) ? Path_Check::Same : Path_Check::Changed;
}

// The low byte, then the byte of 1.1's hosts where the file system takes it (a refusal other
// than another's lock skips it). A refusal leaves the system's answer in `refusal`.
Lock_Try lock_bytes(Held_File& held, Build_Lock& lock, Wait& wait) noexcept {
    auto pause = [&] { return pause_within(wait); };
    DWORD code = 0;
    Lock_Try tried = try_within([&] { return try_byte(held, LOCKED_BYTE_OFFSET, code); }, pause);
    if (tried == Lock_Try::Refused) lock.refusal = platform_error(static_cast<int64_t>(code));
    if (tried != Lock_Try::Taken) return tried;
    tried = try_within([&] { return try_byte(held, OLD_LOCKED_BYTE_OFFSET, code); }, pause);
    old_byte_locked = tried == Lock_Try::Taken;
    return tried == Lock_Try::Refused ? Lock_Try::Taken : tried;
}

// The file's bytes, within the wait; the file at the path again whenever the locked one was
// replaced meanwhile, and after a pause whenever which file is which could not be learned.
// `first` is the file as the call opened it before it waited for the folder, or NO_HELD_FILE;
// `view` what the call saw of the path before it waited, which a full check records: a change
// since shows on the next call. The size is the handle's, taken under the lock. A section that
// finds no file to lock goes on holding none, and says what it found.
void lock_file(const char* folder, const char* path, Path_View view, Build_Lock& lock, Wait& wait,
               Held_File first) noexcept {
    Wide_Path wide = widen_path(path);
    auto pause = [&] { return pause_within(wait); };
    for (;;) {
        Held_File held = first;
        first = NO_HELD_FILE;
        DWORD code = 0;
        if (held.handle == NO_FILE) {
            Lock_Try opened = try_within([&] { return open_for_lock(wide.units, held, code); }, pause);
            if (opened == Lock_Try::Held) return refuse_turn(lock, Waited_For::File, wait);
            if (opened == Lock_Try::Refused) return record_unopened(lock, code);
            locked_index = index_of_file(handle_of(held));
        }
        lock.file_error = held.writable ? nil : platform_error(ERROR_ACCESS_DENIED);
        Lock_Try tried = lock_bytes(held, lock, wait);
        if (tried == Lock_Try::Refused && !regular_file(handle_of(held))) {
            CloseHandle(handle_of(held));
            lock.file_state = File_State::Not_Regular;
            return;
        }
        bool unchanged = tried == Lock_Try::Taken && path_unchanged(folder, view, locked_index);
        Path_Check check = unchanged ? Path_Check::Same : Path_Check::Changed;
        if (tried == Lock_Try::Taken && !unchanged) {
            check = check_path(wide.units, held, locked_index, code);
            if (check == Path_Check::Same) see(view, locked_index);
            last_seen.path_checked = check == Path_Check::Same;
        }
        if (check == Path_Check::Same) {
            if (unchanged) held.size = size_of_file(handle_of(held));
            lock.file = held;
            lock.file_state = File_State::Held;
            lock.granted_ms = boot_clock_ms();
            return;
        }
        if (tried == Lock_Try::Taken)
            give_back_file(held);
        else
            CloseHandle(handle_of(held));
        if (tried == Lock_Try::Refused) return refuse_turn(lock, Waited_For::No_Lock, wait);
        if (tried == Lock_Try::Held) return refuse_turn(lock, Waited_For::File, wait);
        if (check == Path_Check::Unknown) {
            lock.refusal = platform_error(static_cast<int64_t>(code));
            if (!pause_within(wait)) return refuse_turn(lock, Waited_For::No_Identity, wait);
        } else if (rest_of_wait(wait) == 0) {
            return refuse_turn(lock, Waited_For::File, wait);
        }
    }
}

Lock_Try take_process_lock(Wait& wait) noexcept {
    if (this_thread_holds_lock()) return Lock_Try::Refused;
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

// GetTickCount64 counts the time a machine spent asleep or hibernating.
int64_t boot_clock_ms() noexcept { return static_cast<int64_t>(GetTickCount64()); }

uint64_t seed_for_pause() noexcept { return static_cast<uint64_t>(GetCurrentProcessId()) << 32; }

void prepare_build_lock() noexcept {}

void forget_build_lock() noexcept { forget_folder(); }

// The file is opened before the folder's mutex is waited for, so that its index tells
// whether the kept mutex is still the folder's before the call waits on one that may not be.
Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept {
    Build_Lock lock{NO_FOLDER_LOCK, NO_FOLDER_LOCK, NO_HELD_FILE, File_State::Missing, nil, nil, nil, true,
                    Waited_For::Nothing, bound_ms, 0, 0, false};
    // The clock is read only once a lock is found held, where a wait begins: every refusal at
    // the bound comes after one.
    Wait wait = wait_for_ms(bound_ms);
    Lock_Try process = take_process_lock(wait);
    if (process != Lock_Try::Taken) {
        refuse_turn(lock, process == Lock_Try::Refused ? Waited_For::This_Thread : Waited_For::Process, wait);
        return lock;
    }
    lock.holds_process_lock = true;
    Held_File first = NO_HELD_FILE;
    locked_index = NO_INDEX;
    DWORD code = 0;
    if (open_for_lock(widen_path(file).units, first, code) == Lock_Try::Taken) locked_index = index_of_file(handle_of(first));
    // Taken before the naming and the check, so that a change meanwhile shows next time.
    Path_View view{directory_hash(), settled(folder_change_time(folder))};
    if (!folder_named(view, locked_index)) name_folder_again(folder, view, locked_index, lock.folder_error);
    if (last_seen.mutex != nullptr) {
        Lock_Try tried = wait_for_mutex(last_seen.mutex, wait);
        if (tried == Lock_Try::Taken) lock.folder_lock = reinterpret_cast<intptr_t>(last_seen.mutex);
        if (tried == Lock_Try::Held) refuse_turn(lock, Waited_For::Folder, wait);
        if (tried == Lock_Try::Refused) forget_folder();  // no mutex behind the handle any more
    }
    if (!lock.taken && first.handle != NO_FILE) CloseHandle(handle_of(first));
    if (lock.taken) lock_file(folder, file, view, lock, wait, first);
    // A file replaced while the call waited is named with the folder on the next call.
    if (lock.file.handle != NO_FILE && locked_index != last_seen.file_index) last_seen.folder_named = false;
    if (!lock.taken) give_back_project_locks(lock);
    return lock;
}

// CREATE_NEW refuses a dangling symbolic link, which another disposition would follow to
// create its target: it fails as the missing file it names. A file that another host made
// since the section looked is not written over: this one never learned its number. The
// folder's mutex, held, covers the file's creation for this machine's hosts.
Error create_build_file(Build_Lock& lock, const char* file) noexcept {
    Wide_Path wide = widen_path(file);
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE handle = CreateFileW(wide.units, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &not_inherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            HANDLE named = CreateFileW(wide.units, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (named == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) code = ERROR_FILE_NOT_FOUND;
            if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
        }
        return platform_error(static_cast<int64_t>(code));
    }
    Held_File held{reinterpret_cast<intptr_t>(handle), true, 0};
    Wait wait = wait_for_ms(lock.bound_ms);
    start_wait(wait);
    Lock_Try tried = lock_bytes(held, lock, wait);
    if (tried != Lock_Try::Taken) {
        CloseHandle(handle);
        return tried == Lock_Try::Refused ? lock.refusal : platform_error(ERROR_LOCK_VIOLATION);
    }
    lock.file = held;
    lock.file_state = File_State::Held;
    lock.file_error = nil;
    lock.granted_ms = boot_clock_ms();
    // Named and checked afresh next time, with the new file's index.
    last_seen.folder_named = false;
    last_seen.path_checked = false;
    return nil;
}

// The folder's mutex stays open for the next call.
void give_back_project_locks(Build_Lock& lock) noexcept {
    if (lock.file.handle != NO_FILE) {
        give_back_file(lock.file);
        lock.file = NO_HELD_FILE;
    }
    if (lock.folder_lock != NO_FOLDER_LOCK) {
        ReleaseMutex(reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock.folder_lock)));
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
