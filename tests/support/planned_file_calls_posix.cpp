// The errors that planned faults give on POSIX, and a FIFO at the build file's path for the
// write that opens and closes the path itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/planned_file_calls.h"

namespace tavrel::test {

Error planned_error(Planned_Error kind) {
    return platform_error(kind == Planned_Error::Io ? EIO : ENOSPC);
}

bool fifo_with_reader(const std::filesystem::path& path, int64_t& reader) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (mkfifo(path.c_str(), 0644) != 0) return false;
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return reader >= 0;
}

std::string close_fifo_reader(int64_t reader) {
    std::string taken;
    char piece[512];
    ssize_t got;
    while ((got = read(static_cast<int>(reader), piece, sizeof piece)) > 0) taken.append(piece, static_cast<size_t>(got));
    close(static_cast<int>(reader));
    return taken;
}

}  // namespace tavrel::test
