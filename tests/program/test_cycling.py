"""Camera cycling in the real program: three cameras in the cycle, the second without a signal;
the widget steps 1 → 3 → 1 by the period, never showing the lost one, and its arrow does the
same by hand."""

import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор", "signal": "lost"}, {"id": 3, "name": "Склад"}]
STEP = r"^\[info\] \+[\d.]+s ротация: камера (\d+) \((.*)\)$"


class Cycling(unittest.TestCase):
    def steps(self, desk):
        return [(int(m.group(1)), m.group(2)) for m in
                (re.match(STEP, line) for line in desk.log().splitlines()) if m]

    def test_cycle_skips_the_lost_camera(self):
        desk = Desk(self, cameras=CAMERAS, sub_size="480x270")
        desk.start(desk.settings_for(cycle={"enabled": True, "cameras": [1, 2, 3], "periodSecs": 3}))
        desk.wait_state("widget")
        desk.wait_picture()
        wait_until(lambda: len(self.steps(desk)) >= 2, 60, what="two steps of the cycle")
        self.assertEqual([c for c, _ in self.steps(desk)[:2]], [3, 1], self.steps(desk))
        self.assertTrue(all(why.startswith("по периоду") for _, why in self.steps(desk)[:2]))
        desk.wait_picture()
        desk.screenshot("cycling")

        # By hand: the arrow skips the lost camera too.
        desk.hover("widget")
        desk.wait_find("widget", ".widget__cycle--visible")
        at = len(self.steps(desk))
        desk.click("widget", ".widget__cycle button", "Следующая камера")
        wait_until(lambda: len(self.steps(desk)) > at, 30, what="the manual step")
        camera, why = self.steps(desk)[at]
        self.assertEqual(why, "вручную, вперёд")
        self.assertIn(camera, (1, 3))
        self.assertNotEqual(camera, 2)

        # The lost camera was never asked for a picture; the two live ones were.
        streamed = {int(e["path"].split("/")[2]) for e in desk.standin.requests("stream")}
        self.assertEqual(streamed, {1, 3})
        self.assertNotIn(2, [c for c, _ in self.steps(desk)])


if __name__ == "__main__":
    unittest.main()
