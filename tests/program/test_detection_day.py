"""Detection in the real program while the user works in another window: motion on the chosen
camera brings the widget, hidden to the tray, back on screen without taking the focus and at
full opacity; the alert ends 5 s after the last positive reading."""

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


if __name__ == "__main__":
    unittest.main()
