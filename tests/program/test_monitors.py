"""The widget when monitors go away or change their size, on an X server whose outputs xrandr
switches off and resizes at run time: a maximized widget follows its monitor or comes back
restored, the video window stays under it, and a widget never stays as a sliver on screen."""

import json
import re
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from pages import Pages, free_port, inspector_env  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
VIDEO = "Тивра Келм — видео"

FULL_HD = (1920, 1080)
QHD = (2560, 1440)
# On the second monitor, which starts right of the first one.
ON_SECOND = {"x": 2200, "y": 300, "width": 480, "height": 270}
# Nothing listens on the discard port: the widget shows its connection status and stays still.
SERVER = {"host": "127.0.0.1", "port": 9, "login": "admin", "password": "secret"}


class Monitors(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.file = self.dir / "tivra-kelm.json"

    def start(self, window_manager, outputs, window):
        self.x = XSession(outputs=outputs, window_manager=window_manager)
        self.x.__enter__()
        self.addCleanup(self.x.close)
        self.file.write_text(json.dumps({"server": SERVER, "window": window}))
        port = free_port()
        self.prog = self.x.start_program(self.dir, **inspector_env(port))
        self.pages = Pages(port)
        self.addCleanup(self.pages.close)
        self.ids = {t: wait_until(lambda t=t: self.one(t), 60, what=t) for t in (WIDGET, VIDEO)}
        for t in (WIDGET, VIDEO):
            wait_until(lambda t=t: self.x.map_state(self.ids[t]) == "IsViewable", 30, what=f"{t} shown")

    def one(self, title):
        found = self.x.windows_named(title)
        return found[0] if len(found) == 1 else None

    def wait_at(self, bounds):
        """The widget and the video window under it both at bounds (x, y, width, height)."""
        for t in (WIDGET, VIDEO):
            try:
                wait_until(lambda t=t: self.x.geometry(self.ids[t]) == bounds, 30, what=f"{t} at {bounds}")
            except TimeoutError:
                self.fail(f"{t} is at {self.x.geometry(self.ids[t])}, not {bounds}; log:\n{self.prog.log()}")

    def maximized_events(self):
        return [e for e in self.pages.events("widget") if e[0] == "widget-maximized"]

    def saved_window(self):
        return json.loads(self.file.read_text())["window"]

    def hide_and_read_saved(self):
        self.assertEqual(self.pages.invoke("widget", "hide_to_tray"), {"ok": None})
        return self.saved_window()

    # ---- a maximized widget ----

    def check_removed_while_maximized(self, window_manager):
        self.start(window_manager, [FULL_HD, QHD], ON_SECOND)
        self.wait_at((2200, 300, 480, 270))
        self.pages.record_events("widget")
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": True})
        self.wait_at((1920, 0, 2560, 1440))

        self.x.output_off(1)
        # Its monitor is gone: restored, and the bounds from before it were maximized, on no
        # monitor now, move fully onto the one left, at their size.
        self.wait_at((1440, 300, 480, 270))
        self.prog.wait_for_line(r"^\[info\] монитора развёрнутого виджета больше нет, возвращаю виджет$")
        wait_until(lambda: self.maximized_events() == [("widget-maximized", False)], 30,
                   what="the page told the widget is normal again")
        # Page and program agree: the next toggle maximizes, over the monitor that is left.
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": True})
        self.wait_at((0, 0, 1920, 1080))
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": False})
        self.wait_at((1440, 300, 480, 270))
        self.assertEqual(self.hide_and_read_saved(), {"x": 1440, "y": 300, "width": 480, "height": 270})

    def test_a_widget_maximized_on_a_removed_monitor_comes_back_restored_on_the_other_openbox(self):
        self.check_removed_while_maximized("openbox")

    def test_a_widget_maximized_on_a_removed_monitor_comes_back_restored_on_the_other_xfwm4(self):
        self.check_removed_while_maximized("xfwm4")

    def check_resized_while_maximized(self, window_manager):
        self.start(window_manager, [FULL_HD, QHD], ON_SECOND)
        self.wait_at((2200, 300, 480, 270))
        self.pages.record_events("widget")
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": True})
        self.wait_at((1920, 0, 2560, 1440))

        self.x.set_output(1, *FULL_HD)
        self.wait_at((1920, 0, 1920, 1080))
        self.prog.wait_for_line(r"^\[info\] мониторы изменились: разворот на монитор «[^»]+» 1920×1080 у 1920,0$")
        # A monitor plugged in beside them leaves the widget maximized where it is.
        self.x.set_output(2, 1280, 800, at=(3840, 0))
        wait_until(lambda: len(self.x.monitors()) == 3, what="a third monitor")
        self.prog.wait_for_line(r"^\[info\] мониторы изменились, их теперь 3$")
        self.wait_at((1920, 0, 1920, 1080))
        self.assertEqual(self.maximized_events(), [])
        # Restored exactly: the bounds from before are still on the monitor.
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": False})
        self.wait_at((2200, 300, 480, 270))

    def test_a_maximized_widget_follows_its_monitor_to_a_new_size_openbox(self):
        self.check_resized_while_maximized("openbox")

    def test_a_maximized_widget_follows_its_monitor_to_a_new_size_xfwm4(self):
        self.check_resized_while_maximized("xfwm4")

    # ---- a normal widget ----

    def check_normal_widget(self, window_manager):
        # Stored on a monitor that is gone by the next start: it starts fully on the one left.
        self.start(window_manager, [FULL_HD], ON_SECOND)
        self.wait_at((1440, 300, 480, 270))
        self.prog.wait_for_line(r"^\[info\] виджет почти вне мониторов, переношу на монитор «[^»]+» 1920×1080 у 0,0$")
        self.assertEqual(self.hide_and_read_saved(), {"x": 1440, "y": 300, "width": 480, "height": 270})
        # The second monitor plugged in again and the widget moved onto it, then that monitor is
        # unplugged under the widget.
        self.x.set_output(1, *QHD, at=(1920, 0))
        wait_until(lambda: len(self.x.monitors()) == 2, what="two monitors")
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        self.wait_at((1440, 300, 480, 270))
        self.x.run("xdotool", "windowmove", str(self.ids[WIDGET]), "2200", "300")
        self.wait_at((2200, 300, 480, 270))
        self.x.output_off(1)
        self.wait_at((1440, 300, 480, 270))
        # Moved mostly off the screen (window managers let a program do that), hidden, and
        # brought back by a second launch, which shows it as «Показать виджет» does.
        self.x.run("xdotool", "windowmove", str(self.ids[WIDGET]), "1800", "900")
        self.wait_at((1800, 900, 480, 270))
        self.assertEqual(self.hide_and_read_saved(), {"x": 1800, "y": 900, "width": 480, "height": 270})
        # Hidden again the moment it is shown, before the window manager has placed it: what is
        # saved is where the program put it, not where it was.
        shown = re.compile(r"^\[info\] показываю виджет")
        count = sum(1 for line in self.prog.lines if shown.search(line))
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        wait_until(lambda: sum(1 for line in self.prog.lines if shown.search(line)) > count, 30, what="the widget shown")
        self.assertEqual(self.hide_and_read_saved(), {"x": 1440, "y": 810, "width": 480, "height": 270})
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        self.wait_at((1440, 810, 480, 270))
        self.assertEqual(self.hide_and_read_saved(), {"x": 1440, "y": 810, "width": 480, "height": 270})

    def test_a_widget_off_its_monitors_moves_fully_onto_the_nearest_openbox(self):
        self.check_normal_widget("openbox")

    def test_a_widget_off_its_monitors_moves_fully_onto_the_nearest_xfwm4(self):
        self.check_normal_widget("xfwm4")


if __name__ == "__main__":
    unittest.main()
