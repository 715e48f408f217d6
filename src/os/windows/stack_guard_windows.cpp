// The DLL's own stack protector: the canary that -fstack-protector-strong compares and the
// routine called when it differs. mingw's libssp would add ADVAPI32 to the imports and call
// CryptGenRandom at every load, inside the loader lock; the canary is seeded instead as
// MSVC seeds its security cookie, from values that differ between processes and loads.
#include <windows.h>

#include <cstdint>

#include "os/stack_guard.h"

namespace {

// MSVC's default cookie: a canary still holding it was never seeded.
constexpr std::uintptr_t UNSEEDED_GUARD = 0x00002B992DDFA232;
constexpr DWORD STACK_BUFFER_OVERRUN = 0xC0000409;

}  // namespace

extern "C" {

std::uintptr_t __stack_chk_guard = UNSEEDED_GUARD;

// A canary found overwritten means a frame of the library was: nothing of the process can
// be trusted to run, so it ends at once with the status Windows gives a stack overrun,
// running no handler and no destructor.
[[noreturn]] void __stack_chk_fail() {
    TerminateProcess(GetCurrentProcess(), STACK_BUFFER_OVERRUN);
    __builtin_trap();
}

}  // extern "C"

namespace tavrel {

// Built without stack protection (src/CMakeLists.txt): the canary changes under it.
void seed_stack_guard() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::uint64_t seed = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    seed ^= GetCurrentThreadId();
    seed ^= std::uint64_t{GetCurrentProcessId()} << 16;
    seed ^= GetTickCount64() << 24;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    seed ^= (ticks << 32) ^ ticks;
    // Where the image and the stack lie differs between loads once ASLR places them.
    seed ^= reinterpret_cast<std::uintptr_t>(&counter);
    seed ^= reinterpret_cast<std::uintptr_t>(&__stack_chk_guard);
    // As MSVC does: the top 16 bits clear, so that a string copied over a canary ends
    // before matching it, and never the unseeded value.
    seed &= 0x0000FFFFFFFFFFFF;
    if (seed == UNSEEDED_GUARD || seed == 0) {
        seed = UNSEEDED_GUARD ^ 0x0000100000000001;
    }
    __stack_chk_guard = static_cast<std::uintptr_t>(seed);
}

}  // namespace tavrel
