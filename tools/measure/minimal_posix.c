// The library's whole behaviour written straight on the system calls, in C with the C library
// alone: the six lines, the file's read and write, the fault reports and the folder lock. It is
// the yardstick for what a load of libtavrel_helper.so may cost; no host should ship it.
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
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static const char BUILD_PATH[] = TAVREL_BUILD_PATH;
static const char BUILD_FOLDER[] = TAVREL_BUILD_FOLDER;  // locked for each call
static const double LARGEST_EXACT_INTEGER = 9007199254740992.0;  // 2^53
static const size_t MAX_CONTENT = (size_t)64 << 20;
enum { LINE_BUFFER_SIZE = 1024, DIRECTORY_BUFFER_SIZE = 1024, REPORT_BUFFER_SIZE = 4096 };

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
static void print_number(double number) {
    char digits[24];
    char* end = digits + sizeof digits;
    *--end = '\n';
    char* start = decimal_digits((int64_t)number, end);
    if (number > -1e6 && number < 1e6) {
        write_std_out(start, (size_t)(end + 1 - start));
        return;
    }
    char line[32];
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
    write_std_out(line, at);
}

// A fault report, formed whole and written in one write so that reports never tear.
static void report(const char* place, const char* message_head, const char* message, size_t message_count) {
    char text[REPORT_BUFFER_SIZE];
    size_t at = 0;
    size_t place_count = strlen(place);
    size_t head_count = strlen(message_head);
    memcpy(text, place, place_count);
    at += place_count;
    memcpy(text + at, message_head, head_count);
    at += head_count;
    memcpy(text + at, message, message_count);
    at += message_count;
    text[at++] = '\n';
    write_guarded(STDERR_FILENO, text, at);
}

#define STRINGIFY(x) #x
#define PLACE(line) __FILE__ "(" STRINGIFY(line) ")"
#define CHECK(condition) \
    ((condition) ? true : (report(PLACE(__LINE__), " runtime assertion: ", #condition, sizeof #condition - 1), false))

// The exclusive lock of the build file's folder, tried until `bound_ms` has passed; -1 when
// the call goes on without it.
static int lock_folder(int bound_ms) {
    int descriptor = open(BUILD_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long sleep_ms = 1; flock(descriptor, LOCK_EX | LOCK_NB) != 0; sleep_ms = sleep_ms < 32 ? sleep_ms * 2 : 32) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited_ms >= bound_ms) {
            close(descriptor);
            return -1;
        }
        struct timespec pause = {0, sleep_ms * 1000000};
        nanosleep(&pause, NULL);
    }
    return descriptor;
}

static void unlock_folder(int descriptor) {
    if (descriptor < 0) return;
    flock(descriptor, LOCK_UN);
    close(descriptor);
}

// The whole file, at most MAX_CONTENT bytes; 0 or the error number.
static int read_whole_file(char** content, size_t* count) {
    *content = NULL;
    *count = 0;
    int descriptor = open(BUILD_PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno;
    int error = 0;
    struct stat status;
    bool known = fstat(descriptor, &status) == 0;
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
        ssize_t got = read(descriptor, bytes + *count, capacity - *count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        *count += (size_t)got;
    }
    close(descriptor);
    if (error != 0) {
        free(bytes);
        *count = 0;
        return error;
    }
    *content = bytes;
    return 0;
}

static int write_whole_file(const char* bytes, size_t count) {
    int descriptor = open(BUILD_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) return errno;
    int error = 0;
    while (count > 0) {
        ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        bytes += written;
        count -= (size_t)written;
    }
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
        if (magnitude > (uint64_t)1 << 53) return false;
        seen_digit = true;
    }
    *value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    return seen_digit;
}

static bool read_build_number(void) {
    char directory[DIRECTORY_BUFFER_SIZE * 4];
    Text line[2] = {{directory, 0}, {"nil", 3}};
    char code[24];
    if (getcwd(directory, sizeof directory) != NULL) {
        line[0].count = strlen(directory);
    } else {
        char* end = code + sizeof code;
        line[1].bytes = decimal_digits(errno, end);
        line[1].count = (size_t)(end - line[1].bytes);
    }
    print_line(line, 2);
    char* content;
    size_t count;
    int error = read_whole_file(&content, &count);
    if (!CHECK(error == 0)) return false;
    Text shown = {content, count};
    print_line(&shown, 1);
    const char* dollar = count > 0 ? memchr(content, '$', count) : NULL;
    if (dollar == NULL) {
        char bounds[48];
        char* end = bounds + sizeof bounds;
        char* start = decimal_digits((int64_t)count, end);
        start -= sizeof "0:-1 is out of range 0..<" - 1;
        memcpy(start, "0:-1 is out of range 0..<", sizeof "0:-1 is out of range 0..<" - 1);
        report(PLACE(__LINE__), " Invalid slice indices ", start, (size_t)(end - start));
        free(content);
        return false;
    }
    int64_t value = 0;
    bool ok = parse_build_number(content, (size_t)(dollar - content), &value);
    free(content);
    if (!CHECK(ok)) return false;
    build_number = (double)value;
    return true;
}

static bool raise_build_number(void) {
    if (!CHECK(build_number < LARGEST_EXACT_INTEGER)) return false;
    build_number += 1.0;
    char build_str[24];
    char* end = build_str + sizeof build_str;
    *--end = '$';
    char* start = decimal_digits((int64_t)build_number, end);
    return CHECK(write_whole_file(start, (size_t)(end + 1 - start)) == 0);
}

__attribute__((constructor)) static void load_library(void) {
    std_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    struct stat status;
    std_out_may_raise_sigpipe = std_out >= 0 && fstat(std_out, &status) == 0 &&
                                (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    pthread_mutex_lock(&call_lock);
    int folder = lock_folder(2000);
    if (read_build_number()) {
        print_number(build_number);
        if (raise_build_number() && read_build_number()) print_number(build_number);
    }
    unlock_folder(folder);
    pthread_mutex_unlock(&call_lock);
}

__attribute__((destructor)) static void unload_library(void) {
    if (std_out >= 0) close(std_out);
}

EXPORT double get_build_number(void) {
    pthread_mutex_lock(&call_lock);
    int folder = lock_folder(10000);
    double number = read_build_number() ? build_number : __builtin_nan("");
    unlock_folder(folder);
    pthread_mutex_unlock(&call_lock);
    return number;
}

EXPORT void increase_build_number(void) {
    pthread_mutex_lock(&call_lock);
    int folder = lock_folder(10000);
    raise_build_number();
    unlock_folder(folder);
    pthread_mutex_unlock(&call_lock);
}
