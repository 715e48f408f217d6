// Whole-file read and write through CreateFileW, ReadFile and WriteFile.
#include <windows.h>

#include "store/file_access.h"
#include "store/wide_path_windows.h"

namespace tavrel {
namespace {

// The sharing lets others read and write the file while it is open here, but a delete or rename by
// another opener is refused until the handle closes. With backup semantics CreateFileW can open a
// directory as well, so such a path need not fail at the open.
HANDLE open_file(const wchar_t* path, DWORD access, DWORD disposition) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Error last_error() noexcept { return platform_error(static_cast<int64_t>(GetLastError())); }

constexpr DWORD MAX_CHUNK = 1u << 30;
constexpr DWORD PIECE_BYTES = 1024;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(HANDLE file, Byte_Buffer& content, size_t size) noexcept {
    Allocator_Error taken = reserve_bytes(content, size);
    if (taken != Allocator_Error::None) return allocator_error(taken);
    // content.size counts the bytes already read and so marks where the next read lands; short
    // reads simply go round again. Bytes appended after the size was taken are left unread.
    while (content.size < size) {
        size_t rest = size - content.size;
        DWORD count = rest < MAX_CHUNK ? static_cast<DWORD>(rest) : MAX_CHUNK;
        DWORD got = 0;
        if (!ReadFile(file, content.bytes + content.size, count, &got, nullptr)) return last_error();
        if (got == 0) break;
        content.size += got;
    }
    return nil;
}

// A file that tells no size (a pipe, a device) is read a piece at a time to its end, straight
// into the content, which grows by doubling but never past MAX_CONTENT_BYTES.
Error read_in_pieces(HANDLE file, Byte_Buffer& content) noexcept {
    for (;;) {
        // Tested before the next read, so content that reaches exactly the limit fails even if its
        // end would have come next.
        if (content.size >= MAX_CONTENT_BYTES) return platform_error(ERROR_FILE_TOO_LARGE);
        Allocator_Error taken = reserve_more_bytes(content, PIECE_BYTES, MAX_CONTENT_BYTES);
        if (taken != Allocator_Error::None) return allocator_error(taken);
        DWORD got = 0;
        if (!ReadFile(file, content.bytes + content.size, PIECE_BYTES, &got, nullptr)) return last_error();
        if (got == 0) return nil;
        content.size += got;
    }
}

Error read_open_file(HANDLE file, Byte_Buffer& content) noexcept {
    LARGE_INTEGER size{};
    // An empty file also goes this way: its first read gives no bytes and the result is empty
    // content without an error.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) return read_in_pieces(file, content);
    // Refused before any memory is taken: 67108863 bytes are still read, 67108864 are not.
    if (size.QuadPart >= static_cast<LONGLONG>(MAX_CONTENT_BYTES)) return platform_error(ERROR_FILE_TOO_LARGE);
    return read_sized(file, content, static_cast<size_t>(size.QuadPart));
}

Error write_all(HANDLE file, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD count = bytes.size() < MAX_CHUNK ? static_cast<DWORD>(bytes.size()) : MAX_CHUNK;
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), count, &written, nullptr)) return last_error();
        if (written == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        // A short write leaves the rest for the next round: if 3 of 5 bytes were taken, the last 2
        // follow.
        bytes.remove_prefix(written);
    }
    return nil;
}

}  // namespace

Read_Result read_whole_file(const char* path) noexcept {
    Read_Result result{EMPTY_BUFFER, nil};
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
    // An error part-way leaves the bytes read so far in the content.
    result.error = read_open_file(file, result.content);
    CloseHandle(file);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes) noexcept {
    Wide_Path wide = widen_path(path);
    if (!wide.ok) return platform_error(ERROR_INVALID_NAME);
    // CREATE_ALWAYS empties an existing file at the open, so a write that fails later does not
    // bring the old content back.
    HANDLE file = open_file(wide.units, FILE_GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    Error error = write_all(file, bytes);
    // write_all has already fetched its own error code, so CloseHandle cannot overwrite it.
    Error close_error = CloseHandle(file) ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
