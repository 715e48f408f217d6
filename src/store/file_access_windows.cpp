// Whole-file read and write through CreateFileW, ReadFile and WriteFile.
#include <windows.h>

#include <new>

#include "store/file_access.h"

namespace tavrel {
namespace {

// The path is fixed when the library is built and checked to be ASCII then, so widening it
// byte by byte is exact and needs no conversion call.
constexpr int MAX_PATH_UNITS = 1024;

struct Wide_Path {
    wchar_t units[MAX_PATH_UNITS];
    bool ok;
};

Wide_Path widen_path(const char* path) noexcept {
    Wide_Path wide;
    wide.ok = false;
    for (int i = 0; i < MAX_PATH_UNITS; ++i) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (byte >= 0x80) return wide;
        wide.units[i] = static_cast<wchar_t>(byte);
        if (byte == 0) {
            wide.ok = true;
            return wide;
        }
    }
    return wide;
}

HANDLE open_file(const wchar_t* path, DWORD access, DWORD disposition) noexcept {
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Error last_error() noexcept { return platform_error(static_cast<int64_t>(GetLastError())); }

constexpr DWORD MAX_READ_CHUNK = 1u << 30;

// Exactly the size asked for; a read of no bytes is the end, even if the file shrank.
Error read_sized(HANDLE file, std::string& content, LONGLONG size) noexcept {
    try {
        content.resize(static_cast<size_t>(size));
    } catch (...) {
        return allocator_error(Allocator_Error::Out_Of_Memory);
    }
    size_t filled = 0;
    while (filled < content.size()) {
        size_t rest = content.size() - filled;
        DWORD count = rest < MAX_READ_CHUNK ? static_cast<DWORD>(rest) : MAX_READ_CHUNK;
        DWORD got = 0;
        if (!ReadFile(file, content.data() + filled, count, &got, nullptr)) return last_error();
        if (got == 0) break;
        filled += got;
    }
    content.resize(filled);
    return nil;
}

// A file that tells no size (a pipe, a device) is read 1024 bytes at a time to its end.
Error read_in_pieces(HANDLE file, std::string& content) noexcept {
    char piece[1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, piece, sizeof piece, &got, nullptr)) return last_error();
        if (got == 0) return nil;
        try {
            content.append(piece, got);
        } catch (...) {
            return allocator_error(Allocator_Error::Out_Of_Memory);
        }
    }
}

Error write_all(HANDLE file, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD count = bytes.size() < MAX_READ_CHUNK ? static_cast<DWORD>(bytes.size()) : MAX_READ_CHUNK;
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), count, &written, nullptr)) return last_error();
        if (written == 0) return {Error_Kind::IO, 0};  // a device that takes nothing would spin
        bytes.remove_prefix(written);
    }
    return nil;
}

}  // namespace

Read_Result read_whole_file(const char* path) noexcept {
    Wide_Path wide = widen_path(path);
    if (!wide.ok) return {{}, platform_error(ERROR_INVALID_NAME)};
    HANDLE file = open_file(wide.units, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return {{}, last_error()};
    Read_Result result{{}, nil};
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0)
        result.error = read_sized(file, result.content, size.QuadPart);
    else
        result.error = read_in_pieces(file, result.content);
    CloseHandle(file);
    return result;
}

Error write_whole_file(const char* path, std::string_view bytes) noexcept {
    Wide_Path wide = widen_path(path);
    if (!wide.ok) return platform_error(ERROR_INVALID_NAME);
    HANDLE file = open_file(wide.units, FILE_GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    Error error = write_all(file, bytes);
    Error close_error = CloseHandle(file) ? nil : last_error();
    return error != nil ? error : close_error;
}

}  // namespace tavrel
