"""Counts the times a file is written in place or replaced, or read, through inotify (Linux)."""

import ctypes
import os
import struct

IN_ACCESS = 0x01
IN_CLOSE_WRITE = 0x08
IN_MOVED_TO = 0x80
IN_NONBLOCK = 0o4000

_libc = ctypes.CDLL(None, use_errno=True)


class _Watch:
    """Counts the events of `mask` on the file `path` since the watch began; the file need not
    exist yet (its directory is watched)."""

    mask = 0

    def __init__(self, path):
        self.name = os.path.basename(str(path)).encode()
        self.fd = _libc.inotify_init1(IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.path.dirname(str(path)).encode(), self.mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.count = 0

    def events(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.count
            at = 0
            while at < len(data):
                _wd, _mask, _cookie, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0")
                if name == self.name:
                    self.count += 1
                at += 16 + size

    def close(self):
        os.close(self.fd)


class FileWrites(_Watch):
    """writes(): complete writes of the file (closed after writing, or renamed into place)."""

    mask = IN_CLOSE_WRITE | IN_MOVED_TO

    def writes(self):
        return self.events()


class FileReads(_Watch):
    """reads(): reads of the file's content (each read call of a reader counts)."""

    mask = IN_ACCESS

    def reads(self):
        return self.events()
