"""The three page windows in the real program: closes, the tray, the settings window, the
camera-state corner, and maximizing the widget over its monitor."""

import json
import os
import re
import signal
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from pages import Pages, free_port, inspector_env  # noqa: E402
from rootwatch import RootWatch  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
SETTINGS = "Тивра Келм — настройки"
STATE = "Тивра Келм — состояние камеры"
VIDEO = "Тивра Келм — видео"

SCREEN = "1920x1080x24"
BOUNDS = {"x": 300, "y": 200, "width": 480, "height": 270}
# Nothing listens on the discard port: the widget shows its connection status and stays still.
CONFIGURED = {
    "server": {"host": "127.0.0.1", "port": 9, "login": "admin", "password": "secret"},
    "window": BOUNDS,
}
HOVER_SUPPRESS = ("hover-suppress", None)
# The events of the window handlers; the pointer watch and the rest have their own tests.
WINDOW_EVENTS = {"hover-suppress", "widget-visible", "settings-shown", "config-updated"}


def artifacts():
    d = os.environ.get("TK_ARTIFACTS")
    if d:
        Path(d).mkdir(parents=True, exist_ok=True)
    return d


class Windows(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.file = self.dir / "tivra-kelm.json"
        self.x = None

    def session(self, **kw):
        self.x = XSession(screen=SCREEN, **kw)
        self.x.__enter__()
        self.addCleanup(self.x.close)
        return self.x

    def start(self, config=None, window_manager=True):
        """The program with the settings (those of the file as it is when None); its pages are
        reachable through self.pages."""
        if self.x is None:
            self.session(window_manager=window_manager)
        if config is not None:
            self.file.write_text(json.dumps(config))
        port = free_port()
        self.prog = self.x.start_program(self.dir, **inspector_env(port))
        self.pages = Pages(port)
        self.addCleanup(self.pages.close)
        self.ids = {t: wait_until(lambda t=t: self.one(t), 60, what=t) for t in (WIDGET, SETTINGS, STATE)}
        return self.prog

    def one(self, title):
        found = self.x.windows_named(title)
        return found[0] if len(found) == 1 else None

    def wait_mapped(self, title, state="IsViewable"):
        wait_until(lambda: self.x.map_state(self.ids[title]) == state, 30, what=f"{title}: {state}")

    def wait_geometry(self, title, geometry, frame=False):
        read = self.x.frame_geometry if frame else self.x.geometry
        try:
            wait_until(lambda: read(self.ids[title]) == geometry, 30, what=f"{title} at {geometry}")
        except TimeoutError:
            self.fail(f"{title} is at {read(self.ids[title])}, not {geometry}")

    def events(self, page):
        return [e for e in self.pages.events(page) if e[0] in WINDOW_EVENTS]

    def saved(self):
        return json.loads(self.file.read_text())

    def wait_saved(self, predicate, what):
        def check():
            try:
                return predicate(self.saved())
            except (OSError, ValueError, KeyError):
                return False  # not written yet, or being replaced
        try:
            wait_until(check, 30, what=what)
        except TimeoutError:
            self.fail(f"the settings file never showed {what}: {self.file.read_text()}")

    def count(self, pattern):
        return sum(1 for line in self.prog.log().splitlines() if re.search(pattern, line))

    def pixel(self, x, y):
        out = self.x.run("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout
        m = re.search(r"#([0-9A-Fa-f]{6})\b", out)
        return "#" + m.group(1).lower() if m else None

    def wait_painted(self, title, colour):
        """Until the page's background shows on the screen at three edges of the window."""
        def painted():
            x, y, w, h = self.x.geometry(self.ids[title])
            points = ((x + w // 2, y + 4), (x + w // 2, y + h - 4), (x + 4, y + h // 2))
            return all(self.pixel(px, py) == colour for px, py in points)
        wait_until(painted, 30, what=f"{title} painted")

    def screenshot(self, name):
        d = artifacts()
        if d:
            self.x.screenshot(Path(d) / name)

    def drag_title_bar(self, title, by):
        """Drags the window by its title bar with the pointer; answers its frame's new corner."""
        fx, fy, fw, _ = self.x.frame_geometry(self.ids[title])
        _, cy, _, _ = self.x.geometry(self.ids[title])
        return self.drag(title, (fx + fw // 2, fy + (cy - fy) // 2), by)

    def drag(self, title, grab, by):
        """Presses the pointer at `grab`, moves it `by` in steps and lets go; answers the corner of
        the window's frame once the window manager has finished the move."""
        start = self.x.frame_geometry(self.ids[title])[:2]
        self.x.run("xdotool", "mousemove", *map(str, grab), "mousedown", "1")
        for step in range(1, 11):
            self.x.run("xdotool", "mousemove", str(grab[0] + by[0] * step // 10), str(grab[1] + by[1] * step // 10))
        self.x.run("xdotool", "mouseup", "1")

        def away():
            at = self.x.frame_geometry(self.ids[title])[:2]
            return abs(at[0] - start[0]) + abs(at[1] - start[1]) > 100
        # A page asks for the move itself, which on a busy machine can come after the release.
        try:
            wait_until(away, 30, what=f"{title} dragged")
        except TimeoutError:
            self.fail(f"{title} was not dragged: still at {self.x.frame_geometry(self.ids[title])[:2]}")
        with RootWatch(self.x.display) as watch:
            watch.wm_sync()
        return self.x.frame_geometry(self.ids[title])[:2]

    def watch_root(self):
        watch = RootWatch(self.x.display)
        watch.__enter__()
        self.addCleanup(watch.close)
        return watch

    def assert_mapped_at(self, watch, title, at):
        """The window's frame was mapped with its corner at `at` and has not moved since."""
        watch.settle()
        placed = watch.placements(self.ids[title])
        self.assertTrue(placed, f"{title} was not seen mapped")
        self.assertEqual([p[1:] for p in placed], [tuple(at)] * len(placed), f"{title}: {placed}")

    def save_settings(self, **changes):
        config = self.pages.invoke("settings", "load_config")["ok"]["config"]
        config.update(changes)
        self.assertTrue(self.pages.invoke("settings", "save_config", {"next": config})["ok"]["configured"])

    # ---- the widget ----

    def test_closing_the_widget_hides_it_to_the_tray_and_saves_its_moves(self):
        self.start(CONFIGURED)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        self.x.run("xdotool", "windowsize", str(self.ids[WIDGET]), "520", "300")
        self.x.run("xdotool", "windowmove", str(self.ids[WIDGET]), "420", "310")
        self.wait_geometry(WIDGET, (420, 310, 520, 300))
        self.assertEqual(self.saved()["window"], BOUNDS, "moves wait in memory for the next save")

        self.pages.record_events("widget")
        self.x.request_close(self.ids[WIDGET])
        self.wait_mapped(WIDGET, "IsUnMapped")
        self.wait_saved(lambda s: s["window"] == {"x": 420, "y": 310, "width": 520, "height": 300},
                        "the moved widget")
        self.assertEqual(self.events("widget"),
                         [HOVER_SUPPRESS, ("widget-visible", False), HOVER_SUPPRESS])
        self.prog.wait_for_line(r"^\[info\] виджет спрятан в трей$")

        # The settings window shown and closed while the widget is in the tray leaves it there.
        shown = self.count(r"^\[info\] показываю виджет")
        self.pages.record_events("settings")
        self.assertEqual(self.pages.invoke("widget", "open_settings"), {"ok": None})
        self.wait_mapped(SETTINGS)
        self.assertIn(("settings-shown", None), self.events("settings"))
        saved_before = self.file.stat().st_ino
        self.x.request_close(self.ids[SETTINGS])
        self.wait_mapped(SETTINGS, "IsUnMapped")
        # The close saves (a new file each time); a window never moved has no place recorded.
        wait_until(lambda: self.file.stat().st_ino != saved_before, 30, what="the save at the close")
        self.assertIsNone(self.saved()["settingsWindow"])
        self.assertEqual(self.count(r"^\[info\] показываю виджет"), shown)
        self.assertEqual(self.x.map_state(self.ids[WIDGET]), "IsUnMapped")

    def test_hide_to_tray_and_maximize_and_restore(self):
        self.start(CONFIGURED)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        self.pages.record_events("widget")

        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": True})
        self.wait_geometry(WIDGET, (0, 0, 1920, 1080))
        self.prog.wait_for_line(r"^\[info\] разворот на монитор «[^»]+» 1920×1080 у 0,0$")
        if artifacts():
            # The nearly transparent picture layer over the video window, which follows the
            # widget and stays black while nothing plays.
            self.wait_painted(WIDGET, "#000000")
            self.screenshot("widget-maximized.png")
        # Hidden to the tray while maximized: the save holds the bounds from before.
        self.assertEqual(self.pages.invoke("widget", "hide_to_tray"), {"ok": None})
        self.wait_mapped(WIDGET, "IsUnMapped")
        self.assertEqual(self.saved()["window"], BOUNDS)
        self.assertEqual(self.events("widget")[-2:], [("widget-visible", False), HOVER_SUPPRESS])

        # A second launch brings the widget back, still maximized.
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (0, 0, 1920, 1080))
        self.assertIn(("widget-visible", True), self.events("widget"))

        self.pages.record_events("widget")
        self.assertEqual(self.pages.invoke("widget", "toggle_widget_maximize"), {"ok": False})
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        self.assertEqual(self.events("widget"), [HOVER_SUPPRESS])
        # Restored exactly; the frame of the maximized time was never recorded.
        self.x.request_close(self.ids[WIDGET])
        self.wait_mapped(WIDGET, "IsUnMapped")
        self.wait_saved(lambda s: s["window"] == BOUNDS and s["camera"] is None, "the saved widget")
        self.assertEqual(self.saved()["window"], BOUNDS)

    def test_a_moved_widget_comes_back_from_the_tray_where_it_was_left(self):
        self.start(CONFIGURED)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        self.ids[VIDEO] = wait_until(lambda: self.one(VIDEO), 30, what=VIDEO)
        self.wait_mapped(VIDEO)
        # Dragged by its picture, as a user moves it: the page starts the window manager's move.
        left = self.drag(WIDGET, (300 + 60, 200 + 200), (400, 220))
        self.wait_geometry(VIDEO, (*left, 480, 270))
        self.assertEqual(self.pages.invoke("widget", "hide_to_tray"), {"ok": None})
        self.wait_mapped(WIDGET, "IsUnMapped")
        self.wait_mapped(VIDEO, "IsUnMapped")

        watch = self.watch_root()
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        self.wait_mapped(WIDGET)
        self.wait_mapped(VIDEO)
        # Both where the widget was left: the video window never shows at an older place.
        self.assert_mapped_at(watch, WIDGET, left)
        self.assert_mapped_at(watch, VIDEO, left)
        wait_until(lambda: (lambda o: o.index(self.ids[VIDEO]) + 1 == o.index(self.ids[WIDGET]))(self.x.stacking()),
                   30, what="the video window directly below the widget")
        self.assertEqual(self.saved()["window"], {"x": left[0], "y": left[1], "width": 480, "height": 270})

    def web_processes(self):
        """The program's web processes (its children, as WebKit runs them unsandboxed here)."""
        found = []
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                parent = int(stat.read_text().rsplit(")", 1)[1].split()[1])
                if parent == self.prog.proc.pid and "WebProcess" in (stat.parent / "cmdline").read_text():
                    found.append(int(stat.parent.name))
            except OSError:
                continue  # ended meanwhile
        return found

    def test_a_drag_the_page_asks_for_after_the_release_still_moves_the_widget(self):
        # As on a busy machine: the page sees the press and the motion only once the button is up.
        self.start(CONFIGURED)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        web = self.web_processes()
        self.assertTrue(web, "no web process found")
        for pid in web:
            os.kill(pid, signal.SIGSTOP)
        try:
            grab = (300 + 60, 200 + 200)
            self.x.run("xdotool", "mousemove", *map(str, grab), "mousedown", "1")
            for step in range(1, 11):
                self.x.run("xdotool", "mousemove", str(grab[0] + 40 * step), str(grab[1] + 22 * step))
            self.x.run("xdotool", "mouseup", "1")
        finally:
            for pid in web:
                os.kill(pid, signal.SIGCONT)
        self.wait_geometry(WIDGET, (700, 420, 480, 270))
        # Let go for good: the next motion leaves it there.
        self.x.run("xdotool", "mousemove", "100", "100")
        with RootWatch(self.x.display) as watch:
            watch.wm_sync()
        self.assertEqual(self.x.geometry(self.ids[WIDGET]), (700, 420, 480, 270))

    def test_the_video_window_stays_under_the_widget_while_it_is_dragged(self):
        self.start(CONFIGURED)
        self.wait_mapped(WIDGET)
        self.wait_geometry(WIDGET, (300, 200, 480, 270))
        self.ids[VIDEO] = wait_until(lambda: self.one(VIDEO), 30, what=VIDEO)
        self.wait_mapped(VIDEO)
        self.wait_geometry(VIDEO, (300, 200, 480, 270))
        # Pressed on its picture and dragged; then held still, the button still down: openbox
        # reports no move of the widget until the drag ends.
        grab = (300 + 60, 200 + 200)
        self.x.run("xdotool", "mousemove", *map(str, grab), "mousedown", "1")
        for step in range(1, 11):
            self.x.run("xdotool", "mousemove", str(grab[0] + 30 * step), str(grab[1] + 15 * step))
        # The window manager's move starts from wherever the pointer is by then, which on a busy
        # machine can be the end of the way: the hand goes on until the widget follows it.
        end = (grab[0] + 300, grab[1] + 150)
        wiggle = [0]

        def follows():
            wiggle[0] ^= 1
            self.x.run("xdotool", "mousemove", str(end[0] + wiggle[0]), str(end[1]))
            return self.x.geometry(self.ids[WIDGET])[:2] != (300, 200)
        wait_until(follows, 30, what="the widget dragged")
        self.x.run("xdotool", "mousemove", *map(str, end))
        try:
            wait_until(lambda: self.x.geometry(self.ids[VIDEO]) == self.x.geometry(self.ids[WIDGET]), 30,
                       what="the video window under the held widget")
        except TimeoutError:
            self.screenshot("held-drag.png")
            self.fail(f"held at {self.x.geometry(self.ids[WIDGET])}, the video window is at "
                      f"{self.x.geometry(self.ids[VIDEO])}")
        self.x.run("xdotool", "mouseup", "1")
        with RootWatch(self.x.display) as watch:
            watch.wm_sync()
        left = self.x.geometry(self.ids[WIDGET])
        self.wait_geometry(VIDEO, left)

    # ---- the settings window ----

    def test_a_closed_settings_window_keeps_the_place_the_user_left_it_at(self):
        self.start(dict(CONFIGURED, settingsWindow={"x": 300, "y": 150}))
        self.wait_mapped(WIDGET)
        watch = self.watch_root()
        self.assertEqual(self.pages.invoke("widget", "open_settings"), {"ok": None})
        self.wait_mapped(SETTINGS)
        self.assert_mapped_at(watch, SETTINGS, (300, 150))
        left = self.drag_title_bar(SETTINGS, (250, 120))
        left = {"x": left[0], "y": left[1]}
        self.x.request_close(self.ids[SETTINGS])
        self.wait_mapped(SETTINGS, "IsUnMapped")
        # Once the window manager has let the window go, whatever it reported on the way is in.
        wait_until(lambda: watch.top(self.ids[SETTINGS]) == self.ids[SETTINGS], 30,
                   what="the settings window withdrawn")
        self.assertEqual(self.pages.invoke("widget", "load_config")["ok"]["config"]["settingsWindow"],
                         left)
        # A later save (hiding the widget) and the end of the program keep it; so it opens there.
        self.assertEqual(self.pages.invoke("widget", "hide_to_tray"), {"ok": None})
        self.assertEqual(self.saved()["settingsWindow"], left)
        self.prog.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.prog.wait_exit(30), 0)
        self.assertEqual(self.saved()["settingsWindow"], left)

        self.start()
        watch = self.watch_root()
        self.assertEqual(self.pages.invoke("widget", "open_settings"), {"ok": None})
        self.wait_mapped(SETTINGS)
        self.assert_mapped_at(watch, SETTINGS, (left["x"], left["y"]))

    def test_closing_the_settings_window_brings_the_widget_back_when_configured(self):
        blank_login = {"server": {"host": "127.0.0.1", "login": " \t"}, "window": BOUNDS}
        cases = [
            ("configured, its close button", CONFIGURED, "button", True),
            ("configured, the close command", CONFIGURED, "command", True),
            ("blank login, its close button", blank_login, "button", False),
            ("blank login, the close command", blank_login, "command", False),
        ]
        for what, config, how, revealed in cases:
            with self.subTest(what):
                self.x = None
                self.start(config)
                if revealed:
                    self.wait_mapped(WIDGET)
                    self.assertEqual(self.pages.invoke("widget", "open_settings"), {"ok": None})
                self.wait_mapped(SETTINGS)
                if artifacts():
                    self.wait_painted(SETTINGS, "#1a1c20")
                    self.screenshot(f"settings-{how}-{'configured' if revealed else 'blank'}.png")
                frame = self.x.frame_geometry(self.ids[SETTINGS])
                self.x.run("xdotool", "windowmove", str(self.ids[SETTINGS]), "150", "90")
                wait_until(lambda: self.x.frame_geometry(self.ids[SETTINGS]) != frame, 30,
                           what="the settings window moved")
                moved = self.x.frame_geometry(self.ids[SETTINGS])
                shown = self.count(r"^\[info\] показываю виджет, окно видимо: true$")
                self.pages.record_events("widget")

                if how == "button":
                    self.x.request_close(self.ids[SETTINGS])
                else:
                    self.assertEqual(self.pages.invoke("settings", "close_settings"), {"ok": None})
                self.wait_mapped(SETTINGS, "IsUnMapped")
                self.wait_saved(lambda s: s["settingsWindow"] == {"x": moved[0], "y": moved[1]},
                                "the settings window's new place")
                self.assertEqual(self.count(r"^\[info\] показываю виджет, окно видимо: true$"),
                                 shown + (1 if revealed else 0))
                self.assertEqual(self.x.map_state(self.ids[WIDGET]), "IsViewable" if revealed else "IsUnMapped")
                events = self.events("widget")
                # A close request suppresses the hover before anything else, the command last.
                self.assertEqual(events[0 if how == "button" else -1], HOVER_SUPPRESS)
                if revealed:
                    self.assertIn(("widget-visible", True), events)

                # Shown again where it was left.
                self.assertEqual(self.pages.invoke("widget", "open_settings"), {"ok": None})
                self.wait_mapped(SETTINGS)
                # (Its height is the page's own.)
                wait_until(lambda: self.x.frame_geometry(self.ids[SETTINGS])[:2] == moved[:2], 30,
                           what=f"the settings window back at {moved[:2]}")
                self.x.close()

    # ---- the camera-state window ----

    def test_the_state_window_sits_in_the_corner_and_its_close_switches_it_off(self):
        self.start(dict(CONFIGURED, showCameraState=True))
        self.wait_mapped(STATE)
        # Its frame is counted from the first show: it is mapped in the corner, not moved there.
        self.assertEqual(self.corner_gap(), (24, 24))
        self.wait_mapped(WIDGET)
        # Placed again at every save; also after the user moved it.
        self.x.run("xdotool", "windowmove", str(self.ids[STATE]), "40", "40")
        wait_until(lambda: self.x.frame_geometry(self.ids[STATE])[0] < 100, 30, what="the state window moved")
        self.save_settings()
        wait_until(lambda: self.corner_gap() == (24, 24), 30, what="the state window back in the corner")
        if artifacts():
            self.wait_painted(STATE, "#1a1c20")
            self.screenshot("state-and-widget.png")

        self.pages.record_events("settings")
        self.pages.record_events("widget")
        self.x.request_close(self.ids[STATE])
        self.wait_mapped(STATE, "IsUnMapped")
        self.wait_saved(lambda s: s["showCameraState"] is False, "showCameraState off")
        for page in ("settings", "widget"):
            updates = [p for e, p in self.events(page) if e == "config-updated"]
            self.assertTrue(updates, page)
            self.assertIs(updates[-1]["config"]["showCameraState"], False)
        self.assertEqual(self.events("widget")[0], HOVER_SUPPRESS)
        self.assertEqual(self.x.map_state(self.ids[WIDGET]), "IsViewable")

    def test_a_moved_state_window_is_shown_again_in_the_corner(self):
        self.start(dict(CONFIGURED, showCameraState=True))
        self.wait_mapped(STATE)
        self.wait_mapped(WIDGET)
        self.assertEqual(self.corner_gap(), (24, 24))
        corner = self.x.frame_geometry(self.ids[STATE])[:2]
        self.drag_title_bar(STATE, (-700, -350))
        self.save_settings(showCameraState=False)
        self.wait_mapped(STATE, "IsUnMapped")
        watch = self.watch_root()
        self.save_settings(showCameraState=True)
        self.wait_mapped(STATE)
        self.assert_mapped_at(watch, STATE, corner)

    def corner_gap(self):
        x, y, w, h = self.x.frame_geometry(self.ids[STATE])
        return (1920 - (x + w), 1080 - (y + h))

    def test_the_state_window_corner_of_a_full_hd_monitor(self):
        # Without a window manager the window has no frame: a 460 x 480 window exactly.
        self.start(dict(CONFIGURED, showCameraState=True), window_manager=False)
        self.wait_mapped(STATE)
        self.wait_geometry(STATE, (1436, 576, 460, 480))


if __name__ == "__main__":
    unittest.main()
