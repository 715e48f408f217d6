// The library's whole behaviour written straight on the system calls, in C with the C library
// alone: the six lines, the file's read and write, the fault reports and the project's locks.
// It is the yardstick for what a load of libtavrel_helper.so may cost; no host should ship it.
// Built with TAVREL_MINIMAL_BLOCKING, it waits for the locks in the kernel instead of trying
// them within a bound: the floor for hosts that start at once.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "tavrel_facts.h"

#define EXPORT __attribute__((visibility("default")))

static const char BUILD_PATH[] = TAVREL_BUILD_PATH;
static const char BUILD_FOLDER[] = TAVREL_BUILD_FOLDER;  // locked for each call
static const double LARGEST_EXACT_INTEGER = (double)TAVREL_LARGEST_EXACT_INTEGER;
static const size_t MAX_CONTENT = (size_t)64 << 20;
static const off_t LOCKED_BYTE = TAVREL_LOCKED_BYTE_OFFSET;  // far past any content a read takes
static const off_t OLD_LOCKED_BYTE = TAVREL_OLD_LOCKED_BYTE_OFFSET;  // 1.1's byte, where the file system takes it
enum { LINE_BUFFER_SIZE = 1024, DIRECTORY_BUFFER_SIZE = 1024, REPORT_BUFFER_SIZE = 4096, MOST_KEPT_LINES = 6 };

static double build_number;
static pthread_mutex_t call_lock = PTHREAD_MUTEX_INITIALIZER;
static int std_out = -1;
static bool std_out_may_raise_sigpipe;

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which would end the host:
// blocked, it stays pending and is taken back, unless one was pending already (the host's).
static bool write_guarded(int descriptor, const char* bytes, size_t count) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigemptyset(&pending);
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool raised = false;
    while (count > 0) {
        ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            raised = written < 0 && errno == EPIPE;
            break;
        }
        bytes += written;
        count -= (size_t)written;
    }
    if (raised && !was_pending) {
        struct timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_only, NULL, &no_wait) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return count == 0;
}

static bool write_plain(int descriptor, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= (size_t)written;
    }
    return true;
}

static bool write_std_out(const char* bytes, size_t count) {
    if (std_out < 0) return false;
    return std_out_may_raise_sigpipe ? write_guarded(std_out, bytes, count) : write_plain(std_out, bytes, count);
}

// One line of pieces joined by single spaces; a line that fits the buffer leaves in one write.
typedef struct {
    const char* bytes;
    size_t count;
} Text;

static void print_line(const Text* pieces, int piece_count) {
    size_t total = (size_t)piece_count;  // the separators and the line feed
    for (int i = 0; i < piece_count; i++) total += pieces[i].count;
    if (total <= LINE_BUFFER_SIZE) {
        char line[LINE_BUFFER_SIZE];
        size_t at = 0;
        for (int i = 0; i < piece_count; i++) {
            if (i > 0) line[at++] = ' ';
            memcpy(line + at, pieces[i].bytes, pieces[i].count);
            at += pieces[i].count;
        }
        line[at++] = '\n';
        write_std_out(line, at);
        return;
    }
    for (int i = 0; i < piece_count; i++)
        if ((i > 0 && !write_std_out(" ", 1)) || !write_std_out(pieces[i].bytes, pieces[i].count)) return;
    write_std_out("\n", 1);
}

// What a section has to say, kept until its file and folder locks are given back, so that a
// host whose standard output blocks never holds the project meanwhile. A section forms at most
// six lines, and a report ends it.
typedef struct {
    Text pieces[2];
    int piece_count;
    char* owned;  // a content read, freed once printed
    char text[48];  // a number's text form with its line feed, or an error code
} Kept_Line;

static struct {
    Kept_Line lines[MOST_KEPT_LINES];
    int line_count;
    char directories[2][DIRECTORY_BUFFER_SIZE * 4];
    int directory_count;
    char report[REPORT_BUFFER_SIZE];
    size_t report_count;
} kept;  // guarded by call_lock

static Kept_Line* keep_line(void) {
    Kept_Line* line = &kept.lines[kept.line_count++];
    line->piece_count = 0;
    line->owned = NULL;
    return line;
}

// The section's lines in the order they arose, then its report, in one write so that reports
// never tear; still inside call_lock.
static void print_kept(void) {
    for (int i = 0; i < kept.line_count; i++) {
        Kept_Line* line = &kept.lines[i];
        if (line->piece_count == 0)
            write_std_out(line->pieces[0].bytes, line->pieces[0].count);
        else
            print_line(line->pieces, line->piece_count);
        if (line->owned != NULL) free(line->owned);
    }
    if (kept.report_count > 0) write_guarded(STDERR_FILENO, kept.report, kept.report_count);
    kept.line_count = 0;
    kept.directory_count = 0;
    kept.report_count = 0;
}

// Plain digits of an integer, into the end of `into`; gives where they start.
static char* decimal_digits(int64_t value, char* end) {
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do *--end = (char)('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0) *--end = '-';
    return end;
}

// The console's number text form of a build number and the line feed: plain digits below a
// magnitude of one million, formed in place; from there the digits without trailing zeros
// as d.ddde+XX.
static void keep_number(double number) {
    Kept_Line* kept_line = keep_line();
    char* end = kept_line->text + sizeof kept_line->text;
    *--end = '\n';
    char* start = decimal_digits((int64_t)number, end);
    kept_line->pieces[0] = (Text){start, (size_t)(end + 1 - start)};
    if (number > -1e6 && number < 1e6) return;
    char* line = kept_line->text;  // the digits stand at its end, past what this writes
    size_t at = 0;
    if (*start == '-') line[at++] = *start++;
    int exponent = (int)(end - start) - 1;
    while (end[-1] == '0') end--;
    line[at++] = *start++;
    if (start < end) line[at++] = '.';
    while (start < end) line[at++] = *start++;
    line[at++] = 'e';
    line[at++] = '+';
    line[at++] = (char)('0' + exponent / 10);
    line[at++] = (char)('0' + exponent % 10);
    line[at++] = '\n';
    kept_line->pieces[0] = (Text){line, at};
}

// A fault report, formed whole: its first line and, when there is one, its detail line.
static void keep_report(const char* place, const char* head, const char* message, size_t message_count,
                        const char* detail, size_t detail_count) {
    char* text = kept.report;
    size_t at = 0;
    size_t place_count = strlen(place);
    size_t head_count = strlen(head);
    memcpy(text, place, place_count);
    at += place_count;
    memcpy(text + at, head, head_count);
    at += head_count;
    memcpy(text + at, message, message_count);
    at += message_count;
    text[at++] = '\n';
    if (detail_count > REPORT_BUFFER_SIZE - 1 - at) detail_count = REPORT_BUFFER_SIZE - 1 - at;
    memcpy(text + at, detail, detail_count);
    at += detail_count;
    if (detail_count > 0) text[at++] = '\n';
    kept.report_count = at;
}

#define STRINGIFY(x) #x
#define PLACE(line) __FILE__ "(" STRINGIFY(line) ")"
#define CHECK(condition)                                                                                        \
    ((condition) ? true                                                                                         \
                 : (keep_report(PLACE(__LINE__), " runtime assertion: ", #condition, sizeof #condition - 1, "", 0), \
                    false))

// The project's locks of one section: the folder's flock and one byte of the build file. The
// read and the write go through the locked file's descriptor, so that no other opening of it
// is ever needed while the lock is held.
typedef struct {
    int folder;    // -1 when the section goes on without it
    int file;      // -1 when the section holds no file open
    bool writable;
    const char* waited_for;  // NULL when the turn was taken
    int64_t size;            // the file's size under the lock, or -1
} Section;

#ifdef TAVREL_MINIMAL_BLOCKING
static int lock_folder(int descriptor, int bound_ms) {
    (void)bound_ms;
    int locked;
    do locked = flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}

static int lock_byte(int descriptor, struct flock* byte, int bound_ms) {
    (void)bound_ms;
    int locked;
    do locked = fcntl(descriptor, F_OFD_SETLKW, byte);
    while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}
#else
static struct timespec wait_start;
static bool waiting;
static uint32_t random_state;

// Whether the section may wait on; sleeps first with jitter, in steps that grow with the wait,
// so that hosts started together do not try in step. The clock is read only once refused.
static bool wait_more(int bound_ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!waiting) {
        wait_start = now;
        waiting = true;
        random_state ^= (uint32_t)now.tv_nsec | 1;
    }
    int64_t waited_us = (now.tv_sec - wait_start.tv_sec) * 1000000 + (now.tv_nsec - wait_start.tv_nsec) / 1000;
    if (waited_us >= (int64_t)bound_ms * 1000) return false;
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    int64_t step = waited_us / 4 < 20 ? 20 : waited_us / 4 > 4000 ? 4000 : waited_us / 4;
    int64_t pause_us = step / 2 + (int64_t)(random_state % (uint32_t)step);
    struct timespec pause = {0, (long)pause_us * 1000};
    nanosleep(&pause, NULL);
    return true;
}

static int lock_folder(int descriptor, int bound_ms) {
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return 0;
        int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return error;
        if (!wait_more(bound_ms)) return EWOULDBLOCK;
    }
}

static int lock_byte(int descriptor, struct flock* byte, int bound_ms) {
    for (;;) {
        if (fcntl(descriptor, F_OFD_SETLK, byte) == 0) return 0;
        int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EACCES) return error;
        if (!wait_more(bound_ms)) return EAGAIN;
    }
}
#endif

// Whether the locked descriptor is still the file at the path, with its cached pages dropped
// and its size taken fresh from the file system.
static bool still_at_path(int file, int64_t* size) {
    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    struct statx locked;
    struct stat at_path;
    if (statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &locked) != 0) return true;
    if (stat(BUILD_PATH, &at_path) != 0) return false;
    *size = (int64_t)locked.stx_size;
    return makedev(locked.stx_dev_major, locked.stx_dev_minor) == at_path.st_dev && locked.stx_ino == at_path.st_ino;
}

// Both bytes at once: every byte from the low one on.
static void unlock_bytes(int file) {
    struct flock bytes = {.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = LOCKED_BYTE, .l_len = 0, .l_pid = 0};
    fcntl(file, F_OFD_SETLK, &bytes);
}

// The folder's lock and then the file's two bytes, within `bound_ms` in all. Where either
// cannot exist (nothing to open, no such locks here) the section goes on without it.
static Section take_section(int bound_ms) {
    Section section = {-1, -1, false, NULL, -1};
#ifndef TAVREL_MINIMAL_BLOCKING
    waiting = false;
#endif
    int folder = open(BUILD_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        int error = lock_folder(folder, bound_ms);
        if (error == 0) {
            section.folder = folder;
        } else {
            close(folder);
            if (error == EWOULDBLOCK) {
                section.waited_for = BUILD_FOLDER;
                return section;
            }
        }
    }
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (;;) {
        struct flock byte = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = LOCKED_BYTE, .l_len = 1, .l_pid = 0};
        int file = open(BUILD_PATH, O_RDWR | flags);
        section.writable = file >= 0;
        if (file < 0 && (errno == EACCES || errno == EROFS)) {
            file = open(BUILD_PATH, O_RDONLY | flags);
            byte.l_type = F_RDLCK;
        }
        if (file < 0) return section;
        // A FIFO opened for reading and writing would make the section its own writer.
        struct stat status;
        if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(file);
            return section;
        }
        int error = lock_byte(file, &byte, bound_ms);
        if (error == 0) {
            byte.l_start = OLD_LOCKED_BYTE;
            error = lock_byte(file, &byte, bound_ms);
            if (error == EINVAL) error = 0;
        }
        if (error == 0 && still_at_path(file, &section.size)) {
            section.file = file;
            return section;
        }
        unlock_bytes(file);
        close(file);
        if (error == 0) continue;  // the file was replaced while the section waited
        if (error == EAGAIN || error == EACCES) {
            section.waited_for = BUILD_PATH;
            if (section.folder >= 0) {
                flock(section.folder, LOCK_UN);
                close(section.folder);
            }
            section.folder = -1;
        }
        return section;
    }
}

// Every lock is given back before its close, so that a child forked meanwhile keeps none.
static void give_back_section(const Section* section) {
    if (section->file >= 0) {
        unlock_bytes(section->file);
        close(section->file);
    }
    if (section->folder >= 0) {
        flock(section->folder, LOCK_UN);
        close(section->folder);
    }
}

static void keep_lock_taken(const char* waited_for, int bound_ms) {
    char detail[REPORT_BUFFER_SIZE];
    size_t at = 0;
    static const char WAITED[] = "  waited ";
    memcpy(detail, WAITED, sizeof WAITED - 1);
    at += sizeof WAITED - 1;
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = decimal_digits(bound_ms, end);
    memcpy(detail + at, start, (size_t)(end - start));
    at += (size_t)(end - start);
    static const char FOR[] = " ms for the lock of ";
    memcpy(detail + at, FOR, sizeof FOR - 1);
    at += sizeof FOR - 1;
    memcpy(detail + at, waited_for, strlen(waited_for));
    at += strlen(waited_for);
    memcpy(detail + at, " in ", 4);
    at += 4;
    if (getcwd(detail + at, 2048) != NULL) at += strlen(detail + at);
    static const char NOTHING[] = "; nothing was read or written";
    memcpy(detail + at, NOTHING, sizeof NOTHING - 1);
    at += sizeof NOTHING - 1;
    keep_report(PLACE(__LINE__), " runtime assertion: ", "lock.taken", sizeof "lock.taken" - 1, detail, at);
}

// The whole file, at most MAX_CONTENT bytes, through the section's descriptor when it holds
// one; 0 or the error number.
static int read_whole_file(const Section* section, char** content, size_t* count) {
    *content = NULL;
    *count = 0;
    bool held = section->file >= 0;
    int descriptor = held ? section->file : open(BUILD_PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno;
    int error = 0;
    struct stat status;
    bool known = held && section->size >= 0;
    if (known)
        status.st_size = (off_t)section->size, status.st_mode = S_IFREG;
    else
        known = fstat(descriptor, &status) == 0;
    bool sized = known && status.st_size > 0;
    // Opened without blocking so that a FIFO with no writer cannot hold the host; its reads block.
    if (known && S_ISFIFO(status.st_mode)) fcntl(descriptor, F_SETFL, 0);
    if (sized && (uint64_t)status.st_size >= MAX_CONTENT) error = EFBIG;
    size_t capacity = sized ? (size_t)status.st_size : 1024;
    char* bytes = error == 0 ? malloc(capacity) : NULL;
    if (error == 0 && bytes == NULL) error = ENOMEM;
    while (error == 0) {
        if (*count == capacity) {
            if (sized) break;
            if (capacity >= MAX_CONTENT) {
                error = EFBIG;
                break;
            }
            char* larger = realloc(bytes, capacity * 2);
            if (larger == NULL) {
                error = ENOMEM;
                break;
            }
            bytes = larger;
            capacity *= 2;
        }
        ssize_t got = held ? pread(descriptor, bytes + *count, capacity - *count, (off_t)*count)
                           : read(descriptor, bytes + *count, capacity - *count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        *count += (size_t)got;
    }
    if (!held) close(descriptor);
    if (error != 0) {
        free(bytes);
        *count = 0;
        return error;
    }
    *content = bytes;
    return 0;
}

// The existing file, or a new one where nothing stands at the path: O_EXCL never follows a
// dangling link, and a file another host made between the opens is opened.
static int open_for_writing(void) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int descriptor = open(BUILD_PATH, flags);
    if (descriptor >= 0 || errno != ENOENT) return descriptor;
    descriptor = open(BUILD_PATH, flags | O_CREAT | O_EXCL, 0644);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
    return open(BUILD_PATH, flags);
}

// Over the file's start, then cut to the text's length, so that the file never reads empty.
static int write_whole_file(const Section* section, const char* bytes, size_t count) {
    bool own = section->file < 0 || !section->writable;
    int descriptor = own ? open_for_writing() : section->file;
    if (descriptor < 0) return errno;
    int error = 0;
    size_t written = 0;
    while (written < count) {
        ssize_t taken = own ? write(descriptor, bytes + written, count - written)
                            : pwrite(descriptor, bytes + written, count - written, (off_t)written);
        if (taken < 0 && errno == EINTR) continue;
        if (taken <= 0) {
            error = taken < 0 ? errno : EIO;
            break;
        }
        written += (size_t)taken;
    }
    if (error == 0 && ftruncate(descriptor, (off_t)count) != 0 && errno != EINVAL) error = errno;
    if (error == 0 && fdatasync(descriptor) != 0 && errno != EINVAL) error = errno;
    if (!own) return error;
    int closed = close(descriptor) == 0 ? 0 : errno;
    return error != 0 ? error : closed;
}

// Sign, digits and "_" anywhere; the magnitude at most 2^53, so that a double counts it.
static bool parse_build_number(const char* text, size_t count, int64_t* value) {
    size_t at = count > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    bool negative = at == 1 && text[0] == '-';
    uint64_t magnitude = 0;
    bool seen_digit = false;
    for (; at < count; at++) {
        if (text[at] == '_') continue;
        if (text[at] < '0' || text[at] > '9') return false;
        magnitude = magnitude * 10 + (uint64_t)(text[at] - '0');
        if (magnitude > (uint64_t)TAVREL_LARGEST_EXACT_INTEGER) return false;
        seen_digit = true;
    }
    *value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    return seen_digit;
}

static bool read_build_number(const Section* section) {
    char* directory = kept.directories[kept.directory_count++];
    Kept_Line* line = keep_line();
    line->piece_count = 2;
    line->pieces[0] = (Text){directory, 0};
    line->pieces[1] = (Text){"nil", 3};
    if (getcwd(directory, sizeof kept.directories[0]) != NULL) {
        line->pieces[0].count = strlen(directory);
    } else {
        char* end = line->text + sizeof line->text;
        line->pieces[1].bytes = decimal_digits(errno, end);
        line->pieces[1].count = (size_t)(end - line->pieces[1].bytes);
    }
    char* content;
    size_t count;
    int error = read_whole_file(section, &content, &count);
    if (!CHECK(error == 0)) return false;
    line = keep_line();
    line->piece_count = 1;
    line->pieces[0] = (Text){content, count};
    line->owned = content;
    const char* dollar = count > 0 ? memchr(content, '$', count) : NULL;
    if (dollar == NULL) {
        char bounds[48];
        char* end = bounds + sizeof bounds;
        char* start = decimal_digits((int64_t)count, end);
        start -= sizeof "0:-1 is out of range 0..<" - 1;
        memcpy(start, "0:-1 is out of range 0..<", sizeof "0:-1 is out of range 0..<" - 1);
        keep_report(PLACE(__LINE__), " Invalid slice indices ", start, (size_t)(end - start), "", 0);
        return false;
    }
    int64_t value = 0;
    bool ok = parse_build_number(content, (size_t)(dollar - content), &value);
    if (!CHECK(ok)) return false;
    build_number = (double)value;
    return true;
}

static bool raise_build_number(Section* section) {
    if (!CHECK(build_number < LARGEST_EXACT_INTEGER)) return false;
    build_number += 1.0;
    char build_str[24];
    char* end = build_str + sizeof build_str;
    *--end = '$';
    char* start = decimal_digits((int64_t)build_number, end);
    // The file read again past the cached pages just before the write, as a holder whose lock
    // a network file system may have taken away must.
    if (section->file >= 0 && section->size >= 0 && section->size <= 32) {
        char again[32];
        posix_fadvise(section->file, 0, 0, POSIX_FADV_DONTNEED);
        if (!CHECK(pread(section->file, again, (size_t)section->size, 0) == section->size)) return false;
    }
    bool written = CHECK(write_whole_file(section, start, (size_t)(end + 1 - start)) == 0);
    section->size = written ? (end + 1 - start) : -1;  // what the next read under the lock finds
    return written;
}

__attribute__((constructor)) static void load_library(void) {
    std_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    struct stat status;
    std_out_may_raise_sigpipe = std_out >= 0 && fstat(std_out, &status) == 0 &&
                                (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    pthread_mutex_lock(&call_lock);
    Section section = take_section(TAVREL_LOAD_LOCK_BOUND_MS);
    if (section.waited_for != NULL) {
        keep_lock_taken(section.waited_for, TAVREL_LOAD_LOCK_BOUND_MS);
    } else if (read_build_number(&section)) {
        keep_number(build_number);
        if (raise_build_number(&section) && read_build_number(&section)) keep_number(build_number);
    }
    give_back_section(&section);
    print_kept();
    pthread_mutex_unlock(&call_lock);
}

__attribute__((destructor)) static void unload_library(void) {
    if (std_out >= 0) close(std_out);
}

EXPORT double get_build_number(void) {
    pthread_mutex_lock(&call_lock);
    Section section = take_section(TAVREL_CALL_LOCK_BOUND_MS);
    double number = __builtin_nan("");
    if (section.waited_for != NULL)
        keep_lock_taken(section.waited_for, TAVREL_CALL_LOCK_BOUND_MS);
    else if (read_build_number(&section))
        number = build_number;
    give_back_section(&section);
    print_kept();
    pthread_mutex_unlock(&call_lock);
    return number;
}

EXPORT void increase_build_number(void) {
    pthread_mutex_lock(&call_lock);
    Section section = take_section(TAVREL_CALL_LOCK_BOUND_MS);
    if (section.waited_for != NULL)
        keep_lock_taken(section.waited_for, TAVREL_CALL_LOCK_BOUND_MS);
    else
        raise_build_number(&section);
    give_back_section(&section);
    print_kept();
    pthread_mutex_unlock(&call_lock);
}
