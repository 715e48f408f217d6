// A double of the library's file calls (os/file_calls.h) that fails at the call a test plans:
// every call goes to the platform's real one, compiled again under other names
// (real_file_calls.cpp), but the planned call returns its error, after landing as many bytes
// as the plan says where it writes. A test program links it ahead of the library's archives,
// in place of their file calls' object (tests/CMakeLists.txt); the shipped library never has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "text/error.h"

namespace tavrel::test {

// The calls of os/file_calls.h that a write and its read-back make.
enum class File_Call : uint8_t {
    Open_For_Writing,
    Write_Part,
    Cut_File,
    Shorten_File,
    Sync_File,
    Close_File,
    Size_For_Reading,
    Read_Part,
};

std::string name_of(File_Call call);

// The `nth` call of its kind (from 1), counted from the moment the fault before it in the plan
// was made (from the start of the plan for the first), fails with `error`. A write_part lands
// its first `bytes_taken` bytes of what it was asked to write first (all of them when asked
// for fewer); a close closes the handle before it fails, as POSIX's close does on EIO.
// `lasting`: every later call of its kind fails the same way too.
struct Planned_Fault {
    File_Call call;
    int nth;
    Error error;
    size_t bytes_taken;
    bool lasting;
};

// Arms the plan; any plan before it is dropped. Single-threaded: the counts are the process's.
void plan_faults(std::vector<Planned_Fault> faults);

// Disarms the plan and says how many of its faults were never made (the call never came).
size_t end_plan();

// The calls made since the plan was armed, in order, as "write_part(2) failed" and the like,
// for a failure message.
std::string calls_made();

// Two errors a write can meet, as this platform's codes (planned_file_calls_<platform>.cpp):
// an I/O error and a full disk.
enum class Planned_Error : uint8_t { Io, No_Room };
Error planned_error(Planned_Error kind);

// The error's text as a report's detail shows it: the system's words and its code.
std::string planned_error_text(Planned_Error kind);

// A FIFO in place of the file at `path`, and a reader of it held open, so that a write can
// open it (with no reader the open fails at once); false where the platform has none.
bool fifo_with_reader(const std::filesystem::path& path, int64_t& reader);

// What the FIFO holds now, and its reader closed.
std::string close_fifo_reader(int64_t reader);

}  // namespace tavrel::test
