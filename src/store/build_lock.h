// Turns between calls. Every export, and the load-time routine as a whole, holds the
// process-wide lock of build_number and, inside it, an exclusive lock tied to the build
// file's folder that every process on the machine (on Windows, in the session) takes too, so
// that no read meets another process's truncated file and no number is handed out twice.
// The platform half lives in build_lock_<platform>.cpp.
#pragma once

#include <cstdint>

#include "text/error.h"

namespace tavrel {

// The loader is held while the load-time routine runs: no thread of the host starts or ends
// and no other library loads, so the load waits less than a host's own call.
inline constexpr int32_t LOAD_LOCK_BOUND_MS = 2000;
inline constexpr int32_t CALL_LOCK_BOUND_MS = 10000;

inline constexpr int64_t NO_FOLDER_LOCK = -1;

struct Build_Lock {
    int64_t folder_lock;  // the platform's hold on the folder lock, or NO_FOLDER_LOCK
    Error folder_error;   // why the folder could not be opened; nil when it could
    int32_t thread_state;  // what the platform keeps of the calling thread until the lock is given back
};

// Takes the process-wide lock, then waits up to `bound_ms` for the folder's lock. A folder
// that cannot be opened, a file system without such locks, or a wait past the bound: the
// call goes on with the process-wide lock alone, as a library without the folder lock would.
// Never creates anything.
Build_Lock take_build_lock(const char* folder, int32_t bound_ms) noexcept;

// Gives both locks back, the folder's first.
void give_back_build_lock(Build_Lock lock) noexcept;

}  // namespace tavrel
