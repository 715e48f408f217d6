// Turns between calls. Every export, and the load-time routine as a whole, holds the
// process-wide lock of build_number and, inside it, the project's locks: an exclusive lock
// tied to the build file's folder, which covers a file not yet created, and a lock on one byte
// of the build file itself, which hosts of every platform and on every machine that shares the
// file meet. The platform half lives in build_lock_<platform>.cpp.
#pragma once

#include <cstdint>

#include "os/file_access.h"
#include "text/error.h"

namespace tavrel {

// The loader is held while the load-time routine runs: no thread of the host starts or ends
// and no other library loads, so the load waits less than a host's own call.
inline constexpr int32_t LOAD_LOCK_BOUND_MS = 2000;
inline constexpr int32_t CALL_LOCK_BOUND_MS = 10000;

// The bytes that the file's lock covers. Reads stop long before them (at 64 MiB), so the lock
// never stands in the way of a reader that takes none. The low byte is one that every lock
// manager carries (32-bit offsets, NFSv2, Wine's server once it has lowered its limit); the
// high one is the byte of 1.1's hosts, taken after the low one where the file system accepts
// it.
inline constexpr int64_t LOCKED_BYTE_OFFSET = (int64_t{1} << 31) - 2;
inline constexpr int64_t OLD_LOCKED_BYTE_OFFSET = int64_t{1} << 62;

inline constexpr int64_t NO_FOLDER_LOCK = -1;

// A lock granted this long ago may have been taken away: a network file system's lock
// manager gives a lock to another client once its holder has been silent for a while
// (GlusterFS after 42 s by default, Ceph by blocklisting), and a holder that was suspended or
// cut off cannot tell. A write comes within milliseconds of the grant in any section that
// runs, so a section past this gives up before its write. Measured on a clock that runs
// through suspend.
inline constexpr int64_t LEASE_MS = 5000;

// What the section waited for when it was not given its turn.
// Process: another thread of this process was inside a call past the bound.
// This_Thread: the calling thread is already inside a call (a signal handler that calls the
// library, say), and waiting would wait for itself.
// No_Lock: the system refused every kind of byte-range lock on the file for another reason
// than another's lock (a sandbox's filter, a network file system's lock service that is down).
// No_Identity: which file the locked one is, or which file stands at the path, could not be
// learned within the bound.
enum class Waited_For : uint8_t { Nothing, Folder, File, This_Thread, Process, No_Lock, No_Identity };

// What the section found at the build file's path once its folder was locked.
// Held: the file, under its byte lock; every read and write of the section goes through it.
// Missing: nothing stands there (an increase creates the file through the locked folder).
// Unopened: something stands there that could not be opened. `file_error` says why, for
// Missing too, and for a file held that could be opened only for reading why not for writing.
// Not_Regular: a folder, a FIFO or a device, which holds no number to keep and takes no lock.
enum class File_State : uint8_t { Held, Missing, Unopened, Not_Regular };

struct Build_Lock {
    int64_t folder_lock;  // the platform's hold on the folder lock, or NO_FOLDER_LOCK
    int64_t folder;       // the folder as the section opened it, locked or not, or NO_FOLDER_LOCK
    Held_File file;       // the build file under its byte lock, or NO_HELD_FILE
    File_State file_state;
    Error file_error;     // Unopened: why; Held but only for reading: why not for writing
    Error folder_error;   // why the folder could not be opened; nil when it could
    Error refusal;        // No_Lock, No_Identity: what the system answered
    bool taken;            // false: another held a project lock past the bound, or no lock could be had
    Waited_For waited_for;  // which one, when not taken
    int32_t bound_ms;
    int64_t waited_us;    // when not taken: how long the call waited, on the steady clock
    int64_t granted_ms;   // the suspend-counting clock when the file's byte lock was granted
    bool holds_process_lock;  // false when the process-wide lock was refused: nothing is held
};

// What one try of a project lock found. Refused: no such lock can exist here, or the system
// refused it for another reason than another's hold.
enum class Lock_Try : uint8_t { Taken, Held, Refused };

// Tries a lock until it is taken or cannot exist; while another holds it, `pause` sleeps
// before the next try and says false once the bound is reached.
template <typename Try_Once, typename Pause>
Lock_Try try_within(Try_Once try_once, Pause pause) noexcept {
    Lock_Try tried;
    while ((tried = try_once()) == Lock_Try::Held && pause()) {
    }
    return tried;
}

// Waits up to `bound_ms` in all for the process-wide lock, the folder's lock and the file's. A
// thread already inside a call is refused at once (Waited_For::This_Thread), holding nothing.
// A lock held by another past the bound, a file whose byte lock the system refuses, or one
// whose identity cannot be learned: neither project lock is kept, and `taken` is false. A
// folder that cannot be opened or locked goes without its lock: the file's byte lock alone
// excludes. Where no regular file stands at the path the call goes on holding no byte lock
// (`file_state` says what it found), and never opens the path again. Never creates anything.
Build_Lock take_build_lock(const char* folder, const char* file, int32_t bound_ms) noexcept;

// Creates the missing build file (0644) in the folder that the section opened, never through
// a dangling link, and takes its byte lock: the section then holds it as if it had found it.
// The folder's error where the section could not open the folder.
Error create_build_file(Build_Lock& lock, const char* file) noexcept;

// How long ago the file's byte lock was granted, in milliseconds of the suspend-counting clock.
int64_t lock_age_ms(const Build_Lock& lock) noexcept;

// Gives the folder's and the file's locks back; the process-wide lock stays held.
void give_back_project_locks(Build_Lock& lock) noexcept;

// Gives back whatever is still held, the process-wide lock last.
void give_back_build_lock(Build_Lock& lock) noexcept;

// Once per load, before the first call: where the platform can fork a process, a child forked
// while another thread is inside a call gets fresh locks and none of that call's holds.
void prepare_build_lock() noexcept;

// Once at unload: closes what the locks keep open between calls (on Windows the folder's
// mutex; nothing on POSIX).
void forget_build_lock() noexcept;

// How long to sleep before the next try of a lock that another holds, in microseconds, after
// `waited_us` of waiting; `random` is any 32-bit value. Hosts that start together must not
// try in step, so each pause is drawn at random around its step. The step grows with the
// wait: a short wait means few hosts ahead, and short pauses hand the lock on promptly; a long
// one means many hosts polling, whose tries would take the machine from the holder. A sixteenth
// of the wait: a turn that syncs its write lasts long enough that a coarser step (a quarter)
// leaves the lock free between turns, and a finer one floods the machine with tries.
constexpr int64_t next_pause_us(int64_t waited_us, uint32_t random) noexcept {
    constexpr int64_t LEAST_STEP_US = 20;
    constexpr int64_t MOST_STEP_US = 4000;
    int64_t step = waited_us / 16;
    if (step < LEAST_STEP_US) step = LEAST_STEP_US;
    if (step > MOST_STEP_US) step = MOST_STEP_US;
    return step / 2 + static_cast<int64_t>(random % static_cast<uint32_t>(step));  // from step/2 to 3 step/2
}

// A step of xorshift64*: enough to keep hosts out of step, with no state beyond a number that
// the caller seeds once from what differs between hosts (the process, the time).
constexpr uint32_t next_random(uint64_t& state) noexcept {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// One call's wait for its locks, the process-wide one included, so that the bound covers the
// whole call, and a report tells how long it really lasted, a file system's own stall
// included: the clock starts with the call where reading it is free, else once a lock is
// found held. The pauses' random state is
// the wait's own: threads that wait for the process-wide lock hold nothing that could guard
// a shared one.
struct Wait {
    int64_t start_us;
    bool started;
    int64_t bound_us;
    uint64_t random;
};

constexpr Wait wait_for_ms(int32_t bound_ms) noexcept { return {0, false, int64_t{bound_ms} * 1000, 0}; }

// The section is not given its turn: another held a project lock past the bound, or the
// file's lock could not be had. The lock keeps how long the call waited.
void refuse_turn(Build_Lock& lock, Waited_For waited_for, const Wait& wait) noexcept;

// Starts the wait's clock, once.
void start_wait(Wait& wait) noexcept;

// What is left of the bound, in microseconds; 0 once it is reached.
int64_t rest_of_wait(Wait& wait) noexcept;

// Sleeps before the next try; false once the bound is reached.
bool pause_within(Wait& wait) noexcept;

// How long the wait has lasted, in microseconds, from its start (0 when it never started).
int64_t waited_so_far(const Wait& wait) noexcept;

// The platform's calls for the wait (build_lock_<platform>.cpp).
int64_t monotonic_us() noexcept;          // a steady clock
int64_t boot_clock_ms() noexcept;         // a clock that also counts the time suspended
void sleep_us(int64_t microseconds) noexcept;  // at least this long, but a signal may cut it short
uint64_t seed_for_pause() noexcept;       // what differs between processes

}  // namespace tavrel
