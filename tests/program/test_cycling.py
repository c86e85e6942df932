"""Camera cycling in the real program: three cameras in the cycle, the second without a signal;
the widget steps 1 → 3 → 1 by the period, never showing the lost one, and its arrow does the
same by hand. Cycling faster than a slow camera starts never shows one camera's picture under
another's name."""

import re
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор", "signal": "lost"}, {"id": 3, "name": "Склад"}]
PLACEHOLDER = ".widget__placeholder-text"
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

    def test_a_slow_camera_never_shows_another_cameras_picture(self):
        cameras = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор"}, {"id": 3, "name": "Склад"}]
        ids = {c["name"]: c["id"] for c in cameras}
        desk = Desk(self, cameras=cameras, sub_size="480x270", preset="ultrafast")
        # Camera 2 sends its first bytes 6 s after each request: longer than the warm-up ahead.
        desk.standin.fault(route="stream", camera=2, delay=6, count=None)
        desk.start(desk.settings_for(cycle={"enabled": True, "cameras": [1, 2, 3], "periodSecs": 5}))
        desk.wait_state("widget")
        colours = {c["id"]: desk.camera_colours(c["id"]) for c in cameras}
        desk.wait_picture()

        named, since, turns, seen = None, 0.0, [], []
        end = time.monotonic() + 180
        while len([n for n in turns if n == 2]) < 3 or turns[-1] == 2:
            self.assertLess(time.monotonic(), end, f"turns {turns}\n{desk.log()[-3000:]}")
            before = desk.text("widget", ".widget__name")
            shown = desk.shown_camera(colours)
            status = desk.text("widget", PLACEHOLDER)
            name = desk.text("widget", ".widget__name")
            if name != before or name not in ids:
                continue
            if name != named:
                named, since = name, time.monotonic()
                turns.append(ids[name])
                continue
            if time.monotonic() - since < 2.5:  # 2 s for the switch, and the repaint of a busy machine
                continue
            # The named camera's own picture (live or its poster), or none yet: never another's.
            seen.append((ids[name], shown, status))
            if shown not in (None, ids[name]):
                desk.screenshot("wrong-camera")
                self.fail(f"{name} named, camera {shown} shown, status {status!r}; turns {turns}\n"
                          f"{desk.log()[-4000:]}")
        self.assertEqual({shown for _, shown, _ in seen} - {None}, {1, 2, 3}, seen)


if __name__ == "__main__":
    unittest.main()
