#!/usr/bin/env python3
"""A FUSE file system over a folder whose byte-range locks, like those of NFS version 2 and
of other lock managers that carry 32-bit offsets, stop at the largest such offset
(tavrel_facts.SMALL_LOCK_LIMIT, which the fault kit puts on the path): a lock that reaches
past that fails with EINVAL; any other is granted. It stands for such a file system for one
host at a time: the locks it grants exclude nobody.

    small_offsets_fs.py FOLDER MOUNT_POINT

Runs in the foreground until the mount point is unmounted (fusermount -u MOUNT_POINT).
"""
import ctypes
import errno
import fcntl
import os
import sys

try:
    from fusepy import FUSE  # Debian's python3-fusepy
except ImportError:
    from fuse import FUSE

from passthrough_fs import Passthrough
from tavrel_facts import SMALL_LOCK_LIMIT as LARGEST_OFFSET


class Flock(ctypes.Structure):
    _fields_ = [("l_type", ctypes.c_short), ("l_whence", ctypes.c_short),
                ("l_start", ctypes.c_int64), ("l_len", ctypes.c_int64), ("l_pid", ctypes.c_int)]


class Small_Offsets(Passthrough):
    def lock(self, path, fh, cmd, lock):
        wanted = ctypes.cast(lock, ctypes.POINTER(Flock)).contents
        end = wanted.l_start + wanted.l_len - 1 if wanted.l_len > 0 else None
        if wanted.l_start > LARGEST_OFFSET or end is None or end > LARGEST_OFFSET:
            if wanted.l_type != fcntl.F_UNLCK:
                return -errno.EINVAL
        if cmd == fcntl.F_GETLK:
            wanted.l_type = fcntl.F_UNLCK
        return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    FUSE(Small_Offsets(os.path.realpath(sys.argv[1])), sys.argv[2], foreground=True, nothreads=True)


main()
