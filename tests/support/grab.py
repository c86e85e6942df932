"""Quick reads of the screen through Xlib, fast enough to see a window's first frames after
its map (`import` takes a tenth of a second or more for one picture)."""

import ctypes


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2
Z_PIXMAP = 2

# Windows come and go between a look at the tree and a look at one of them (a list closing, a
# tooltip): Xlib's default handler would end the whole test at such a BadWindow. Kept at module
# level so the callback outlives every connection.
_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _XErrorHandler(lambda display, event: 0)


class Grab:
    """One display connection for fast looks at windows and at the screen."""

    def __init__(self, display):
        lib = self.lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XGetImage.restype = ctypes.POINTER(_XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_WindowAttributes)]
        lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                              ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XSetErrorHandler.restype = ctypes.c_void_p
        lib.XSetErrorHandler.argtypes = [_XErrorHandler]
        lib.XSetErrorHandler(_ignore_errors)
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = lib.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.dpy = None

    def viewable(self, wid):
        a = _WindowAttributes()
        return bool(self.lib.XGetWindowAttributes(self.dpy, wid, ctypes.byref(a))) and a.map_state == IS_VIEWABLE

    def popups(self):
        """The shown override-redirect windows at the top of the tree (menus, drop-down lists,
        tooltips): [(window, (x, y, width, height))], bottom to top."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(n)):
            return []
        wids = [children[i] for i in range(n.value)]
        if children:
            self.lib.XFree(children)
        out = []
        for wid in wids:
            a = _WindowAttributes()
            if (self.lib.XGetWindowAttributes(self.dpy, wid, ctypes.byref(a)) and a.map_state == IS_VIEWABLE
                    and a.override_redirect and a.width > 1 and a.height > 1):
                out.append((wid, (a.x, a.y, a.width, a.height)))
        return out

    def bounds(self, wid):
        """(x, y, width, height) of the window's content on the screen."""
        a = _WindowAttributes()
        self.lib.XGetWindowAttributes(self.dpy, wid, ctypes.byref(a))
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.lib.XTranslateCoordinates(self.dpy, wid, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                       ctypes.byref(child))
        return x.value, y.value, a.width, a.height

    def mean(self, rect):
        """The mean (r, g, b) of the screen in rect (x, y, w, h), read every fourth pixel."""
        x, y, w, h = rect
        img = self.lib.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, Z_PIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise RuntimeError(f"{im.bits_per_pixel} bits per pixel")
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            total = [0, 0, 0]
            n = 0
            for row in range(0, im.height, 4):
                line = data[row * im.bytes_per_line:row * im.bytes_per_line + im.width * 4]
                for col in range(0, im.width, 4):
                    b, g, r = line[col * 4:col * 4 + 3]
                    total[0] += r
                    total[1] += g
                    total[2] += b
                    n += 1
            return tuple(v // max(n, 1) for v in total)
        finally:
            self.lib.XDestroyImage(img)

    def row(self, x, y, w):
        """The screen's pixels from (x, y) rightwards, w of them, as (r, g, b)."""
        img = self.lib.XGetImage(self.dpy, self.root, x, y, w, 1, 0xFFFFFFFF, Z_PIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise RuntimeError(f"{im.bits_per_pixel} bits per pixel")
            data = ctypes.string_at(im.data, im.width * 4)
            return [(data[i * 4 + 2], data[i * 4 + 1], data[i * 4]) for i in range(im.width)]
        finally:
            self.lib.XDestroyImage(img)
