"""What the user sees of the windows themselves: each window shows its page's own background
from its first frame on (no white flash while WebKit starts), and the widget says «Отключено»
once the settings' «Отключиться» has stopped its native video."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from grab import Grab  # noqa: E402
from xsession import wait_until  # noqa: E402


def light(colour):
    """White or nearly: the theme's light window background is #f6f5f4, WebKit's own white."""
    return min(colour) >= 200


def first_frames(desk, pages, shown):
    """The mean colour of each window in every look from its map until `shown()` holds and each
    window has been seen: {page: [(r, g, b), ...]}."""
    grab = Grab(desk.x.display)
    try:
        wids = {page: desk.ids[page] for page in pages}
        wait_until(lambda: any(grab.viewable(w) for w in wids.values()), 60, interval=0.002,
                   what=f"{', '.join(pages)} mapped")
        seen = {page: [] for page in pages}
        looks = 0
        while True:
            for page, wid in wids.items():
                if grab.viewable(wid):
                    seen[page].append(grab.mean(grab.bounds(wid)))
            looks += 1
            # The pages are asked less often: an inspector round trip is slower than a look.
            if looks % 10 == 0 and all(seen.values()) and shown():
                return seen
            if looks > 20000:
                raise AssertionError(f"the pages never showed: {[(p, len(s)) for p, s in seen.items()]}")
    finally:
        grab.close()


class DarkWindows(unittest.TestCase):
    def test_settings_window_is_dark_from_its_first_frame(self):
        desk = Desk(self)
        desk.start()
        seen = first_frames(desk, ["settings"], lambda: desk.find("settings", ".settings__blocker"))
        desk.screenshot("settings")
        frames = seen["settings"]
        self.assertEqual([c for c in frames if light(c)], [], f"{len(frames)} looks")
        # The dark page itself at the end, not the desktop behind a window not yet drawn.
        self.assertLess(max(frames[-1]), 60, frames[-1])

    def test_state_window_dark_and_widget_clear_from_their_first_frames(self):
        desk = Desk(self)
        desk.start(desk.settings_for(showCameraState=True))
        seen = first_frames(desk, ["state", "widget"],
                            lambda: desk.find("state", ".state__body") and desk.find("widget", ".widget__video"))
        desk.screenshot("state")
        for page, frames in seen.items():
            self.assertEqual([c for c in frames if light(c)], [], f"{page}: {len(frames)} looks")
        self.assertLess(max(seen["state"][-1]), 60, seen["state"][-1])

    def test_drop_down_lists_open_dark(self):
        desk = Desk(self)
        desk.start()
        desk.wait_text("settings", ".settings__blocker", "^Укажите адрес сервера$")
        grab = Grab(desk.x.display)
        self.addCleanup(grab.close)
        for field in ("Протокол", "Режим"):
            with self.subTest(field):
                before = {wid for wid, _ in grab.popups()}
                desk.click("settings", "field:" + field)
                _, bounds = wait_until(lambda: next((p for p in grab.popups() if p[0] not in before), None), 30,
                                       what=f"the list of «{field}»")
                desk.screenshot(field)
                colour = grab.mean(bounds)
                desk.x.run("xdotool", "key", "Escape")
                wait_until(lambda: not [p for p in grab.popups() if p[0] not in before], 30, what="the list closed")
                self.assertLess(sum(colour) / 3, 100, f"the list of «{field}» is light: {colour}")


class Disconnect(unittest.TestCase):
    def test_disconnect_in_the_settings_stops_the_video_and_says_so(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}])
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_picture()
        self.assertEqual(desk.tray.click("Настройки…"), ["ok"])
        desk.wait_state("settings")
        desk.wait_text("settings", "button.settings__connect", "^Отключиться$")
        desk.click("settings", "button.settings__connect")
        desk.wait_log(r"^\[info\] нажали «Отключиться»$")
        desk.wait_saved(lambda s: s["connected"] is False, "connected false")
        desk.wait_text("widget", ".widget__placeholder-text", "^Отключено$")
        desk.click("settings", "button.settings__secondary", "Отмена")
        desk.wait_state("settings", "IsUnMapped")
        desk.wait_find("widget", ".widget__placeholder-text", "Отключено")
        desk.screenshot("disconnected")  # over the camera's last snapshot


if __name__ == "__main__":
    unittest.main()
