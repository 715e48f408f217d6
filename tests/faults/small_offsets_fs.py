#!/usr/bin/env python3
"""A FUSE file system over a folder whose byte-range locks, like those of NFS version 2 and
of other lock managers that carry 32-bit offsets, stop at 2^31 - 1: a lock that reaches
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
    from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy
except ImportError:
    from fuse import FUSE, FuseOSError, Operations

LARGEST_OFFSET = 2**31 - 1


class Flock(ctypes.Structure):
    _fields_ = [("l_type", ctypes.c_short), ("l_whence", ctypes.c_short),
                ("l_start", ctypes.c_int64), ("l_len", ctypes.c_int64), ("l_pid", ctypes.c_int)]


class Small_Offsets(Operations):
    def __init__(self, root):
        self.root = root

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _call(self, call, *arguments):
        try:
            return call(*arguments)
        except OSError as error:
            raise FuseOSError(error.errno)

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = self._call(os.fstat, fh) if fh is not None else self._call(os.lstat, self._path(path))
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_mtime", "st_gid", "st_mode",
                                                    "st_nlink", "st_size", "st_uid", "st_ino")}

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._path(path))

    def mkdir(self, path, mode):
        self._call(os.mkdir, self._path(path), mode)

    def rmdir(self, path):
        self._call(os.rmdir, self._path(path))

    def unlink(self, path):
        self._call(os.unlink, self._path(path))

    def rename(self, old, new):
        self._call(os.rename, self._path(old), self._path(new))

    def chmod(self, path, mode):
        self._call(os.chmod, self._path(path), mode)

    def chown(self, path, uid, gid):
        self._call(os.chown, self._path(path), uid, gid)

    def utimens(self, path, times=None):
        self._call(os.utime, self._path(path), times)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            self._call(os.ftruncate, fh, length)
        else:
            self._call(os.truncate, self._path(path), length)

    def statfs(self, path):
        st = self._call(os.statvfs, self._path(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                    "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return self._call(os.open, self._path(path), flags)

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._path(path), os.O_RDWR | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        return self._call(os.pwrite, fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        self._call(os.fdatasync if datasync else os.fsync, fh)

    def release(self, path, fh):
        self._call(os.close, fh)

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
