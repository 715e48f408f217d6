// Fault reports of failed checks, each written whole to standard error in one write.
#pragma once

#include <cstdint>
#include <string_view>
#if !defined(__clang__)
#include <source_location>
#endif

// Where the macro stands. __FILE__ follows -ffile-prefix-map, so the path is relative to the
// project root. g++ 12 gives the column through std::source_location only; clang 14 with
// libstdc++ 12 has no std::source_location, but has __builtin_COLUMN.
#if defined(__clang__)
#define TAVREL_COLUMN() __builtin_COLUMN()
#else
#define TAVREL_COLUMN() static_cast<int32_t>(std::source_location::current().column())
#endif
#define TAVREL_HERE ::tavrel::Source_Code_Location{__FILE__, __LINE__, TAVREL_COLUMN()}

namespace tavrel {

struct Source_Code_Location {
    std::string_view file_path;
    int32_t line;
    int32_t column;  // 0: no column
};


// A check: reports the condition's own text when it fails. The caller ends its operation
// when the result is false.
#define TAVREL_CHECK(condition) ::tavrel::assert_condition((condition), #condition, TAVREL_HERE)

// True when the condition holds; otherwise writes the "runtime assertion" report and gives false.
bool assert_condition(bool condition, std::string_view message, Source_Code_Location location) noexcept;

// Guards the cut of a text of `length` bytes to its first `end` bytes: true when
// 0 <= end <= length, otherwise writes the slice report and gives false.
bool check_slice_end(Source_Code_Location location, int64_t end, int64_t length) noexcept;

void write_fault_report(std::string_view prefix, std::string_view message,
                        Source_Code_Location location) noexcept;

}  // namespace tavrel
