// The errors that planned faults give on Windows, which has no FIFO to put at a path: its
// build file is always the regular file that the section's lock holds open.
#include <windows.h>

#include "support/planned_file_calls.h"

namespace tavrel::test {

Error planned_error(Planned_Error kind) {
    return platform_error(kind == Planned_Error::Io ? ERROR_IO_DEVICE : ERROR_DISK_FULL);
}

bool fifo_with_reader(const std::filesystem::path&, int64_t&) { return false; }

std::string close_fifo_reader(int64_t) { return {}; }

}  // namespace tavrel::test
