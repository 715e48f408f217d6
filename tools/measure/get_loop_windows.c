// What a get costs a host that calls it often, under Wine or on Windows, in one host:
//
//   tavrel_get_loop.exe alternate CALLS LIBRARY FLOOR [FLOOR_EXPORT]
//       loads both DLLs and calls LIBRARY's get_build_number and FLOOR's FLOOR_EXPORT
//       (default get_build_number) in turns, CALLS times each; prints the medians.
//   tavrel_get_loop.exe frames SECONDS LIBRARY [EXPORT]
//       calls EXPORT (default get_build_number) once a frame at 60 frames a second for
//       SECONDS; prints the share of the wall time spent in the calls, the median and 99th
//       percentile call, and the late frames (a call that ended past its frame's end).
//
// The libraries' lines go to standard output; the figures go to standard error, one line of
// name=value pairs. Exit status 1 when a DLL or an export is missing or a get gives NaN.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef double (*Get)(void);

static LARGE_INTEGER frequency;

static double now_us(void) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart * 1e6 / (double)frequency.QuadPart;
}

static int by_value(const void* one, const void* other) {
    double a = *(const double*)one, b = *(const double*)other;
    return a < b ? -1 : a > b;
}

// The value below which `share` of the sorted times lie.
static double quantile(double* times, int count, double share) {
    qsort(times, (size_t)count, sizeof times[0], by_value);
    int at = (int)(share * (count - 1) + 0.5);
    return times[at];
}

static Get load_get(const char* library, const char* name) {
    HMODULE module = LoadLibraryA(library);
    if (module == NULL) {
        fprintf(stderr, "tavrel_get_loop: cannot load %s: error %lu\n", library, GetLastError());
        exit(1);
    }
    FARPROC symbol = GetProcAddress(module, name);
    if (symbol == NULL) {
        fprintf(stderr, "tavrel_get_loop: %s has no %s\n", library, name);
        exit(1);
    }
    return (Get)(void (*)(void))symbol;
}

static void check_number(double number, const char* library) {
    if (number != number) {  // NaN
        fprintf(stderr, "tavrel_get_loop: a get of %s gave NaN\n", library);
        exit(1);
    }
}

static int alternate(int calls, const char* library, const char* floor, const char* floor_export) {
    Get library_get = load_get(library, "get_build_number");
    Get floor_get = load_get(floor, floor_export);
    double* library_us = malloc(sizeof(double) * (size_t)calls);
    double* floor_us = malloc(sizeof(double) * (size_t)calls);
    if (library_us == NULL || floor_us == NULL) return 1;
    for (int i = 0; i < calls; i++) {
        double start = now_us();
        check_number(library_get(), library);
        double middle = now_us();
        check_number(floor_get(), floor);
        library_us[i] = middle - start;
        floor_us[i] = now_us() - middle;
    }
    double library_median = quantile(library_us, calls, 0.5), floor_median = quantile(floor_us, calls, 0.5);
    fprintf(stderr, "calls=%d library_us=%.1f floor_us=%.1f ratio=%.3f library_p99_us=%.1f floor_p99_us=%.1f\n", calls,
            library_median, floor_median, library_median / floor_median, quantile(library_us, calls, 0.99),
            quantile(floor_us, calls, 0.99));
    return 0;
}

// Sleeps to within a millisecond of `until`, then spins: Sleep counts in whole milliseconds.
static void wait_until(double until) {
    for (;;) {
        double rest = until - now_us();
        if (rest <= 0) return;
        if (rest > 2000) Sleep((DWORD)(rest / 1000) - 1);
    }
}

static int frames(double seconds, const char* library, const char* name) {
    Get get = load_get(library, name);
    const double FRAME_US = 1e6 / 60;
    int count = (int)(seconds * 60);
    double* call_us = malloc(sizeof(double) * (size_t)count);
    if (call_us == NULL || count <= 0) return 1;
    double in_calls = 0;
    int late = 0;
    double start = now_us();
    for (int i = 0; i < count; i++) {
        double frame_start = start + i * FRAME_US;
        wait_until(frame_start);
        double before = now_us();
        check_number(get(), library);
        double after = now_us();
        call_us[i] = after - before;
        in_calls += call_us[i];
        if (after > frame_start + FRAME_US) late++;
    }
    double wall = now_us() - start;
    double median = quantile(call_us, count, 0.5), p99 = quantile(call_us, count, 0.99);
    fprintf(stderr, "frames=%d share_pct=%.2f median_us=%.1f p99_us=%.1f late_frames=%d\n", count,
            100 * in_calls / wall, median, p99, late);
    return 0;
}

int main(int argc, char** argv) {
    QueryPerformanceFrequency(&frequency);
    if (argc >= 5 && strcmp(argv[1], "alternate") == 0)
        return alternate(atoi(argv[2]), argv[3], argv[4], argc > 5 ? argv[5] : "get_build_number");
    if (argc >= 4 && strcmp(argv[1], "frames") == 0)
        return frames(atof(argv[2]), argv[3], argc > 4 ? argv[4] : "get_build_number");
    fprintf(stderr,
            "usage: tavrel_get_loop.exe alternate CALLS LIBRARY FLOOR [FLOOR_EXPORT]\n"
            "       tavrel_get_loop.exe frames SECONDS LIBRARY [EXPORT]\n");
    return 2;
}
