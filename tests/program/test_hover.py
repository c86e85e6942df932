"""Hover over the widget in the real program, with the pointer moved by xdotool: the video
window's opacity follows the stored opacity, and is full while the widget is hovered."""

import json
import os
import re
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from trayhost import TrayHost  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
VIDEO = "Тивра Келм — видео"
CONFIG = {
    "server": {"host": "cam.example", "login": "admin", "password": "secret"},
    "opacity": 40,
    "window": {"x": 300, "y": 200, "width": 480, "height": 270},
}


class Hover(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.x.__enter__()
        self.addCleanup(self.x.close)
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        (self.dir / "tivra-kelm.json").write_text(json.dumps(CONFIG))

    def move(self, x, y):
        self.x.run("xdotool", "mousemove", str(x), str(y))

    def opacity(self, wid):
        """The video window's opacity as the compositor reads it (absent: opaque)."""
        out = self.x.run("xprop", "-id", str(wid), "_NET_WM_WINDOW_OPACITY").stdout
        m = re.search(r"= (\d+)", out)
        return int(m.group(1)) / 0xFFFFFFFF if m else 1.0

    def wait_opacity(self, wid, alpha, what, timeout=30):
        wait_until(lambda: abs(self.opacity(wid) - alpha) < 0.5 / 255, timeout, interval=0.02, what=what)

    def test_video_window_opacity_follows_hover(self):
        host = TrayHost(self.x)
        self.addCleanup(host.close)
        prog = self.x.start_program(self.dir)
        host.expect("registered ")
        wait_until(lambda: len(self.x.windows_named(WIDGET)) == 1
                   and self.x.map_state(self.x.windows_named(WIDGET)[0]) == "IsViewable", 60, what="the widget")
        # The native video start makes its window before the widget is shown.
        try:
            wait_until(lambda: self.x.windows_named(VIDEO), 30, what="the video window")
        except TimeoutError:
            self.fail("no native video window; log:\n" + prog.log())
        video = self.x.windows_named(VIDEO)[0]
        widget = self.x.windows_named(WIDGET)[0]
        wx, wy, ww, wh = self.x.geometry(widget)
        inside = (wx + ww // 2, wy + wh // 2)
        outside = (wx + ww + 40, wy + wh + 40)

        self.wait_opacity(video, 0.4, "the stored opacity")
        # The page reports its own hover state once at its start, and a pointer resting on the
        # widget is not taken for a hover until it moves: the hand moves on until it shows.
        step = iter(range(1 << 30))

        def hovered():
            self.move(inside[0] + next(step) % 2, inside[1])
            return abs(self.opacity(video) - 1.0) < 0.5 / 255

        wait_until(hovered, 30, interval=0.2, what="full opacity while hovered")

        self.move(*outside)
        left = time.monotonic()
        self.wait_opacity(video, 0.4, "the stored opacity once the pointer left")
        self.assertLess(time.monotonic() - left, 2.0, "about one poll period")

        # The page's own report of the pointer leaving may land after the pointer is back, and
        # a resting pointer is not taken for a hover: the hand moves on, as a hand does.
        wait_until(hovered, 30, interval=0.2, what="hovered again")
        # The settings window, always on top too, opens over the widget's middle: the widget is
        # no longer the window under the pointer.
        self.assertEqual(host.click("Настройки…"), ["ok"])
        self.wait_opacity(video, 0.4, "the stored opacity under the settings window")

if __name__ == "__main__":
    unittest.main()
