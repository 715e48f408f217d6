// The wait for the locks, the same on every platform: the bound, and pauses drawn at random.
#include "os/build_lock.h"

namespace tavrel {

void start_wait(Wait& wait) noexcept {
    if (wait.started) return;
    wait.start_us = monotonic_us();
    wait.started = true;
}

int64_t waited_so_far(const Wait& wait) noexcept { return wait.started ? monotonic_us() - wait.start_us : 0; }

void refuse_turn(Build_Lock& lock, Waited_For waited_for, const Wait& wait) noexcept {
    lock.taken = false;
    lock.waited_for = waited_for;
    lock.waited_us = waited_so_far(wait);
}

int64_t lock_age_ms(const Build_Lock& lock) noexcept { return boot_clock_ms() - lock.granted_ms; }

int64_t rest_of_wait(Wait& wait) noexcept {
    start_wait(wait);
    int64_t waited = monotonic_us() - wait.start_us;
    return waited >= wait.bound_us ? 0 : wait.bound_us - waited;
}

// The seed mixes in the wait's own address, so that the threads of one process waiting at
// once draw apart too.
bool pause_within(Wait& wait) noexcept {
    int64_t rest = rest_of_wait(wait);
    if (rest == 0) return false;
    if (wait.random == 0)
        wait.random = seed_for_pause() ^ (static_cast<uint64_t>(wait.start_us) << 20) ^
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&wait)) ^ 0x9E3779B97F4A7C15ULL;
    int64_t pause = next_pause_us(wait.bound_us - rest, next_random(wait.random));
    sleep_us(rest < pause ? rest : pause);
    return true;
}

}  // namespace tavrel
