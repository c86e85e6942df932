"""Every window the X server creates, maps, moves or reparents at the top of the screen, as it
happens: a look at a window's place once it is shown cannot tell a window mapped in the
right place from one mapped elsewhere and moved there a moment later.

    with RootWatch(display) as watch:
        ... show the window ...
        watch.placements(client)   # [("map", x, y), ("move", x, y), ...] of its frame
"""

import ctypes
import select
import struct
import threading
import time

CREATE, DESTROY, UNMAP, MAP, REPARENT, CONFIGURE = 16, 17, 18, 19, 21, 22
SUBSTRUCTURE_NOTIFY = 1 << 19


class RootWatch:
    def __init__(self, display):
        self.lib = lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XCheckTypedWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_void_p]
        lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = lib.XDefaultRootWindow(self.dpy)
        self.events = []  # (kind, window, x, y, parent), in the server's order
        self._lock = threading.Lock()
        self._stop = False
        self._thread = None
        # The tree is read on a connection of its own: this one belongs to the reading thread.
        self._query = lib.XOpenDisplay(display.encode())

    def __enter__(self):
        self.lib.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY)
        self.lib.XSync(self.dpy, 0)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop = True
        if self._thread:
            self._thread.join(5)
            self._thread = None
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.lib.XCloseDisplay(self._query)
            self.dpy = None

    def _read(self):
        fd = self.lib.XConnectionNumber(self.dpy)
        event = ctypes.create_string_buffer(192)
        while not self._stop:
            if not self.lib.XPending(self.dpy):
                select.select([fd], [], [], 0.05)
                continue
            self.lib.XNextEvent(self.dpy, event)
            raw = event.raw
            kind = struct.unpack_from("i", raw, 0)[0]
            window = struct.unpack_from("L", raw, 40)[0]
            if kind in (CREATE, CONFIGURE):
                x, y = struct.unpack_from("ii", raw, 48)
                seen = (kind, window, x, y, None)
            elif kind == REPARENT:
                parent = struct.unpack_from("L", raw, 48)[0]
                x, y = struct.unpack_from("ii", raw, 56)
                seen = (kind, window, x, y, parent)
            elif kind in (MAP, UNMAP, DESTROY):
                seen = (kind, window, None, None, None)
            else:
                continue
            with self._lock:
                self.events.append(seen)

    def top(self, wid):
        """The window's ancestor just below the root: its frame under a window manager."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.c_void_p(), ctypes.c_uint()
        while True:
            if not self.lib.XQueryTree(self._query, wid, ctypes.byref(root), ctypes.byref(parent),
                                       ctypes.byref(children), ctypes.byref(n)):
                return None
            if children:
                self.lib.XFree(children)
            if parent.value in (0, root.value):
                return wid
            wid = parent.value

    def settle(self):
        """Until the events of everything the server did before this call have been read."""
        marker = len(self.events)
        self.lib.XSync(self._query, 0)
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline and len(self.events) == marker:
            time.sleep(0.02)

    def wm_sync(self, timeout=30):
        """Until the window manager has handled everything sent to it before this call: it
        answers a request for a window's frame extents in order with the rest."""
        lib = self.lib
        q = self._query
        probe = lib.XCreateSimpleWindow(q, self.root, 0, 0, 1, 1, 0, 0, 0)
        lib.XSelectInput(q, probe, 1 << 22)  # PropertyChange
        event = ctypes.create_string_buffer(192)
        struct.pack_into("iLiPLLi", event, 0, 33, 0, 0, 0, probe,
                         lib.XInternAtom(q, b"_NET_REQUEST_FRAME_EXTENTS", 0), 32)
        lib.XSendEvent(q, self.root, 0, (1 << 19) | (1 << 20), event)
        lib.XFlush(q)
        deadline = time.monotonic() + timeout
        try:
            while not lib.XCheckTypedWindowEvent(q, probe, 28, event):  # PropertyNotify
                if time.monotonic() > deadline:
                    raise TimeoutError("the window manager did not answer")
                select.select([lib.XConnectionNumber(q)], [], [], 0.05)
        finally:
            lib.XDestroyWindow(q, probe)
            lib.XFlush(q)

    def placements(self, client):
        """Where the window that now holds the client (its frame) was each time it was mapped or
        moved, from its last map on: [("map", x, y), ("move", x, y), ...]. The place at the map is
        the last one it had been given before it."""
        top = self.top(client)
        with self._lock:
            events = list(self.events)
        at = None
        out = []
        for kind, window, x, y, _ in events:
            if window != top:
                continue
            if kind in (CREATE, CONFIGURE, REPARENT):
                if at != (x, y) and out:
                    out.append(("move", x, y))
                at = (x, y)
            elif kind == MAP:
                out = [("map", *at)] if at else [("map", None, None)]
            elif kind in (UNMAP, DESTROY):
                out = []
        return out
