// The floor of `tavrel_build_number raise`: the least a process can do for the same raise, in
// C with the C library alone: open the build file, lock its byte, read the number, write the
// number + 1 over the file, sync it, unlock, close and print. Given --version it prints one
// line and does nothing else: the floor of a start alone. scripts/measure-command.py times the
// command against it; nothing else uses it, and it checks only what it must to go on.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tavrel_facts.h"

static int lock_byte(int descriptor, short type) {
    struct flock byte = {.l_type = type, .l_whence = SEEK_SET, .l_start = TAVREL_LOCKED_BYTE_OFFSET, .l_len = 1};
    return fcntl(descriptor, F_OFD_SETLKW, &byte);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        fwrite("raise_floor\n", 1, 12, stdout);
        return 0;
    }
    int descriptor = open(TAVREL_BUILD_PATH, O_RDWR | O_CLOEXEC);
    if (descriptor < 0 || lock_byte(descriptor, F_WRLCK) != 0) return 1;
    char content[64];
    ssize_t length = pread(descriptor, content, sizeof content - 1, 0);
    if (length <= 0) return 1;
    content[length] = 0;
    char text[32];
    int size = snprintf(text, sizeof text, "%lld$", strtoll(content, NULL, 10) + 1);
    if (pwrite(descriptor, text, (size_t)size, 0) != size || ftruncate(descriptor, size) != 0 ||
        fdatasync(descriptor) != 0)
        return 1;
    lock_byte(descriptor, F_UNLCK);
    close(descriptor);
    text[size - 1] = '\n';
    fwrite(text, 1, (size_t)size, stdout);
    return 0;
}
