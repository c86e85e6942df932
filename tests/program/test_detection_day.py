"""Detection in the real program while the user works in another window: motion on the chosen
camera brings the widget, hidden to the tray, back on screen without taking the focus and at
full opacity; the alert ends 5 s after the last positive reading. Under openbox, xfwm4 and KWin,
an alert while the user types into the settings window leaves the keyboard there, whether it
raises the shown widget or maps the hidden one."""

import re
import subprocess
import sys
import time
import unittest
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from standin import rpc_body  # noqa: E402
from xsession import wait_until  # noqa: E402

STARTED = r"^\[info\] детекция началась на камере 1, поднимаю виджет$"
REVEALED = r"^\[info\] показываю виджет без фокуса, окно видимо: true$"
ENDED = r"^\[info\] детекция закончилась на камере 1 \(5 с тишины\), возвращаю прозрачность$"


class DetectionDay(unittest.TestCase):
    def layer_opacity(self, desk):
        """The picture layer's opacity; None until the page has drawn the layer."""
        return desk.pages.evaluate(
            "widget", "(e => e ? Number(getComputedStyle(e).opacity) : null)(document.querySelector('.widget__video'))")

    def wait_opacity(self, desk, value):
        def reached():
            opacity = self.layer_opacity(desk)
            return opacity is not None and abs(opacity - value) < 0.01
        wait_until(reached, 30, what=f"the picture at opacity {value}")

    def test_motion_raises_the_hidden_widget_without_focus(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "motion": False}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(opacity=40, detection={"motion": True}))
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] опрос детекции: сигналов нет$")
        self.wait_opacity(desk, 0.4)

        # Hidden to the tray from its toolbar; the user goes on in another program.
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Свернуть в трей")
        desk.wait_state("widget", "IsUnMapped")
        other = subprocess.Popen(["xmessage", "-geometry", "+900+600", "other work"], env=desk.x.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.terminate)
        work = wait_until(lambda: (desk.x.run("xdotool", "search", "--onlyvisible", "--classname", "xmessage").stdout.split() or [None])[-1],
                          30, what="the other program's window")
        desk.x.run("xdotool", "windowactivate", "--sync", work)
        wait_until(lambda: desk.active_window() == int(work), 30, what="the other program in front")

        s.camera(1, motion=True)
        desk.wait_log(STARTED, 30)
        desk.wait_state("widget")
        self.wait_opacity(desk, 1.0)
        desk.wait_picture()
        self.assertEqual(desk.active_window(), int(work), "the widget came back without the focus")
        desk.screenshot("alert")

        time.sleep(2)
        s.camera(1, motion=False)
        quiet = time.time()
        desk.wait_log(ENDED, 30)
        self.wait_opacity(desk, 0.4)
        self.assertEqual(desk.state("widget"), "IsViewable", "the widget stays on screen after the alert")
        self.assertEqual(desk.count(STARTED), 1)

        # Timed from the last state read while motion was still on, by the program's own log file.
        readings = [e["time"] for e in s.requests("rpc")
                    if rpc_body(e).get("method") == "get_camera_state" and e["time"] < quiet]
        line = next(l for l in desk.log_file().splitlines() if re.search(ENDED[1:], l))
        ended = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
        self.assertGreater(readings[-1], quiet - 1.5, "the poll reads about once a second")
        self.assertTrue(4.5 <= ended - readings[-1] <= 6.5, ended - readings[-1])

    def typing_through_alerts(self, window_manager):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "motion": False}], sub_size="480x270",
                    window_manager=window_manager)
        s = desk.standin
        desk.start(desk.settings_for(detection={"motion": True}))
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] опрос детекции: сигналов нет$")
        desk.tray.click("Настройки…")
        desk.wait_state("settings")

        def filter_focused():
            # Clicked again while the window still settles into its place and size.
            desk.click("settings", ".settings__filter")
            return desk.pages.evaluate("settings", "document.activeElement?.className === 'settings__filter'")
        wait_until(filter_focused, 30, interval=0.5, what="the cursor in the camera filter")
        wait_until(lambda: desk.active_window() == desk.ids["settings"], 30, what="the settings window in front")

        typed = ""

        def type_on(text):
            nonlocal typed
            desk.x.run("xdotool", "type", "--delay", "40", text)
            typed += text

        def alert_while_typing(how):
            before = desk.count(REVEALED)
            s.camera(1, motion=True)
            # Typing goes on while the poll sees the motion and the widget comes up, and after.
            deadline = time.monotonic() + 30
            while desk.count(REVEALED) == before:
                self.assertLess(time.monotonic(), deadline, "no alert came")
                type_on("abc")
            desk.wait_state("widget")
            type_on("xyz")
            s.camera(1, motion=False)
            desk.wait_log(ENDED, 30)
            try:
                wait_until(lambda: (desk.find("settings", ".settings__filter") or {}).get("value") == typed, 10,
                           what="the typed text in the filter")
            except TimeoutError:
                desk.screenshot(how)
                self.fail(f"{how}: the filter holds {desk.find('settings', '.settings__filter')['value']!r}, "
                          f"typed {typed!r}")
            self.assertEqual(desk.active_window(), desk.ids["settings"], f"{how}: the settings window keeps the focus")

        alert_while_typing("the shown widget raised")
        # Closed from the window manager, as its close button does: the widget goes to the tray
        # and the focus stays where it was.
        desk.x.request_close(desk.ids["widget"])
        desk.wait_state("widget", "IsUnMapped")
        desk.wait_log(r"^\[info\] виджет спрятан в трей$")
        alert_while_typing("the hidden widget mapped")
        # The user's own click into the widget still gives it the keyboard.
        desk.click("widget", ".widget")
        wait_until(lambda: desk.active_window() == desk.ids["widget"], 30, what="the clicked widget in front")

    def test_an_alert_leaves_the_keyboard_in_the_settings_window_under_openbox(self):
        self.typing_through_alerts("openbox")

    def test_an_alert_leaves_the_keyboard_in_the_settings_window_under_xfwm4(self):
        self.typing_through_alerts("xfwm4")

    def test_an_alert_leaves_the_keyboard_in_the_settings_window_under_kwin(self):
        self.typing_through_alerts("kwin")


if __name__ == "__main__":
    unittest.main()
