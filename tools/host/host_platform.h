// What the host program needs of the platform: its loader, its standard output and its memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

using Get_Build_Number = double (*)();
using Increase_Build_Number = void (*)();

struct Loaded_Library {
    void* module;  // null when the load failed
    Get_Build_Number get_build_number;
    Increase_Build_Number increase_build_number;
    std::string error;  // the platform's own words when the load failed
};

// Loads the library at `path`, or when `path` is empty the one the host program finds beside
// itself (or, installed, where the platform keeps libraries).
Loaded_Library load_library(std::string_view path) noexcept;
void unload_library(const Loaded_Library& library) noexcept;

// Closes the process's standard output and leaves it without one.
void close_standard_output() noexcept;

// The most memory the process has held at once so far, in KiB.
int64_t peak_memory_kib() noexcept;

}  // namespace tavrel
