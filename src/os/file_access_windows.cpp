// Whole-file read and write through CreateFileW, ReadFile and WriteFile; at explicit offsets
// from the file's start when the section's lock holds the file open.
#include <windows.h>

#include "os/file_access.h"
#include "os/wide_path_windows.h"

namespace tavrel {
namespace {

HANDLE open_file(const wchar_t* path, DWORD access, DWORD disposition) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Error last_error() noexcept { return platform_error(static_cast<int64_t>(GetLastError())); }

// A handle and whether its offsets are given (a held file, shared by several operations of one
// section) or follow the handle's own file pointer (an opening of our own, at its start).
struct Opened {
    HANDLE handle;
    bool at_offsets;
};

// On a handle opened for synchronous access an OVERLAPPED only names the offset: the call
// still returns once it is done, and moves the file pointer past what it moved.
OVERLAPPED at_offset(size_t offset) noexcept {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return place;
}

bool read_some(Opened file, char* into, DWORD count, size_t offset, DWORD& got) noexcept {
    got = 0;
    if (!file.at_offsets) return ReadFile(file.handle, into, count, &got, nullptr) != 0;
    OVERLAPPED place = at_offset(offset);
    if (ReadFile(file.handle, into, count, &got, &place)) return true;
    return GetLastError() == ERROR_HANDLE_EOF;  // a read at the end, as a read of no bytes
}

constexpr DWORD MAX_CHUNK = 1u << 30;
constexpr DWORD PIECE_BYTES = 1024;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(Opened file, Byte_Buffer& content, size_t size) noexcept {
    Allocator_Error taken = reserve_bytes(content, size);
    if (taken != Allocator_Error::None) return allocator_error(taken);
    while (content.length < size) {
        size_t rest = size - content.length;
        DWORD count = rest < MAX_CHUNK ? static_cast<DWORD>(rest) : MAX_CHUNK;
        DWORD got = 0;
        if (!read_some(file, content.bytes + content.length, count, content.length, got)) return last_error();
        if (got == 0) break;
        content.length += got;
    }
    return nil;
}

// A file that tells no size (a pipe, a device) is read a piece at a time to its end, straight
// into the content, which grows by doubling but never past MAX_CONTENT_BYTES.
Error read_in_pieces(Opened file, Byte_Buffer& content) noexcept {
    for (;;) {
        if (content.length >= MAX_CONTENT_BYTES) return platform_error(ERROR_FILE_TOO_LARGE);
        Allocator_Error taken = reserve_more_bytes(content, PIECE_BYTES, MAX_CONTENT_BYTES);
        if (taken != Allocator_Error::None) return allocator_error(taken);
        DWORD got = 0;
        if (!read_some(file, content.bytes + content.length, PIECE_BYTES, content.length, got)) return last_error();
        if (got == 0) return nil;
        content.length += got;
    }
}

Error read_open_file(Opened file, Byte_Buffer& content) noexcept {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle, &size) || size.QuadPart <= 0) return read_in_pieces(file, content);
    if (size.QuadPart >= static_cast<LONGLONG>(MAX_CONTENT_BYTES)) return platform_error(ERROR_FILE_TOO_LARGE);
    return read_sized(file, content, static_cast<size_t>(size.QuadPart));
}

Error write_all(Opened file, std::string_view bytes, size_t& written) noexcept {
    written = 0;
    while (written < bytes.size()) {
        size_t rest = bytes.size() - written;
        DWORD count = rest < MAX_CHUNK ? static_cast<DWORD>(rest) : MAX_CHUNK;
        DWORD taken = 0;
        OVERLAPPED place = at_offset(written);
        if (!WriteFile(file.handle, bytes.data() + written, count, &taken, file.at_offsets ? &place : nullptr))
            return last_error();
        if (taken == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        written += taken;
    }
    return nil;
}

// Every write leaves the file pointer at the end of what it wrote, so the file ends there. A
// pipe or a device has no end to set and keeps what it took.
Error cut_here(HANDLE file) noexcept {
    if (SetEndOfFile(file)) return nil;
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) return nil;
    return platform_error(static_cast<int64_t>(code));
}

// The existing file, or a new one where nothing stands at the path. CREATE_NEW refuses a
// dangling symbolic link, which OPEN_ALWAYS would follow to create its target; the third open
// finds it dangling still and fails as a missing file. A file made by another host between
// the opens is opened.
// FILE_FLAG_BACKUP_SEMANTICS opens a folder as well, so a folder at the path is refused here,
// as an open for writing without that flag would refuse it.
HANDLE open_for_writing(const wchar_t* path, bool& created) noexcept {
    created = false;
    HANDLE file = open_file(path, FILE_GENERIC_WRITE, OPEN_EXISTING);
    if (file != INVALID_HANDLE_VALUE) {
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

Read_Result read_whole_file(const char* path, Held_File held) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
    if (held.handle != NO_FILE) {
        result.error = read_open_file({reinterpret_cast<HANDLE>(static_cast<intptr_t>(held.handle)), true}, result.content);
        return result;
    }
    Wide_Path wide = widen_path(path);
    if (!wide.ok) {
        result.error = platform_error(ERROR_INVALID_NAME);
        return result;
    }
    HANDLE file = open_file(wide.units, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        result.error = last_error();
        return result;
    }
    result.error = read_open_file({file, false}, result.content);
    CloseHandle(file);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes, Held_File held, Write_Outcome& outcome) noexcept {
    outcome = {Write_Step::Open, 0, false};
    bool own = held.handle == NO_FILE || !held.writable;
    Opened file{reinterpret_cast<HANDLE>(static_cast<intptr_t>(held.handle)), true};
    if (own) {
        Wide_Path wide = widen_path(path);
        if (!wide.ok) return platform_error(ERROR_INVALID_NAME);
        file = {open_for_writing(wide.units, outcome.created), false};
        if (file.handle == INVALID_HANDLE_VALUE) return last_error();
    }
    outcome.step = Write_Step::Write;
    Error error = write_all(file, bytes, outcome.written);
    if (error == nil) {
        outcome.step = Write_Step::Cut;
        error = cut_here(file.handle);
    }
    if (error == nil) outcome.step = Write_Step::Close;
    if (!own) return error;
    Error close_error = CloseHandle(file.handle) ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
