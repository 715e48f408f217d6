// A host that many are started as at once: it says it is ready, waits for its standard input to
// end, loads and unloads a library once, and tells how long the load took and how much CPU time
// it spent. C with the C library alone, so that the load is all there is to time.
//
//   tavrel_load_at_start LIBRARY
//
// Descriptor 3 is the starter's pipe: one byte "r" when ready, then, after the load, one record
// of three 64-bit integers: the load's wall time, user and system time, in microseconds.
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static int64_t microseconds(struct timeval time) { return (int64_t)time.tv_sec * 1000000 + time.tv_usec; }

int main(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(stderr, "usage: tavrel_load_at_start LIBRARY (descriptor 3: the starter's pipe)\n");
        return 2;
    }
    if (write(3, "r", 1) != 1) return 1;
    char ignored[64];
    while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    struct rusage before, after;
    struct timespec start, end;
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_MONOTONIC, &start);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    getrusage(RUSAGE_SELF, &after);
    if (library == NULL) {
        fprintf(stderr, "tavrel_load_at_start: %s\n", dlerror());
        return 1;
    }
    dlclose(library);
    int64_t record[3] = {
        (int64_t)(end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000,
        microseconds(after.ru_utime) - microseconds(before.ru_utime),
        microseconds(after.ru_stime) - microseconds(before.ru_stime),
    };
    return write(3, record, sizeof record) == (ssize_t)sizeof record ? 0 : 1;
}
