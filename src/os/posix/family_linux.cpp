// The Linux family: the kernel's statx, open-file-description locks, O_PATH, CLOCK_BOOTTIME
// and page-cache advice, and glibc's timed mutex wait, error texts and fork handlers.
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <cerrno>

#include "os/posix/descriptor_posix.h"
#include "os/posix/family.h"

namespace tavrel {

namespace {

// glibc's dev_t of a major and a minor number, as stat gives it: spelled out, since a build
// for size calls glibc's gnu_dev_makedev rather than inline it, and an import more would cost
// the image a page.
constexpr dev_t device_of(uint64_t major, uint64_t minor) noexcept {
    return static_cast<dev_t>(((major & 0xfffff000ULL) << 32) | ((major & 0xfffULL) << 8) | ((minor & 0xffffff00ULL) << 12) |
                              (minor & 0xffULL));
}

#if defined(STATX_SIZE)
// statx: AT_STATX_FORCE_SYNC where the answer must be the server's (a client of a distributed
// file system would otherwise give its own old size after another machine's write). Any
// refusal (a kernel without statx, ENOSYS; glibc's emulation of it, EINVAL for the flag; a
// sandbox, EPERM) leaves the plain calls to serve.
bool identity_by_statx(int folder, const char* name, int flags, unsigned int mask, Posix_Identity& identity) noexcept {
    struct statx status;
    if (statx(folder, name, flags, mask, &status) != 0 || (status.stx_mask & mask) != mask) return false;
    identity = {device_of(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                static_cast<mode_t>(status.stx_mode & S_IFMT), static_cast<int64_t>(status.stx_size)};
    return true;
}
#else
bool identity_by_statx(int, const char*, int, unsigned int, Posix_Identity&) noexcept { return false; }
#endif

}  // namespace

bool identity_of_open_file(int descriptor, bool fresh, Posix_Identity& identity) noexcept {
#if defined(STATX_SIZE)
    return identity_by_statx(descriptor, "", AT_EMPTY_PATH | (fresh ? AT_STATX_FORCE_SYNC : 0),
                             STATX_INO | STATX_TYPE | STATX_SIZE, identity);
#else
    (void)fresh;
    return identity_by_statx(descriptor, "", 0, 0, identity);
#endif
}

bool identity_at(int folder, const char* name, Posix_Identity& identity) noexcept {
#if defined(STATX_SIZE)
    if (!identity_by_statx(folder, name, 0, STATX_INO | STATX_TYPE, identity)) return false;
    identity.size = -1;
    return true;
#else
    return identity_by_statx(folder, name, 0, 0, identity);
#endif
}

// The file systems whose pages live in this machine's memory and are the only copy besides
// its disks. Every other one (NFS, CIFS, Ceph, 9p, AFS, FUSE, on which GlusterFS and
// MooseFS run, and any that is not listed) is taken as one whose client may hold old pages.
bool page_cache_is_own(int descriptor) noexcept {
    struct statfs system;
    if (fstatfs(descriptor, &system) != 0) return false;
    switch (static_cast<unsigned long>(system.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x3153464aUL:  // JFS
        case REISERFS_SUPER_MAGIC:
        case 0x5346544eUL:  // NTFS (ntfs3)
        case MSDOS_SUPER_MAGIC:  // FAT
        case EXFAT_SUPER_MAGIC:
        case 0xca451a4eUL:  // bcachefs
        case NILFS_SUPER_MAGIC:
        case 0x2fc12fc1UL:  // ZFS
        case OVERLAYFS_SUPER_MAGIC:  // over a disk's file system, its pages the lower one's
        case SQUASHFS_MAGIC:
        case ISOFS_SUPER_MAGIC:
        case UDF_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Locks of the open file description: they belong to our descriptor alone, are not lost when
// another descriptor of the file in this process is closed, and no other descriptor of this
// process passes them.
int own_byte_lock_command() noexcept {
#if defined(F_OFD_SETLK)
    return F_OFD_SETLK;
#else
    return F_SETLK;
#endif
}

// The wait sleeps in the kernel, woken by the unlock, in slices whose ends are on the wall
// clock (pthread_mutex_timedlock, which every tool that checks threads knows; valgrind 3.19's
// helgrind does not know pthread_mutex_clocklock and would see every section as unlocked).
// The caller measures its bound on the steady clock between the slices, so a step of the wall
// clock stretches or shortens one slice only.
int lock_mutex_within(pthread_mutex_t& mutex, int64_t rest_us) noexcept {
    constexpr int64_t MOST_SLICE_US = 50000;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    int64_t slice = rest_us < MOST_SLICE_US ? rest_us : MOST_SLICE_US;
    int64_t nanoseconds = deadline.tv_nsec + slice * 1000;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return pthread_mutex_timedlock(&mutex, &deadline);
}

void take_signal_back(const sigset_t& only) noexcept {
    timespec no_wait{0, 0};
    while (sigtimedwait(&only, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
}

void drop_page_cache(int descriptor) noexcept { posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED); }

int open_folder_to_reach(const char* folder) noexcept {
    return open_above_standard_streams(folder, O_PATH | O_DIRECTORY);
}

// CLOCK_BOOTTIME counts a suspended machine's sleep, which CLOCK_MONOTONIC leaves out.
int64_t suspend_counting_ms() noexcept {
    timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// glibc takes a library's fork handlers away when dlclose unloads it; another C library on
// Linux may not, and gets none.
bool register_fork_child(void (*renew)()) noexcept {
#if defined(__GLIBC__)
    return pthread_atfork(nullptr, nullptr, renew) == 0;
#else
    (void)renew;
    return false;
#endif
}

namespace {

// The GNU form gives the text, which may or may not be the buffer; the XSI form fills the
// buffer and gives 0.
[[maybe_unused]] const char* text_of_strerror_r(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* text_of_strerror_r(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : nullptr;
}

}  // namespace

// glibc's untranslated strerrordesc_np where it exists, else the standard strerror_r in
// whichever of its two forms the C library declares.
const char* untranslated_error_text(int code, char* buffer, size_t size) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    (void)buffer;
    (void)size;
    return strerrordesc_np(code);
#else
    return text_of_strerror_r(strerror_r(code, buffer, size), buffer);
#endif
}

}  // namespace tavrel
