#!/usr/bin/env python3
"""Saves a build file over and over the way editors, sed -i and checkouts do, by writing a
new file beside it and renaming that over the old one, while it holds the same locks as the
library: the folder's flock, then the file's low byte and the byte of 1.1's hosts
(tavrel_facts, which the fault kit puts on the path; open file description locks, waited
for). Each save raises the number by one, so that the
count stays exact, and prints the number it started from on standard output. A number that
reads lower than the one the last save wrote goes to standard error as "back: ...".

    rename_saver.py FOLDER FILE STOP_FILE [HOLD_MS]

Holds the locks HOLD_MS (default 5) around each save, so that hosts come to wait on the old
file, and then leaves the project for up to twice as long; stops once STOP_FILE exists.
"""
import fcntl
import os
import random
import struct
import sys
import time

from tavrel_facts import LOCKED_BYTE_OFFSET as LOW_BYTE, OLD_LOCKED_BYTE_OFFSET as HIGH_BYTE


def byte_lock(fd, kind, start, length):
    # struct flock on Linux: l_type, l_whence, l_start, l_len, l_pid (0 for these locks).
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW if kind != fcntl.F_UNLCK else fcntl.F_OFD_SETLK,
                struct.pack("hhqqi4x", kind, os.SEEK_SET, start, length, 0))


def number_in(content):
    text = content.split(b"$", 1)[0].replace(b"_", b"")
    return int(text) if b"$" in content and text.strip(b"+-").isdigit() else None


def save_once(folder, path, hold, last):
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(folder_fd, fcntl.LOCK_EX)
    fd = os.open(path, os.O_RDWR)
    byte_lock(fd, fcntl.F_WRLCK, LOW_BYTE, 1)
    byte_lock(fd, fcntl.F_WRLCK, HIGH_BYTE, 1)
    old = os.fstat(fd)
    number = number_in(os.pread(fd, 64, 0))
    time.sleep(hold)
    if number is not None:
        if last is not None and number < last:
            print(f"back: read {number} after writing {last}", file=sys.stderr, flush=True)
        new_path = os.path.join(folder, ".build.saving")
        new = os.open(new_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, old.st_mode & 0o7777)
        os.write(new, f"{number + 1}$".encode())
        os.fchown(new, old.st_uid, old.st_gid)
        os.fsync(new)
        os.close(new)
        os.rename(new_path, path)
    byte_lock(fd, fcntl.F_UNLCK, LOW_BYTE, 0)
    os.close(fd)
    fcntl.flock(folder_fd, fcntl.LOCK_UN)
    os.close(folder_fd)
    if number is None:
        print("unreadable: the file holds no number", file=sys.stderr, flush=True)
        return last
    print(number, flush=True)
    return number + 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    folder, path, stop = sys.argv[1:4]
    hold = (int(sys.argv[4]) if len(sys.argv) == 5 else 5) / 1000
    last = None
    while not os.path.exists(stop):
        last = save_once(folder, path, hold, last)
        time.sleep(random.uniform(0, 2 * hold))


main()
