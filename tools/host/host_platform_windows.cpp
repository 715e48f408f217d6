// The host's platform half on Windows: LoadLibraryW, GetProcAddress, FreeLibrary.
#include <windows.h>

#include <string>

#include "host_platform.h"

namespace tavrel {
namespace {

// The library beside the host program, by full path, so that nothing in the working
// directory can stand in for it.
std::wstring library_beside_host() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"tavrel_helper.dll";
}

std::wstring widen(std::string_view text) {
    std::wstring wide(text.size() + 1, L'\0');
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                    static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(units));
    return wide;
}

// GetProcAddress gives every export one type; void (*)() is the type meant for passing a
// function pointer on to its real type.
using Any_Function = void (*)();
Any_Function export_named(HMODULE module, const char* name) {
    return reinterpret_cast<Any_Function>(GetProcAddress(module, name));
}

}  // namespace

Loaded_Library load_library(std::string_view path) noexcept {
    try {
        std::wstring file = path.empty() ? library_beside_host() : widen(path);
        HMODULE module = LoadLibraryW(file.c_str());
        if (module == nullptr) return {nullptr, nullptr, nullptr, static_cast<int64_t>(GetLastError())};
        return {module, reinterpret_cast<Get_Build_Number>(export_named(module, "get_build_number")),
                reinterpret_cast<Increase_Build_Number>(export_named(module, "increase_build_number")), 0};
    } catch (...) {
        return {nullptr, nullptr, nullptr, ERROR_OUTOFMEMORY};
    }
}

void unload_library(Loaded_Library library) noexcept { FreeLibrary(static_cast<HMODULE>(library.module)); }

void close_standard_output() noexcept {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
}

}  // namespace tavrel
