// What the captures of every platform share: the reader of a late pipe.
#include <algorithm>
#include <chrono>
#include <thread>

#include "support/std_capture_platform.h"

namespace tavrel::test {

namespace {

// Long enough that the write is in the pipe, and waits, before the reader comes.
constexpr auto READER_LATE = std::chrono::milliseconds(100);

}  // namespace

std::string read_late(Capture_Pipe& pipe, size_t takes) {
    std::this_thread::sleep_for(READER_LATE);
    std::string bytes;
    char piece[65536];
    for (;;) {
        size_t wanted = takes == 0 ? sizeof piece : std::min(sizeof piece, takes - bytes.size());
        if (wanted == 0) break;
        size_t got = read_capture(pipe, piece, wanted);
        if (got == 0) break;
        bytes.append(piece, got);
    }
    if (takes != 0) close_capture_reader(pipe);
    return bytes;
}

}  // namespace tavrel::test
