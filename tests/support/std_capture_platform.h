// What the platform halves of std_capture give the portable std_capture.cpp: reads from a
// pipe's reader end, and its close.
#pragma once

#include <cstddef>
#include <string>

#include "support/std_capture.h"

namespace tavrel::test {

// Up to `size` bytes from the pipe's reader, waiting for them; 0 at the end or on an error.
size_t read_capture(Capture_Pipe& pipe, char* into, size_t size);

// Closes the pipe's reader, so that a write to it fails from then on.
void close_capture_reader(Capture_Pipe& pipe);

// What a late pipe's reader takes (std_capture.cpp): every byte, or with `takes` above 0 that
// many, once it comes; with `takes` it then goes.
std::string read_late(Capture_Pipe& pipe, size_t takes);

}  // namespace tavrel::test
