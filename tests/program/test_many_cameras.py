"""The widget's menu with thousands of cameras from the stand-in, as a user meets it: a right
click opens it while both pages keep answering, a camera deep in its ranges is chosen with the
keyboard and becomes the widget's camera, and SIGTERM ends the program with the menu open.
The limits are generous; bench/menu.py has the timings."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from answering import Answering, wait_quiet  # noqa: E402
from desk import Desk  # noqa: E402
from grab import Grab  # noqa: E402
from xsession import wait_until  # noqa: E402

# Far beyond the 0.5 s goal for 2,000 cameras; the fault they catch took minutes.
MENU_WITHIN = 30
SILENT_AT_MOST = 8


class ManyCameras(unittest.TestCase):
    def open_desk(self, count):
        self.desk = Desk(self, cameras=[{"id": i, "name": f"Камера {i}"} for i in range(1, count + 1)],
                         sub_size="320x180")
        self.desk.start(self.desk.settings_for())
        self.desk.wait_state("widget")
        self.desk.wait_log(rf"камер получено: {count}\b", 120)
        # The settings page builds its list of them first, in the web process both pages share.
        wait_quiet(self.desk.prog.proc.pid)
        self.grab = Grab(self.desk.x.display)
        self.addCleanup(self.grab.close)

    def menus(self):
        return [w for w, (_, _, _, h) in self.grab.popups() if h > 50]

    def right_click(self):
        x, y, w, h = self.desk.geometry("widget")
        self.desk.move(x + w // 2 - 1, y + h // 2)
        self.desk.move(x + w // 2, y + h // 2)
        self.desk.x.run("xdotool", "click", "3")
        try:
            wait_until(lambda: self.menus(), MENU_WITHIN, interval=0.02, what="the widget's menu")
        except TimeoutError:
            self.desk.screenshot("no-menu")
            self.fail(f"no menu within {MENU_WITHIN} s\n{self.desk.log()[-3000:]}")

    def choose(self, count, keys, camera):
        """Opens the menu, walks it with the keys, and sees the camera become the widget's."""
        with Answering(self.desk.pages, ["widget", "settings"]) as answering:
            self.right_click()
            for key in keys:
                menus = len(self.menus())
                self.desk.x.run("xdotool", "key", key)
                if key == "Right":  # the submenu of the selected range opens
                    wait_until(lambda m=menus: len(self.menus()) > m, MENU_WITHIN, interval=0.02,
                               what=f"a submenu among {count} cameras")
            self.desk.screenshot(f"{count}-menu")
            self.desk.x.run("xdotool", "key", "Return")
            self.desk.wait_saved(lambda s: s["camera"] == camera, f"camera {camera} chosen")
            wait_until(lambda: not self.menus(), 30, what="the menu closed")
            silent = answering.longest()
        for page, seconds in silent.items():
            self.assertLess(seconds, SILENT_AT_MOST, f"the {page} page went {seconds:.1f} s without answering")
        self.desk.wait_text("widget", ".widget__name", rf"^Камера {camera}$")

    def test_two_thousand_cameras_in_ranges_of_fifty(self):
        self.open_desk(2000)
        # The second range (51 to 100), into it, one down: camera 52.
        self.choose(2000, ["Down", "Down", "Right", "Down"], 52)

    def test_twenty_thousand_cameras_and_sigterm_with_the_menu_open(self):
        self.open_desk(20000)
        # The second range of ranges (2501 to 5000), its second range (2551 to 2600), one down.
        self.choose(20000, ["Down", "Down", "Right", "Down", "Right", "Down"], 2552)
        self.right_click()
        self.desk.prog.proc.terminate()
        self.assertEqual(self.desk.prog.wait_exit(30), 0)


if __name__ == "__main__":
    unittest.main()
