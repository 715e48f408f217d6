// The floor: the least work a durable counter shared by the hosts of a project must do, in
// plain C on the Windows API, with the library's exports and load, to measure the library
// against. Per call: the folder's lock, the file opened by its path and its low byte locked,
// one read, for a raise one write (cut only when the text is shorter than the file) and
// FlushFileBuffers, both locks given back before the file's close. Nothing else: no identity
// check, no second byte, no process-wide lock (each call's own handle is excluded by the byte
// lock as another host is), no file made where none is.
//
// The folder's lock is a named mutex: a directory cannot be byte-locked on Windows, and only a
// lock outside the file excludes a host that makes or replaces the file. It is named from the
// folder's full path (no file-system question) and kept open while the path stays the same, so
// that a steady call takes and gives it back and nothing more.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include "tavrel_facts.h"

#define EXPORT __declspec(dllexport)

enum { CONTENT_SIZE = 4096, DIRECTORY_SIZE = 4096 };

typedef struct {
    HANDLE file;
    char content[CONTENT_SIZE + 1];  // room for a line feed
    DWORD count;
} Turn;

// The room of a directory line: the path in UTF-8, " nil" and the line feed.
enum { DIRECTORY_LINE_ROOM = DIRECTORY_SIZE * 3 + 5 };

static HANDLE std_out;
static void say(HANDLE handle, const char* text, size_t count);
static void say_out(const char* text, size_t count) { say(std_out, text, count); }

#include "floor_common.h"

static HANDLE folder_lock;   // the mutex of the folder at folder_path_hash, kept open
static uint64_t folder_path_hash;

static void say(HANDLE handle, const char* text, size_t count) {
    DWORD written;
    while (count > 0 && WriteFile(handle, text, (DWORD)count, &written, NULL) && written > 0) {
        text += written;
        count -= written;
    }
}

static void fail(const char* what) {
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    say(errors, what, strlen(what));
    say(errors, "\r\n", 2);
}

// The folder's mutex, named from its full path; NULL when there is none to be had.
static HANDLE folder_mutex(void) {
    WCHAR full[MAX_PATH * 4];
    DWORD units = GetFullPathNameW(L"" TAVREL_BUILD_FOLDER, sizeof full / sizeof full[0], full, NULL);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (DWORD i = 0; i < units && i < sizeof full / sizeof full[0]; i++) {
        WCHAR unit = full[i] >= L'a' && full[i] <= L'z' ? (WCHAR)(full[i] - 32) : full[i];  // case is not a name
        hash = (hash ^ (uint16_t)unit) * 0x100000001b3ULL;
    }
    if (folder_lock != NULL && hash == folder_path_hash) return folder_lock;
    if (folder_lock != NULL) CloseHandle(folder_lock);
    WCHAR name[] = L"Local\\tavrel_floor.################";
    for (unsigned i = 0; i < 16; i++) name[sizeof name / sizeof name[0] - 2 - i] = L"0123456789abcdef"[(hash >> (4 * i)) & 15];
    folder_lock = CreateMutexExW(NULL, name, 0, SYNCHRONIZE);
    folder_path_hash = hash;
    return folder_lock;
}

static OVERLAPPED at(long long offset) {
    OVERLAPPED place = {0};
    place.Offset = (DWORD)offset;
    place.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    return place;
}

static void give_back(Turn* turn) {
    if (turn->file != INVALID_HANDLE_VALUE) {
        OVERLAPPED byte = at(TAVREL_LOCKED_BYTE_OFFSET);
        UnlockFileEx(turn->file, 0, 1, 0, &byte);
        CloseHandle(turn->file);
    }
    ReleaseMutex(folder_lock);
}

// Both locks and the file's content; false, with every lock given back, when either is not
// to be had or the read fails.
static int take_turn(Turn* turn) {
    turn->file = INVALID_HANDLE_VALUE;
    HANDLE mutex = folder_mutex();
    DWORD waited = mutex != NULL ? WaitForSingleObject(mutex, TAVREL_CALL_LOCK_BOUND_MS) : WAIT_FAILED;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        fail("floor: the folder's lock");
        return 0;
    }
    turn->file = CreateFileW(L"" TAVREL_BUILD_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // Overlapped waits for a byte lock never end under Wine: a refused try is tried again.
    int tries = TAVREL_CALL_LOCK_BOUND_MS;
    for (;;) {
        OVERLAPPED byte = at(TAVREL_LOCKED_BYTE_OFFSET);
        if (turn->file == INVALID_HANDLE_VALUE) break;
        if (LockFileEx(turn->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte)) break;
        if (GetLastError() != ERROR_LOCK_VIOLATION || --tries < 0) {
            CloseHandle(turn->file);
            turn->file = INVALID_HANDLE_VALUE;
            break;
        }
        Sleep(1);
    }
    if (turn->file == INVALID_HANDLE_VALUE) {
        fail("floor: the file's lock");
        give_back(turn);
        return 0;
    }
    // A short read is the file's end.
    OVERLAPPED start = at(0);
    if (!ReadFile(turn->file, turn->content, CONTENT_SIZE, &turn->count, &start)) {
        if (GetLastError() != ERROR_HANDLE_EOF) {
            fail("floor: the read");
            give_back(turn);
            return 0;
        }
        turn->count = 0;
    }
    return 1;
}

// Sign, digits and "_" before the first "$", at most 2^53 in magnitude; false for anything else.
// The number + 1 over the file, flushed; false when the number is the last exact one or a
// step fails.
static int write_next(Turn* turn, double number) {
    if (number >= (double)TAVREL_LARGEST_EXACT_INTEGER) return 0;
    char text[24];
    char* start = number_text(number + 1, text + sizeof text);
    DWORD count = (DWORD)(text + sizeof text - start), written = 0;
    OVERLAPPED place = at(0);
    if (!WriteFile(turn->file, start, count, &written, &place) || written != count) return 0;
    if (count < turn->count) {
        FILE_END_OF_FILE_INFO end = {{.QuadPart = count}};
        if (!SetFileInformationByHandle(turn->file, FileEndOfFileInfo, &end, sizeof end)) return 0;
    }
    return FlushFileBuffers(turn->file);
}

// The directory line in UTF-8.
static size_t directory_line(char* line) {
    WCHAR wide[DIRECTORY_SIZE];
    DWORD units = GetCurrentDirectoryW(DIRECTORY_SIZE, wide);
    int count = units > 0 && units < DIRECTORY_SIZE
                    ? WideCharToMultiByte(CP_UTF8, 0, wide, (int)units, line, DIRECTORY_SIZE * 3, NULL, NULL)
                    : 0;
    memcpy(line + count, " nil\n", 5);
    return (size_t)count + 5;
}

// The load: one turn, and its six lines.
static void load_floor(void) { load_turn(); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_ATTACH) {
        std_out = GetStdHandle(STD_OUTPUT_HANDLE);
        load_floor();
    } else if (reason == DLL_PROCESS_DETACH && reserved == NULL && folder_lock != NULL) {
        CloseHandle(folder_lock);  // an unload; at the process's end the system closes it
    }
    return TRUE;
}
