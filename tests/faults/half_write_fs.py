#!/usr/bin/env python3
"""A FUSE file system over a folder that passes every call through, except that it can make
one write to one file land only its first bytes and then fail, as a network or FUSE file
system can: POSIX promises a count only for a write that succeeds. Its locks (byte-range,
open-file-description and flock) are the kernel's own, as on a local file system, and every
read and write reaches it (direct_io), none stays in the page cache.

    half_write_fs.py FOLDER MOUNT_POINT CONTROL

CONTROL is a file outside the mount point; each new one (written anew and renamed over the
last, say) arms one fault. It holds one line:

    PATH LANDED ERROR THEN

PATH is the file's path under the mount point ("/project/datafiles/build.txt"). Its first
write of more than LANDED bytes after the fault is armed lands those bytes in FOLDER's file
and then fails with ERROR (EIO, ENOSPC or any other errno name). THEN says what its later
writes do: "pass" lands them whole, "fail" fails each with ERROR, nothing landed. An empty or
missing CONTROL arms nothing. Each write that the fault touches is told on standard output
("half PATH OFFSET SIZE LANDED ERROR", "failed PATH OFFSET SIZE ERROR").

Runs in the foreground until the mount point is unmounted (fusermount -u MOUNT_POINT).
"""
import errno
import os
import sys

try:
    from fusepy import FUSE, FuseOSError  # Debian's python3-fusepy
except ImportError:
    from fuse import FUSE, FuseOSError

from passthrough_fs import Passthrough


class Half_Writes(Passthrough):
    def __init__(self, root, control):
        super().__init__(root)
        self.control = control
        self.armed_by = None
        self.fault = None
        self.fired = False

    # The control file is looked at on every write: a new one (another inode, size or time)
    # arms its fault afresh, so that one mount serves every case of a test.
    def _armed_fault(self):
        try:
            st = os.stat(self.control)
        except FileNotFoundError:
            self.armed_by, self.fault, self.fired = None, None, False
            return None
        identity = (st.st_ino, st.st_size, st.st_mtime_ns)
        if identity != self.armed_by:
            self.armed_by, self.fault, self.fired = identity, None, False
            with open(self.control) as control:
                words = control.read().split()
            if words:
                if len(words) != 4 or words[3] not in ("pass", "fail") or not hasattr(errno, words[2]):
                    print("unread control: %s" % " ".join(words), flush=True)
                else:
                    self.fault = (words[0], int(words[1]), getattr(errno, words[2]), words[3])
        return self.fault

    def write(self, path, data, offset, fh):
        fault = self._armed_fault()
        if fault is None or fault[0] != path:
            return self._call(os.pwrite, fh, data, offset)
        _, landed, error, then = fault
        if self.fired:
            if then == "pass":
                return self._call(os.pwrite, fh, data, offset)
            print("failed %s %d %d %s" % (path, offset, len(data), errno.errorcode[error]), flush=True)
            raise FuseOSError(error)
        if len(data) <= landed:
            return self._call(os.pwrite, fh, data, offset)
        self.fired = True
        done = self._call(os.pwrite, fh, data[:landed], offset)
        print("half %s %d %d %d %s" % (path, offset, len(data), done, errno.errorcode[error]), flush=True)
        raise FuseOSError(error)


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    # No lock operation: the kernel then keeps every lock on the mount itself. direct_io sends
    # each read and write to this process as the caller made it; no attribute or name is kept,
    # so that a size the fault left is what the next call sees.
    FUSE(Half_Writes(os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[3])), sys.argv[2],
         foreground=True, nothreads=True, direct_io=True, use_ino=True, attr_timeout=0, entry_timeout=0,
         negative_timeout=0)


main()
