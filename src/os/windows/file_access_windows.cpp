// The file calls on Windows: CreateFileW, ReadFile and WriteFile; at explicit offsets from the
// file's start when the section's lock holds the file open.
#include <windows.h>

#include "os/file_access.h"
#include "os/file_calls.h"
#include "os/windows/wide_path_windows.h"

namespace tavrel {
namespace {

// FILE_FLAG_BACKUP_SEMANTICS lets the open take a folder too, which CreateFileW otherwise
// refuses, so that a folder at the build file's path is named for what it is: the read of it
// fails as a read of a folder, and the open for writing refuses it below.
HANDLE open_file(const wchar_t* path, DWORD access, DWORD disposition) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Error last_error() noexcept { return platform_error(static_cast<int64_t>(GetLastError())); }

HANDLE handle_of(int64_t handle) noexcept { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

int64_t handle_value(HANDLE handle) noexcept { return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle)); }

// On a handle opened for synchronous access an OVERLAPPED only names the offset: the call
// still returns once it is done, and moves the file pointer past what it moved.
OVERLAPPED at_offset(size_t offset) noexcept {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return place;
}

// CREATE_NEW refuses a dangling symbolic link, which OPEN_ALWAYS would follow to create its
// target; the third open finds it dangling still and fails as a missing file. A file made by
// another host between the opens is opened.
HANDLE open_or_create(const wchar_t* path, bool& created) noexcept {
    HANDLE file = open_file(path, FILE_GENERIC_WRITE, OPEN_EXISTING);
    if (file != INVALID_HANDLE_VALUE) {
        // The open took a folder as well: refuse it, as an open for writing without
        // FILE_FLAG_BACKUP_SEMANTICS would.
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(file, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return file;
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return file;
    file = open_file(path, FILE_GENERIC_WRITE, CREATE_NEW);
    if (file != INVALID_HANDLE_VALUE) {
        created = true;
        return file;
    }
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return file;
    return open_file(path, FILE_GENERIC_WRITE, OPEN_EXISTING);
}

}  // namespace

Error open_for_reading(const char* path, int64_t& handle) noexcept {
    HANDLE file = open_file(widen_path(path).units, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    handle = handle_value(file);
    return nil;
}

Error open_for_writing(const char* path, int64_t& handle, bool& created) noexcept {
    created = false;
    HANDLE file = open_or_create(widen_path(path).units, created);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    handle = handle_value(file);
    return nil;
}

Error close_file(int64_t handle) noexcept { return CloseHandle(handle_of(handle)) ? nil : last_error(); }

Error size_for_reading(Open_File file, int64_t& size) noexcept {
    LARGE_INTEGER known{};
    if (GetFileSizeEx(handle_of(file.handle), &known)) size = known.QuadPart;
    return nil;
}

Error read_part(Open_File file, char* into, size_t count, size_t offset, size_t& got) noexcept {
    DWORD read_now = 0;
    OVERLAPPED place = at_offset(offset);
    if (!ReadFile(handle_of(file.handle), into, static_cast<DWORD>(count), &read_now,
                  file.at_offsets ? &place : nullptr)) {
        // A read at the end, at an offset, is a read of no bytes.
        if (!file.at_offsets || GetLastError() != ERROR_HANDLE_EOF) return last_error();
        read_now = 0;
    }
    got = read_now;
    return nil;
}

Error write_part(Open_File file, const char* bytes, size_t count, size_t offset, size_t& taken) noexcept {
    DWORD written = 0;
    OVERLAPPED place = at_offset(offset);
    if (!WriteFile(handle_of(file.handle), bytes, static_cast<DWORD>(count), &written,
                   file.at_offsets ? &place : nullptr))
        return last_error();
    taken = written;
    return nil;
}

// Every write leaves the file pointer at the end of what it wrote, so the file ends there. A
// pipe or a device has no end to set and keeps what it took.
Error cut_file(Open_File file, size_t) noexcept {
    if (SetEndOfFile(handle_of(file.handle))) return nil;
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) return nil;
    return platform_error(static_cast<int64_t>(code));
}

// The put-back's cut: the write that came before it may have left the pointer elsewhere.
Error shorten_file(Open_File file, size_t length) noexcept {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(handle_of(file.handle), end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(file.handle)))
        return last_error();
    return nil;
}

// A pipe or a device has nothing to flush to a disk, and says so as the cut does.
Error sync_file(Open_File file) noexcept {
    if (FlushFileBuffers(handle_of(file.handle))) return nil;
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_HANDLE) return nil;
    return platform_error(static_cast<int64_t>(code));
}

// A redirector keeps its cache coherent with the server's locks (oplocks), so there is nothing
// for the library to drop.
bool drop_cached_pages(Open_File) noexcept { return false; }

Error file_too_large() noexcept { return platform_error(ERROR_FILE_TOO_LARGE); }

}  // namespace tavrel
