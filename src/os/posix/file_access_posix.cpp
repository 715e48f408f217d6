// The file calls on POSIX: open, read and write; pread and pwrite at the file's start when the
// section's lock holds the file open.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/posix/descriptor_posix.h"
#include "os/posix/family.h"
#include "os/file_access.h"
#include "os/file_calls.h"
#include "os/posix/retrying_posix.h"
#include "os/posix/signal_guard_posix.h"

namespace tavrel {
namespace {

Error last_error() noexcept { return platform_error(errno); }

int descriptor_of(Open_File file) noexcept { return static_cast<int>(file.handle); }

// What a read or a write call gave: the count of bytes it moved, or its error.
Error moved(ssize_t result, size_t& count) noexcept {
    if (result < 0) return last_error();
    count = static_cast<size_t>(result);
    return nil;
}

constexpr int WRITE_FLAGS = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

// Non-blocking opens: a FIFO with no writer must not hold the host in open, and one with no
// reader fails the write's open at once (ENXIO) instead of waiting for one.
Error open_for_reading(const char* path, int64_t& handle) noexcept {
    int descriptor = open_above_standard_streams(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (descriptor < 0) return last_error();
    handle = descriptor;
    return nil;
}

// O_EXCL refuses to follow a symbolic link, so a dangling one is never given a target: the
// second open finds it dangling still and fails as a missing file. A file made by another
// host between the opens is opened.
Error open_for_writing(const char* path, int64_t& handle, bool& created) noexcept {
    created = false;
    int descriptor = open_above_standard_streams(path, WRITE_FLAGS, 0);
    if (descriptor < 0 && errno == ENOENT) {
        descriptor = open_above_standard_streams(path, WRITE_FLAGS | O_CREAT | O_EXCL, 0644);
        if (descriptor >= 0)
            created = true;
        else if (errno == EEXIST)
            descriptor = open_above_standard_streams(path, WRITE_FLAGS, 0);
    }
    if (descriptor < 0) return last_error();
    handle = descriptor;
    return nil;
}

Error close_file(int64_t handle) noexcept { return close(static_cast<int>(handle)) == 0 ? nil : last_error(); }

// The open did not wait for a writer; the read of a FIFO does, as any read of a pipe would.
Error size_for_reading(Open_File file, int64_t& size) noexcept {
    struct stat status;
    if (fstat(descriptor_of(file), &status) != 0) return nil;
    if (S_ISFIFO(status.st_mode) && fcntl(descriptor_of(file), F_SETFL, 0) != 0) return last_error();
    size = status.st_size;
    return nil;
}

Error read_part(Open_File file, char* into, size_t count, size_t offset, size_t& got) noexcept {
    int descriptor = descriptor_of(file);
    return moved(retrying([&] {
                     return file.at_offsets ? pread(descriptor, into, count, static_cast<off_t>(offset))
                                            : read(descriptor, into, count);
                 }),
                 got);
}

// A write that starts at or past the process's file-size limit fails (EFBIG) and raises
// SIGXFSZ, which ends a host that leaves it at its default; one that reaches past the limit
// comes back short, and the next one starts there. Only a write that may reach the limit is
// guarded: asking the limit is one call, the guard three.
bool may_reach_size_limit(size_t end) noexcept {
    rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
           (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(end));
}

Error write_part(Open_File file, const char* bytes, size_t count, size_t offset, size_t& taken) noexcept {
    int descriptor = descriptor_of(file);
    auto write_once = [&] {
        return retrying([&] {
            return file.at_offsets ? pwrite(descriptor, bytes, count, static_cast<off_t>(offset))
                                   : write(descriptor, bytes, count);
        });
    };
    if (!may_reach_size_limit(offset + count)) return moved(write_once(), taken);
    Signal_Guard guard = block_signal(SIGXFSZ);
    ssize_t result = write_once();
    Error error = moved(result, taken);
    restore_signal(guard, result < 0 && error.code == EFBIG);
    return error;
}

// Only a regular file has a length to cut; a FIFO or a device refuses (EINVAL).
Error cut_file(Open_File file, size_t length) noexcept {
    int cut = retrying([&] { return ftruncate(descriptor_of(file), static_cast<off_t>(length)); });
    return cut == 0 || errno == EINVAL ? nil : last_error();
}

Error shorten_file(Open_File file, size_t length) noexcept {
    int cut = retrying([&] { return ftruncate(descriptor_of(file), static_cast<off_t>(length)); });
    return cut == 0 ? nil : last_error();
}

// The data and the size that reading it needs, not the times: fdatasync. A FIFO or a device
// refuses (EINVAL), having nothing to keep.
Error sync_file(Open_File file) noexcept {
    int synced = retrying([&] { return fdatasync(descriptor_of(file)); });
    return synced == 0 || errno == EINVAL ? nil : last_error();
}

// The advice may be refused (a file system with no page cache to drop); the read that follows
// is the file system's either way.
bool drop_cached_pages(Open_File file) noexcept {
    drop_page_cache(descriptor_of(file));
    return true;
}

Error file_too_large() noexcept { return platform_error(EFBIG); }

}  // namespace tavrel
