/* tavrel_helper: keeps a project's build number in "../../datafiles/build.txt", relative to
 * the working directory of the process that loads the library.
 *
 * Loading the library prints the stored number, raises it by one in the file and prints it
 * again. A host may call the functions below at any time afterwards, from any thread:
 * calls from the threads and processes that share a project take turns. */
#ifndef TAVREL_HELPER_H
#define TAVREL_HELPER_H

/* The release this header belongs to; the build refuses a project version that differs. */
#define TAVREL_HELPER_VERSION_MAJOR 1
#define TAVREL_HELPER_VERSION_MINOR 2
#define TAVREL_HELPER_VERSION_PATCH 0
#define TAVREL_HELPER_VERSION "1.2.0"

#if defined(_WIN32) && defined(TAVREL_BUILDING_LIBRARY)
#define TAVREL_API
#elif defined(_WIN32)
#define TAVREL_API __declspec(dllimport)
#elif defined(__GNUC__)
#define TAVREL_API __attribute__((visibility("default")))
#else
#define TAVREL_API
#endif

/* noexcept exists from C++11 on; MSVC reports its language level in _MSVC_LANG only. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define TAVREL_NOEXCEPT noexcept
#else
#define TAVREL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What every function here does alike:
 * - It waits for its turn behind the other calls of this process and the other hosts of the
 *   project: at most 10 s in all for the locks (2 s during the load, which holds the host's
 *   loader meanwhile). Past the bound it reads and writes nothing and reports; so it does
 *   where the system refuses every kind of byte-range lock on the file. Its own file work (a
 *   sync to the disk, a FIFO at the file's path) and a full standard output come after the
 *   wait and are not bounded by it, but a write that would come more than 5 s after the
 *   file's lock was granted is given up with a report: a lock on a network may have been
 *   lost meanwhile.
 * - A failure writes a fault report to standard error and never ends the host; the functions
 *   that return a number then return NaN.
 * - errno, and on Windows GetLastError, are as they were when the call began.
 * - It is not async-signal-safe: a call from a signal handler that interrupted a call of the
 *   same thread does not wait for it, but reports and does nothing (NaN). */

/* Reads the number before the first "$" in the file, remembers it and returns it. Prints the
 * working directory and the file's content to standard output. When the file cannot be read
 * or holds no number, the result is NaN and the remembered number stays as it was. */
TAVREL_API double get_build_number(void) TAVREL_NOEXCEPT;

/* Adds one to the remembered number (0 when no read has succeeded) and writes it over the
 * whole file as its digits and "$", synced to the disk. Prints nothing. It writes over an
 * existing file only once this process has read or written the number there; a missing file
 * is created. A failed write is reported; the file then keeps its old number, unless the
 * report says the new one was written (a cut or sync that failed after the whole write) or,
 * where a write that landed in part could not be undone, that it reads as no number. */
TAVREL_API void increase_build_number(void) TAVREL_NOEXCEPT;

/* Since 1.2.0. Reads the number, writes the number + 1 over the file as an increase does,
 * remembers it and returns it, all in one turn: no two calls, of any host, get the same
 * number. Prints what get_build_number prints. A missing file (never created here), no number
 * in it, or a failed write is reported and gives NaN; the file keeps its old number, as after
 * a failed increase, and a number written but not confirmed is never handed out. */
TAVREL_API double next_build_number(void) TAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
