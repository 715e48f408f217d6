// What the host program needs of the platform: its loader and its standard output.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel {

using Get_Build_Number = double (*)();
using Increase_Build_Number = void (*)();

struct Loaded_Library {
    void* module;  // null when the load failed
    Get_Build_Number get_build_number;
    Increase_Build_Number increase_build_number;
    int64_t error;  // the platform's code when the load failed
};

// Loads the library at `path`, or the one beside the host program when `path` is empty.
Loaded_Library load_library(std::string_view path) noexcept;
void unload_library(Loaded_Library library) noexcept;

// Closes the process's standard output and leaves it without one.
void close_standard_output() noexcept;

}  // namespace tavrel
