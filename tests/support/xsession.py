"""A private desktop for tests: Xvfb (or, for monitors that change at run time, Xorg with the
dummy video driver), a session bus, a window manager (openbox, or xfwm4 or KWin), xcompmgr and
a sound server paced like a card (soundserver.py).

As a module:
    with XSession() as x:
        p = x.start_program(config_dir)   # the real program (env TK_BINARY)
        ...
As a command, it runs one command inside a fresh session and passes on its exit code:
    python3 xsession.py [--screen WxHxD] COMMAND [ARGS...]
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import logscan
from soundserver import SoundServer

SCREEN = "1280x800x24"
# The users' own locale: everything in the session runs under it.
LOCALE = "ru_RU.UTF-8"


def wait_until(predicate, timeout=30.0, interval=0.05, what="condition"):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


_locale_checked = False


def require_locale():
    """A session without the users' locale would test another program: it fails, never skips."""
    global _locale_checked
    if _locale_checked:
        return
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True, errors="replace").stdout.split()
    key = LOCALE.lower().replace("-", "")
    if key not in {n.lower().replace("-", "") for n in names}:
        raise RuntimeError(f"the {LOCALE} locale is missing: scripts/install-deps generates it")
    _locale_checked = True


class _X11:
    """Just enough Xlib through ctypes to see whether a window manager and a compositor run."""

    def __init__(self, display):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def has_owner(self, selection):
        atom = self.lib.XInternAtom(self.dpy, selection.encode(), 0)
        return self.lib.XGetSelectionOwner(self.dpy, atom) != 0

    def close_request(self, wid):
        """Asks the window manager to close the window, as its close button does."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = wid
        ev.message_type = self.lib.XInternAtom(self.dpy, b"_NET_CLOSE_WINDOW", 0)
        ev.format = 32
        ev.data[0] = 0   # CurrentTime
        ev.data[1] = 2   # from a pager: the window manager acts at once
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        self.lib.XSendEvent(self.dpy, self.lib.XDefaultRootWindow(self.dpy), 0, mask, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


class Program:
    """The real program, with its standard error collected line by line."""

    def __init__(self, args, env):
        self.lines = []
        self.config_dir = env.get("TIVRA_KELM_CONFIG_DIR")
        self._kept = False
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.started = time.monotonic()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for_line(self, pattern, timeout=30.0):
        """The first line matching the regular expression; waits for it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no log line matching {pattern!r}; log:\n" + "\n".join(self.lines)
                                         + self.stacks())
                self._cond.wait(min(left, 0.2))

    def stacks(self):
        """Where each thread of the still running program is, when a wait has given up: a hang
        shows which lock or call it is stuck in."""
        if self.proc.poll() is not None or not shutil.which("gdb"):
            return ""
        try:
            out = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-nx",
                                  "-ex", "thread apply all bt 12"],
                                 capture_output=True, text=True, errors="replace", timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"\n(no stacks: {e})"
        frames = [line for line in out.splitlines() if line.startswith(("Thread ", "#"))]
        return "\nthe program's threads:\n" + "\n".join(frames)[-20000:]

    def wait_exit(self, timeout=30.0):
        code = self.proc.wait(timeout)
        self._reader.join(5)
        self._keep_logs()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._reader.join(5)
        self._keep_logs()

    def _keep_logs(self):
        """Once ended, its logs go to the archive that the credentials scan reads."""
        if not self._kept:
            self._kept = True
            logscan.keep_program_logs(self.proc.pid, self.log(), self.config_dir)


# How each window manager is started; the own compositors of xfwm4 and KWin stay off (KWin's
# by KWIN_COMPOSE), xcompmgr composites.
WINDOW_MANAGERS = {
    "openbox": ["openbox", "--sm-disable"],
    "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"],
    "kwin": ["kwin_x11", "--replace"],
}


# Xorg's dummy driver: outputs DUMMY0, DUMMY1, ... that xrandr switches on, off and between
# sizes, as monitors plugged, unplugged and set up anew. No input devices of the machine's own.
DUMMY_CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 512000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 7680 2160
  EndSubSection
EndSection
"""


def _read_display(r, server, name):
    """The display number a server started with -displayfd writes to the pipe."""
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or server.poll() is not None:
            raise RuntimeError(f"{name} did not start")
        ready, _, _ = select.select([r], [], [], left)
        if ready:
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError(f"{name} did not report its display")
            number += chunk
    os.close(r)
    return ":" + number.decode().strip()


class XSession:
    def __init__(self, screen=SCREEN, window_manager="openbox", compositor=True, outputs=None):
        """window_manager: a name of WINDOW_MANAGERS, True for openbox, or False for none.
        outputs: the sizes (width, height) of monitors side by side, left to right, from the
        top edge, on Xorg's dummy driver (see set_output and output_off); None: one Xvfb
        screen of `screen`."""
        if window_manager is True:
            window_manager = "openbox"
        self.screen = screen
        self.outputs = list(outputs) if outputs else None
        self.window_manager = window_manager
        self.compositor = compositor
        self._procs = []
        self._programs = []
        self.display = None
        self.bus = None
        self.runtime_dir = None
        self.sound = None

    # ---- life cycle ----
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _spawn(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=kw.pop("env", self.env()), **kw)
        self._procs.append(p)
        return p

    def _start(self):
        require_locale()
        self.runtime_dir = tempfile.mkdtemp(prefix="tk-xsession-")
        os.chmod(self.runtime_dir, 0o700)
        self.sound = SoundServer(os.path.join(self.runtime_dir, "pulse")).start()
        # The server picks a free display number itself and writes it to the pipe.
        r, w = os.pipe()
        if self.outputs:
            name = "Xorg"
            conf = os.path.join(self.runtime_dir, "xorg.conf")
            with open(conf, "w") as f:
                f.write(DUMMY_CONFIG)
            args = ["Xorg", "-displayfd", str(w), "-config", conf, "-configdir", self.runtime_dir,
                    "-logfile", os.path.join(self.runtime_dir, "xorg.log"), "-nolisten", "tcp",
                    "-noreset", "-novtswitch", "-sharevts"]
        else:
            name = "Xvfb"
            args = ["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"]
        server = subprocess.Popen(args, pass_fds=(w,), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(server)
        os.close(w)
        self.display = _read_display(r, server, name)
        if self.outputs:
            x = 0
            for i, (width, height) in enumerate(self.outputs):
                self._output_mode(i, width, height, "--pos", f"{x}x0")
                x += width
            wait_until(lambda: len(self.monitors()) == len(self.outputs), what="the monitors")

        # A session bus of our own, so the single-instance service works and stays private.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self._desktop_env(self._base_env()))
        self._procs.append(bus)
        self.bus = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        if not self.bus:
            raise RuntimeError("dbus-daemon did not report its address")

        x = _X11(self.display)
        try:
            if self.window_manager:
                self._spawn(WINDOW_MANAGERS[self.window_manager], env=self._desktop_env(self.env()))
                wait_until(lambda: x.has_owner("WM_S0"), what=self.window_manager)
            if self.compositor:
                self._spawn(["xcompmgr"])
                wait_until(lambda: x.has_owner("_NET_WM_CM_S0"), what="xcompmgr")
        finally:
            x.close()

    # ---- monitors (outputs only) ----
    def _xrandr(self, *args):
        out = subprocess.run(["xrandr", *args], env=self._base_env(), capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"xrandr {' '.join(args)}: {out.stderr}")
        return out.stdout

    def _output_mode(self, index, width, height, *extra):
        mode = f"{width}x{height}"
        output = f"DUMMY{index}"
        listing = self._xrandr()
        if not re.search(rf"^\s+{mode}\s", listing, re.M):
            # A plain 60 Hz timing: the dummy driver shows any mode the monitor range allows.
            htotal, vtotal = width + 160, height + 30
            clock = htotal * vtotal * 60 / 1e6
            self._xrandr("--newmode", mode, f"{clock:.2f}", str(width), str(width + 48), str(width + 80),
                         str(htotal), str(height), str(height + 3), str(height + 8), str(vtotal),
                         "+hsync", "-vsync")
        block = re.search(rf"^{output} .*?(?=^\S|\Z)", listing, re.M | re.S)
        if not block or not re.search(rf"^\s+{mode}\s", block.group(0), re.M):
            self._xrandr("--addmode", output, mode)
        self._xrandr("--output", output, "--mode", mode, *extra)

    def set_output(self, index, width, height, at=None):
        """Sets output `index` (DUMMY0 is the leftmost at start) to a new size: where it is, or
        at (x, y), which an output switched off needs (it would come back at 0, 0)."""
        extra = ("--pos", f"{at[0]}x{at[1]}") if at else ()
        self._output_mode(index, width, height, *extra)

    def output_off(self, index):
        """Switches output `index` off, as unplugging its monitor does."""
        self._xrandr("--output", f"DUMMY{index}", "--off")

    def monitors(self):
        """(x, y, width, height) of each monitor the X server reports, as xrandr lists them."""
        out = self._xrandr("--listmonitors")
        found = re.findall(r"^\s*\d+: \S+ (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)", out, re.M)
        return [(int(x), int(y), int(w), int(h)) for w, h, x, y in found]

    def kill_display(self):
        """Ends the X server, as the end of a session does; the clients lose their connection."""
        xvfb = self._procs[0]
        xvfb.terminate()
        xvfb.wait(30)

    def close(self):
        for prog in self._programs:
            prog.stop()
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        self._procs.clear()
        if self.sound:
            self.sound.stop()
            self.sound = None
        if self.runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
            self.runtime_dir = None

    # ---- environment ----
    def _base_env(self):
        env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "GDK_BACKEND"):
            env.pop(k, None)
        env["DISPLAY"] = self.display or ""
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["LANG"] = env["LC_ALL"] = LOCALE
        env["NO_AT_BRIDGE"] = "1"
        if self.sound:
            env.update(self.sound.env())
        return env

    def _desktop_env(self, env):
        """For the desktop's own processes: the window managers and xfwm4's settings daemon,
        which the bus starts, keep their files inside the session."""
        env["XDG_CONFIG_HOME"] = os.path.join(self.runtime_dir, "config")
        env["KWIN_COMPOSE"] = "N"
        return env

    def env(self, **extra):
        env = self._base_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update(extra)
        return env

    def start_program(self, config_dir, binary=None, args=(), **env):
        binary = binary or os.environ["TK_BINARY"]
        prog = Program([binary, *args], self.env(TIVRA_KELM_CONFIG_DIR=str(config_dir), **env))
        self._programs.append(prog)
        return prog

    # ---- looking at windows ----
    def run(self, *args):
        return subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=60)

    def windows_named(self, title):
        """Ids of the top-level client windows whose title is exactly title."""
        out = self.run("xdotool", "search", "--name", "^" + re.escape(title) + "$").stdout
        ids = []
        for wid in out.split():
            # xdotool also matches inside WM_NAME of frames; keep the ones with our class.
            name = self.run("xprop", "-id", wid, "_NET_WM_NAME").stdout
            if f'= "{title}"' in name:
                ids.append(int(wid))
        return ids

    def map_state(self, wid):
        """"IsViewable", "IsUnMapped" or "IsUnviewable"."""
        out = self.run("xwininfo", "-id", str(wid)).stdout
        m = re.search(r"Map State: (\w+)", out)
        return m.group(1) if m else None

    def geometry(self, wid):
        """(x, y, width, height) of the window's content on the screen."""
        out = self.run("xwininfo", "-id", str(wid)).stdout
        nums = {k: int(re.search(rf"{k}:\s+(-?\d+)", out).group(1))
                for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (nums["Absolute upper-left X"], nums["Absolute upper-left Y"], nums["Width"], nums["Height"])

    def stacking(self):
        """Client windows bottom to top, as the window manager stacks them."""
        out = self.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

    def request_close(self, wid):
        """The window manager's close of the window (the close button, Alt+F4)."""
        x = _X11(self.display)
        try:
            x.close_request(wid)
        finally:
            x.close()

    def frame_geometry(self, wid):
        """(x, y, width, height) of the window with the window manager's frame around it."""
        x, y, w, h = self.geometry(wid)
        out = self.run("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS").stdout
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
        left, right, top, bottom = (int(v) for v in m.groups()) if m else (0, 0, 0, 0)
        return (x - left, y - top, w + left + right, h + top + bottom)

    def screenshot(self, path):
        self.run("import", "-window", "root", str(path))
        return path


def main(argv):
    screen = SCREEN
    if argv[:1] == ["--screen"] and len(argv) > 1:
        screen, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    with XSession(screen=screen) as x:
        p = subprocess.Popen(argv, env=x.env())
        try:
            return p.wait()
        except KeyboardInterrupt:
            p.send_signal(signal.SIGINT)
            return p.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
