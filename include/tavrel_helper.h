/* tavrel_helper: keeps a project's build number in "../../datafiles/build.txt", relative to
 * the working directory of the process that loads the library.
 *
 * Loading the library prints the stored number, raises it by one in the file and prints it
 * again. A host may call the two functions below at any time afterwards, from any thread:
 * calls from the threads and processes that share a project take turns. */
#ifndef TAVREL_HELPER_H
#define TAVREL_HELPER_H

/* The release this header belongs to; the build refuses a project version that differs. */
#define TAVREL_HELPER_VERSION_MAJOR 1
#define TAVREL_HELPER_VERSION_MINOR 1
#define TAVREL_HELPER_VERSION_PATCH 0
#define TAVREL_HELPER_VERSION "1.1.0"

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

/* Reads the number before the first "$" in the file, remembers it and returns it. Prints the
 * working directory and the file's content to standard output. When the file cannot be read
 * or holds no number, a fault report goes to standard error and the result is NaN. */
TAVREL_API double get_build_number(void) TAVREL_NOEXCEPT;

/* Adds one to the remembered number (0 when no read has succeeded) and writes it over the
 * whole file as its digits and "$". A failed write is reported on standard error. */
TAVREL_API void increase_build_number(void) TAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
