"""One user's desk for the end-to-end tests: a private X session with openbox (or xfwm4, KWin)
and xcompmgr, a tray host, the stand-in server with its live ffmpeg streams, and the real program
with its log file on. The tests act as the user does, with the pointer and the keyboard
(xdotool); the pages' inspector only tells where an element is on the screen and what it shows.

    desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}])
    desk.start()                                  # no server yet: the settings window
    desk.type("settings", "input[type=password]", "secret")
    desk.click("settings", "button", "Подключиться")
"""

import colorsys
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import logscan
from pages import Pages, free_port, inspector_env
from standin import Standin
from trayhost import TrayHost
from xsession import XSession, wait_until

WIDGET = "Тивра Келм"
SETTINGS = "Тивра Келм — настройки"
STATE = "Тивра Келм — состояние камеры"
VIDEO = "Тивра Келм — видео"
TITLES = {"widget": WIDGET, "settings": SETTINGS, "state": STATE}

SCREEN = "1280x800x24"
BOUNDS = {"x": 300, "y": 200, "width": 480, "height": 270}

# A WebKit without an H.265 decoder, as on systems whose GStreamer has none.
# Where a picture's colours are read: the six bars of the stand-in's test picture at five heights,
# so its moving stripe and checkers and a status text over the middle take only a few points.
SAMPLE_ROWS = (0.2, 0.35, 0.5, 0.65, 0.8)


def _hues(rows, w, h):
    """The hue of each sample point, None where it is grey or dark."""
    out = []
    for f in SAMPLE_ROWS:
        for i in range(6):
            r, g, b = rows[int(h * f)][int((i + 0.5) * w / 6)]
            hue, sat, val = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
            out.append(hue * 360 if sat > 0.25 and val > 0.25 else None)
    return out


def _hue_apart(a, b):
    return min(abs(a - b), 360 - abs(a - b))


NO_HEVC_IN_WEBKIT = {"GST_PLUGIN_FEATURE_RANK": "avdec_h265:NONE,libde265dec:NONE,vah265dec:NONE,nvh265dec:NONE"}


def artifacts():
    d = os.environ.get("TK_ARTIFACTS")
    if d:
        Path(d).mkdir(parents=True, exist_ok=True)
    return d


# Finds the element and answers its box in CSS pixels, whether it is shown, its text and its
# value. The element: the first match of a CSS selector, optionally the one whose trimmed text,
# title or value is `want`; or, for "field:Caption", the input or choice of that label.
_FIND = """(() => {
  const want = %s, selector = %s;
  let el;
  if (selector.startsWith("field:")) {
    const label = [...document.querySelectorAll("label")].find(l => l.textContent.trim() === selector.slice(6));
    el = label && (label.htmlFor ? document.getElementById(label.htmlFor) : label.querySelector("input, select"));
  } else {
    const all = [...document.querySelectorAll(selector)];
    el = want === null ? all[0]
      : all.find(e => e.textContent.trim() === want || e.title === want || e.value === want);
  }
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const s = getComputedStyle(el);
  return {box: [r.left, r.top, r.width, r.height], text: el.textContent.trim(), value: el.value ?? null,
          checked: el.checked ?? null, disabled: el.disabled ?? null,
          shown: r.width > 0 && r.height > 0 && s.visibility !== "hidden" && Number(s.opacity) > 0.05,
          ratio: window.devicePixelRatio};
})()"""


class Desk:
    def __init__(self, test, cameras=None, screen=SCREEN, tray=True, password="Kq7-pW2s", window_manager="openbox",
                 **standin):
        self.test = test
        self.dir = Path(tempfile.mkdtemp(prefix="tk-desk-"))
        test.addCleanup(shutil.rmtree, self.dir, True)  # runs last: after the program has ended
        self.standin = Standin(cameras=cameras or [{"id": 1}], password=password, **standin)
        self.standin.start()
        test.addCleanup(self.standin.stop)
        self.x = XSession(screen=screen, window_manager=window_manager)
        self.x.__enter__()
        test.addCleanup(self.x.close)
        self.tray = None
        if tray:
            self.tray = TrayHost(self.x)
            test.addCleanup(self.tray.close)
        self.file = self.dir / "tivra-kelm.json"
        self.prog = None
        self.pages = None
        self.ids = {}
        test.addCleanup(self._check_logs)

    # ---- the program ----

    def settings_for(self, **fields):
        """Settings of a configured user of the stand-in (log file on)."""
        s = {"server": self.standin.server(), "camera": 1, "connected": True, "window": BOUNDS, "logging": True}
        s.update(fields)
        return s

    def start(self, settings=None, native=True, raw=None, **env):
        """The program with these settings (only the log switch when none: nothing configured),
        or with the settings file holding the bytes `raw`."""
        if raw is not None:
            self.file.write_bytes(raw)
        else:
            self.file.write_text(json.dumps(settings if settings is not None else {"logging": True},
                                            ensure_ascii=False))
        if not native:
            env["TIVRA_KELM_NATIVE_VIDEO"] = "0"
        port = free_port()
        self.prog = self.x.start_program(self.dir, **inspector_env(port), **env)
        self.pages = Pages(port)
        self.test.addCleanup(self.pages.close)
        for page, title in TITLES.items():
            self.ids[page] = wait_until(lambda t=title: self._one(t), 60, what=title)
        if self.tray:
            self.tray.expect("registered ")
        return self.prog

    def _one(self, title):
        found = self.x.windows_named(title)
        return found[0] if len(found) == 1 else None

    def video_window(self):
        return self._one(VIDEO)

    def log(self):
        return self.prog.log()

    def log_file(self):
        path = self.dir / "tivra-kelm.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def count(self, pattern):
        return sum(1 for line in self.log().splitlines() if re.search(pattern, line))

    def wait_log(self, pattern, timeout=60):
        return self.prog.wait_for_line(pattern, timeout)

    def saved(self):
        return json.loads(self.file.read_text(encoding="utf-8"))

    def wait_saved(self, predicate, what, timeout=30):
        def check():
            try:
                return predicate(self.saved())
            except (OSError, ValueError, KeyError, TypeError):
                return False  # not written yet, or being replaced
        try:
            wait_until(check, timeout, what=what)
        except TimeoutError:
            self.test.fail(f"the settings file never showed {what}: {self.file.read_text()}")

    def _check_logs(self):
        """No log of this run gives the account away (the suite-wide scan reads them again)."""
        if self.prog is None:
            return
        self.prog.stop()
        known = logscan.credentials(self.standin.login, self.standin.password)
        found = logscan.leaks(self.log() + "\n" + self.log_file(), known)
        self.test.assertEqual(found, [], "credentials in the program's logs")

    # ---- windows ----

    def state(self, page):
        return self.x.map_state(self.ids[page])

    def wait_state(self, page, state="IsViewable", timeout=30):
        try:
            wait_until(lambda: self.state(page) == state, timeout, what=f"{TITLES[page]}: {state}")
        except TimeoutError:
            self.screenshot(f"not-{state}")
            self.test.fail(f"{TITLES[page]} is {self.state(page)}, not {state}\n{self.log()[-3000:]}")

    def geometry(self, page):
        return self.x.geometry(self.ids[page])

    def active_window(self):
        out = self.x.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else 0

    # ---- the pages, as the user sees them ----

    def find(self, page, selector, text=None):
        return self.pages.evaluate(page, _FIND % (json.dumps(text), json.dumps(selector)))

    def wait_find(self, page, selector, text=None, shown=True, timeout=30):
        what = f"{selector} {text or ''} in {page}"
        return wait_until(lambda: (lambda e: e if e and (e["shown"] or not shown) else None)(
            self.find(page, selector, text)), timeout, what=what)

    def text(self, page, selector):
        found = self.find(page, selector)
        return found["text"] if found else None

    def wait_text(self, page, selector, pattern, timeout=30):
        try:
            return wait_until(lambda: re.search(pattern, self.text(page, selector) or "") and self.text(page, selector),
                              timeout, what=f"{selector} ~ {pattern!r} in {page}")
        except TimeoutError:
            self.screenshot("text")
            self.test.fail(f"{selector} in {page} shows {self.text(page, selector)!r}, not {pattern!r}\n"
                           f"{self.log()[-3000:]}")

    def point(self, page, selector, text=None):
        """The screen point at the middle of the element."""
        el = self.wait_find(page, selector, text, shown=False)
        wx, wy, _, _ = self.geometry(page)
        x, y, w, h = el["box"]
        r = el["ratio"] or 1
        return int(wx + (x + w / 2) * r), int(wy + (y + h / 2) * r)

    # ---- input ----

    def move(self, x, y):
        self.x.run("xdotool", "mousemove", str(x), str(y))

    def hover(self, page, dx=0, dy=0):
        """The pointer into the middle of the window, then one pixel on, as a hand would."""
        x, y, w, h = self.geometry(page)
        self.move(x + w // 2 + dx, y + h // 2 + dy)
        self.move(x + w // 2 + dx + 1, y + h // 2 + dy)

    def click(self, page, selector, text=None, double=False):
        x, y = self.point(page, selector, text)
        self.move(x - 1, y)
        self.move(x, y)
        if double:
            self.x.run("xdotool", "click", "--repeat", "2", "--delay", "120", "1")
        else:
            self.x.run("xdotool", "click", "1")

    def type(self, page, selector, text):
        """Clicks into the field, selects what it holds and types the text over it; typed
        again, as a user would, when a loaded machine lost a key on the way."""
        for _ in range(3):
            self.click(page, selector)
            self.x.run("xdotool", "key", "--clearmodifiers", "ctrl+a")
            self.x.run("xdotool", "type", "--delay", "15", "--clearmodifiers", text)
            try:
                wait_until(lambda: (self.find(page, selector) or {}).get("value") == text, 10)
                return
            except TimeoutError:
                pass
        self.test.fail(f"{text!r} not typed into {selector}: {(self.find(page, selector) or {}).get('value')!r}")

    # ---- the screen ----

    def screenshot(self, name):
        d = artifacts()
        if d:
            self.x.screenshot(Path(d) / f"{self.test.id().rsplit('.', 1)[-1]}-{name}.png")

    def pixels(self, rect):
        """The screen's pixels in rect (x, y, w, h) as rows of (r, g, b)."""
        shot = self.dir / "screen.png"
        self.x.screenshot(shot)
        x, y, w, h = rect
        raw = subprocess.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "rgb:-"],
                             capture_output=True, check=True).stdout
        return [[tuple(raw[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]

    def picture(self, page="widget"):
        """What the window shows: the number of the stand-in's colour bars seen across its middle
        row, and whether its corners show the desktop behind them (cut round)."""
        x, y, w, h = self.geometry(page)
        rows = self.pixels((x - 20, y - 20, w + 40, h + 40))
        desktop = rows[0][0]
        inner = [row[20:20 + w] for row in rows[20:20 + h]]
        middle = inner[h // 2]
        coarse = lambda p: tuple(v // 32 for v in p)  # noqa: E731
        bars = {coarse(middle[int((i + 0.5) * w / 6)]) for i in range(6)} - {coarse(desktop)}
        rounded = inner[0][0] == desktop and inner[h - 1][w - 1] == desktop
        return len(bars), rounded

    def unmute(self):
        """Switches the widget's sound on from its toolbar, then moves the pointer off the
        picture so the toolbar hides again."""
        self.hover("widget")
        self.click("widget", ".widget__toolbar button", "Включить звук")
        self.wait_find("widget", ".widget__toolbar button", "Выключить звук")
        self.move(5, 5)

    def wait_picture(self, page="widget", rounded=True, timeout=60):
        """Until the window shows the stand-in's test picture, inside its rounded frame unless
        `rounded` is false (a maximized widget's corners are the picture's letterbox)."""
        try:
            wait_until(lambda: (lambda bars, cut: bars >= 5 and (cut or not rounded))(*self.picture(page)),
                       timeout, interval=0.5, what="the camera's picture")
        except TimeoutError:
            self.screenshot("no-picture")
            self.test.fail(f"no camera picture in {TITLES[page]}: {self.picture(page)}\n{self.log()[-3000:]}")

    def camera_colours(self, camera):
        """The hue of each of the stand-in's bars in the camera's picture (each camera has its own
        hue), read from its snapshot at the widget's size."""
        status, _, jpeg = self.standin.fetch("GET", f"/cameras/{camera}/image?stream=sub", basic=True)
        self.test.assertEqual(status, 200)
        _, _, w, h = self.geometry("widget")
        raw = subprocess.run(["convert", "jpeg:-", "-resize", f"{w}x{h}!", "rgb:-"], input=jpeg,
                             capture_output=True, check=True).stdout
        rows = [[tuple(raw[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]
        hues = _hues(rows, w, h)
        bars = []
        for i in range(6):
            column = sorted(v for v in hues[i::6] if v is not None)
            bars.append(column[len(column) // 2] if column else None)
        return bars

    def shown_camera(self, colours, page="widget"):
        """Which camera's picture the window shows: the one whose bar hues most sample points
        match, if more than half do; None for anything else (no picture, a blank poster)."""
        x, y, w, h = self.geometry(page)
        hues = _hues(self.pixels((x, y, w, h)), w, h)
        votes = {camera: sum(1 for n, v in enumerate(hues) if v is not None and bars[n % 6] is not None
                         and _hue_apart(v, bars[n % 6]) < 20)
                 for camera, bars in colours.items()}
        camera, most = max(votes.items(), key=lambda kv: kv[1])
        return camera if most > len(hues) // 2 else None
