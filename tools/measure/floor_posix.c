// The floor: the least work a durable counter shared by the hosts of a project must do, in
// plain C on the system calls, with the library's exports and load, to measure the library
// against. Per call: the folder's flock, the file opened by its path and its low byte locked,
// one read, for a raise one write (cut only when the text is shorter than the file) and its
// fdatasync, both locks given back before the closes. Nothing else: no identity check, no
// second byte, no dropped pages, no process-wide lock (the open file descriptions exclude the
// threads of one process as they do other hosts), no SIGPIPE guard, no file made where none
// is. Built with TAVREL_FLOOR_BLOCKING it waits for the locks in the kernel; otherwise it
// tries them and sleeps between tries, within the library's bounds.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "tavrel_facts.h"

#define EXPORT __attribute__((visibility("default")))

enum { CONTENT_SIZE = 4096, DIRECTORY_SIZE = 4096 };

typedef struct {
    int folder, file;
    char content[CONTENT_SIZE + 1];  // room for a line feed
    ssize_t count;                   // -1 when the read failed
} Turn;

// The room of a directory line: the path, " nil" and the line feed.
enum { DIRECTORY_LINE_ROOM = DIRECTORY_SIZE + 5 };

static void say(int descriptor, const char* text, size_t count);
static void say_out(const char* text, size_t count) { say(1, text, count); }

#include "floor_common.h"

static void say(int descriptor, const char* text, size_t count) {
    while (count > 0) {
        ssize_t written = write(descriptor, text, count);
        if (written <= 0) return;
        text += written;
        count -= (size_t)written;
    }
}

static void fail(const char* what) {
    say(2, what, strlen(what));
    say(2, "\n", 1);
}

#ifdef TAVREL_FLOOR_BLOCKING
static int take_folder(int folder) { return flock(folder, LOCK_EX); }
static int take_byte(int file, struct flock* byte) { return fcntl(file, F_OFD_SETLKW, byte); }
#else
static int tries_left;  // 100 µs apart, within the bound of a call

static int wait_a_little(void) {
    struct timespec pause = {0, 100000};
    if (--tries_left < 0) return -1;
    nanosleep(&pause, NULL);
    return 0;
}

static int take_folder(int folder) {
    while (flock(folder, LOCK_EX | LOCK_NB) != 0)
        if (wait_a_little() != 0) return -1;
    return 0;
}

static int take_byte(int file, struct flock* byte) {
    while (fcntl(file, F_OFD_SETLK, byte) != 0)
        if (wait_a_little() != 0) return -1;
    return 0;
}
#endif

static void give_back(Turn* turn) {
    struct flock byte = {.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = TAVREL_LOCKED_BYTE_OFFSET, .l_len = 1};
    if (turn->file >= 0) {
        fcntl(turn->file, F_OFD_SETLK, &byte);
        close(turn->file);
    }
    if (turn->folder >= 0) {
        flock(turn->folder, LOCK_UN);
        close(turn->folder);
    }
}

// Both locks and the file's content; false, with every lock given back, when either is not
// to be had or the read fails.
static int take_turn(Turn* turn) {
#ifndef TAVREL_FLOOR_BLOCKING
    tries_left = TAVREL_CALL_LOCK_BOUND_MS * 10;
#endif
    turn->file = -1;
    turn->count = -1;
    turn->folder = open(TAVREL_BUILD_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (turn->folder < 0 || take_folder(turn->folder) != 0) {
        fail("floor: the folder's lock");
        give_back(turn);
        return 0;
    }
    struct flock byte = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = TAVREL_LOCKED_BYTE_OFFSET, .l_len = 1};
    turn->file = open(TAVREL_BUILD_PATH, O_RDWR | O_CLOEXEC);
    if (turn->file < 0 || take_byte(turn->file, &byte) != 0) {
        fail("floor: the file's lock");
        give_back(turn);
        return 0;
    }
    // A short read is the file's end; a full one reads on.
    turn->count = 0;
    for (;;) {
        ssize_t got = pread(turn->file, turn->content + turn->count, CONTENT_SIZE - (size_t)turn->count, turn->count);
        if (got < 0) turn->count = -1;
        if (got <= 0 || (turn->count += got) == CONTENT_SIZE || got < CONTENT_SIZE) break;
    }
    if (turn->count < 0) {
        fail("floor: the read");
        give_back(turn);
        return 0;
    }
    return 1;
}

// Sign, digits and "_" before the first "$", at most 2^53 in magnitude; false for anything else.
// The number + 1 over the file, synced; false when the number is the last exact one or a
// step fails.
static int write_next(Turn* turn, double number) {
    if (number >= (double)TAVREL_LARGEST_EXACT_INTEGER) return 0;
    char text[24];
    char* start = number_text(number + 1, text + sizeof text);
    ssize_t count = text + sizeof text - start;
    if (pwrite(turn->file, start, (size_t)count, 0) != count) return 0;
    if (count < turn->count && ftruncate(turn->file, count) != 0) return 0;
    return fdatasync(turn->file) == 0;
}

// The directory line, once a call asks for it.
static size_t directory_line(char* line) {
    size_t count = getcwd(line, DIRECTORY_SIZE) != NULL ? strlen(line) : 0;
    memcpy(line + count, " nil\n", 5);
    return count + 5;
}

// The load: one turn, and its six lines.
__attribute__((constructor)) static void load_floor(void) { load_turn(); }
