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
    from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy
except ImportError:
    from fuse import FUSE, FuseOSError, Operations


class Half_Writes(Operations):
    # Times in nanoseconds, as the backing file system keeps them.
    use_ns = True

    def __init__(self, root, control):
        self.root = root
        self.control = control
        self.armed_by = None
        self.fault = None
        self.fired = False

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _call(self, call, *arguments, **options):
        try:
            return call(*arguments, **options)
        except OSError as error:
            raise FuseOSError(error.errno)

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

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = self._call(os.fstat, fh) if fh is not None else self._call(os.lstat, self._path(path))
        attributes = {key: getattr(st, key) for key in ("st_gid", "st_mode", "st_nlink", "st_size", "st_uid",
                                                       "st_ino", "st_blocks", "st_blksize")}
        attributes.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._path(path))

    def readlink(self, path):
        return self._call(os.readlink, self._path(path))

    def mkdir(self, path, mode):
        self._call(os.mkdir, self._path(path), mode)

    def rmdir(self, path):
        self._call(os.rmdir, self._path(path))

    def unlink(self, path):
        self._call(os.unlink, self._path(path))

    def symlink(self, target, source):
        self._call(os.symlink, source, self._path(target))

    def rename(self, old, new):
        self._call(os.rename, self._path(old), self._path(new))

    def link(self, target, source):
        self._call(os.link, self._path(source), self._path(target))

    def chmod(self, path, mode):
        self._call(os.chmod, self._path(path), mode)

    def chown(self, path, uid, gid):
        self._call(os.chown, self._path(path), uid, gid)

    def utimens(self, path, times=None):
        if times is None:
            self._call(os.utime, self._path(path))
        else:
            self._call(os.utime, self._path(path), ns=times)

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

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        self._call(os.fdatasync if datasync else os.fsync, fh)

    def release(self, path, fh):
        self._call(os.close, fh)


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
