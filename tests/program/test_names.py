"""Camera names that would disguise themselves, from the stand-in: one holding U+202E (which
would draw "evil" as "live") and one of 2,000 characters, in the widget's menu, the settings
list and the widget's badge. Screenshots of each go to TK_ARTIFACTS when it is set."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from grab import Grab  # noqa: E402
from xsession import wait_until  # noqa: E402

OVERRIDE = "\u202Eevil"
LONG = ("Очень длинное имя камеры " * 80)[:1999] + "!"
CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": OVERRIDE}, {"id": 3, "name": LONG}]

# For each element: its box, whether its text is cut, the CSS that isolates and cuts it, its
# tooltip, and the left edges of its first four characters as drawn.
_LOOK = """(() => [...document.querySelectorAll(%s)].map(el => {
  const r = el.getBoundingClientRect(), s = getComputedStyle(el), text = el.firstChild;
  const lefts = [];
  for (let i = 0; text && i < Math.min(4, text.length); i++) {
    const range = document.createRange();
    range.setStart(text, i);
    range.setEnd(text, i + 1);
    lefts.push(range.getBoundingClientRect().left);
  }
  return {text: el.textContent.trim(), right: r.right, cut: el.scrollWidth > el.clientWidth,
          overflow: s.textOverflow, bidi: s.unicodeBidi, title: el.title, lefts,
          width: document.documentElement.clientWidth};
}))()"""


def in_order(lefts):
    return all(a < b for a, b in zip(lefts, lefts[1:]))


class Names(unittest.TestCase):
    def setUp(self):
        self.desk = Desk(self, cameras=CAMERAS, sub_size="320x180")
        self.desk.start(self.desk.settings_for(camera=3))
        self.desk.wait_state("widget")
        self.desk.wait_log(r"камер получено: 3\b", 60)
        self.grab = Grab(self.desk.x.display)
        self.addCleanup(self.grab.close)

    def look(self, page, selector):
        return self.desk.pages.evaluate(page, _LOOK % f"{selector!r}")

    def check_names(self, shown, where):
        """The override is left out and the letters are drawn in their order; the long name is
        cut inside its place, with an ellipsis, and isolated like every name."""
        by_text = {s["text"]: s for s in shown}
        evil = by_text.get("evil")
        self.assertIsNotNone(evil, f"{where}: no «evil» among {[s['text'][:20] for s in shown]}")
        self.assertTrue(in_order(evil["lefts"]), f"{where}: «evil» drawn out of order: {evil['lefts']}")
        long = by_text.get(LONG)
        self.assertIsNotNone(long, f"{where}: no long name")
        self.assertTrue(long["cut"], f"{where}: the long name is not cut")
        self.assertLessEqual(long["right"], long["width"], f"{where}: the long name runs out of the window")
        for s in shown:
            self.assertEqual((s["overflow"], s["bidi"]), ("ellipsis", "isolate"), f"{where}: {s['text'][:20]}")
        return long

    def test_the_badge_and_the_settings_list(self):
        self.desk.hover("widget")
        self.desk.wait_find("widget", ".widget__name--visible")
        badge = self.look("widget", ".widget__name")[0]
        self.assertTrue(badge["cut"], "the badge does not cut the long name")
        self.assertLessEqual(badge["right"], badge["width"] - 100, "the badge runs under the toolbar")
        self.assertEqual((badge["overflow"], badge["bidi"]), ("ellipsis", "isolate"))
        x, y, w, _ = self.desk.geometry("widget")
        self.wait_drawn((x, y, w, 40), "the badge")
        self.desk.screenshot("badge")

        self.desk.pages.invoke("widget", "open_settings")
        self.desk.wait_state("settings")
        self.desk.wait_find("settings", ".settings__camera-name", LONG)
        long = self.check_names(self.look("settings", ".settings__camera-name"), "settings list")
        self.assertEqual(long["title"], LONG, "the full name as the tooltip")
        self.wait_drawn(self.desk.geometry("settings"), "the settings page")
        self.desk.screenshot("settings-list")

    def test_the_menu_is_as_wide_as_a_cut_name_and_tells_the_full_one(self):
        x, y, w, h = self.desk.geometry("widget")
        self.desk.move(x + 20, y + 20)
        self.desk.move(x + 21, y + 20)
        self.desk.x.run("xdotool", "click", "3")
        menu = wait_until(lambda: ([p for p in self.grab.popups() if p[1][3] > 50] or [None])[0], 30, what="the menu")
        wid, (mx, my, mw, mh) = menu
        self.desk.screenshot("menu")
        screen_width = int(self.desk.x.run("xdpyinfo").stdout.split("dimensions:")[1].split("x")[0])
        self.assertLess(mw, screen_width // 2, "the menu is as wide as its long name")
        # The pointer on the long name's row (the third item) shows its full text in a tooltip.
        rows = self.item_rows((mx, my, mw, mh))
        self.assertGreaterEqual(len(rows), 5, f"the menu's items at {rows}")
        self.desk.move(mx + mw // 2, my + rows[2] - 1)
        self.desk.move(mx + mw // 2, my + rows[2])
        try:
            tip = wait_until(lambda: [p for p in self.grab.popups() if p[0] != wid and p[1][3] > 3 * 20] or None,
                             30, what="a tooltip of many lines")[0]
        except TimeoutError:
            self.desk.screenshot("no-tooltip")
            raise
        self.desk.screenshot("menu-tooltip")
        self.desk.x.run("xdotool", "key", "Escape")

    def wait_drawn(self, rect, what):
        """Until text shows in rect: more colours than a background and a frame have."""
        wait_until(lambda: len({p for row in self.desk.pixels(rect) for p in row}) > 20, 30, interval=0.2,
                   what=f"{what} drawn")

    def item_rows(self, rect):
        """The middle row of each band of rows that holds anything but the menu's background,
        separators (a line or two) left out."""
        rows = self.desk.pixels(rect)
        background = max({p for row in rows for p in row}, key=lambda p: sum(r.count(p) for r in rows))
        inked = [any(max(abs(a - b) for a, b in zip(p, background)) > 48 for p in row[4:-4]) for row in rows]
        bands, start = [], None
        for i, ink in enumerate(inked + [False]):
            if ink and start is None:
                start = i
            elif not ink and start is not None:
                if i - start > 3:
                    bands.append((start + i) // 2)
                start = None
        return bands


if __name__ == "__main__":
    unittest.main()
