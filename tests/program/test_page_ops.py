"""Every page operation the pages use, caused as a user causes it and carried by the real page
through the real program: the widget's menu (right click, then a camera by the keyboard or by
the pointer, «Настройки…», «Выход», or nothing), the move drag, the resize drag from an edge, and the
settings window fitting its height.

Each operation's request and the program's reply text are compared with the recording in
ui/src/testing/recorded/page-ops.json, which the page tests' fake program answers from: a change
of either side fails here or there. TK_RECORD_PAGE_OPS=1 writes the live exchanges over the
recording instead (then look at the diff)."""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

RECORDING = Path(__file__).resolve().parents[2] / "ui" / "src" / "testing" / "recorded" / "page-ops.json"
CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор"}, {"id": 3, "name": "Склад"}]
# Sizes follow the screen and the fonts: any positive whole number stands for any other.
SIZES = {"width", "height"}


def same(live, recorded, key=None):
    if key in SIZES and isinstance(live, int) and isinstance(recorded, int):
        return live > 0 and recorded > 0
    if isinstance(live, dict) and isinstance(recorded, dict):
        return live.keys() == recorded.keys() and all(same(live[k], recorded[k], k) for k in live)
    if isinstance(live, list) and isinstance(recorded, list):
        return len(live) == len(recorded) and all(same(a, b) for a, b in zip(live, recorded))
    return type(live) is type(recorded) and live == recorded


def exchanges(ops):
    """The recorded form of the page's operations: the reply as the program's own text, parsed
    once so that the file stays readable."""
    return [{"op": o["op"], "args": o["args"], "reply": json.loads(o["reply"])} for o in ops]


class PageOps(unittest.TestCase):
    def setUp(self):
        self.desk = Desk(self, cameras=CAMERAS, sub_size="480x270")

    # ---- the recording ----

    def check_recorded(self, case, ops):
        live = exchanges(ops)
        cases = json.loads(RECORDING.read_text(encoding="utf-8")) if RECORDING.exists() else {}
        if os.environ.get("TK_RECORD_PAGE_OPS") == "1":
            cases[case] = live
            RECORDING.parent.mkdir(parents=True, exist_ok=True)
            RECORDING.write_text(json.dumps(dict(sorted(cases.items())), ensure_ascii=False, indent=2) + "\n",
                                 encoding="utf-8")
            return
        self.assertIn(case, cases, f"no recording of {case!r}; record it with TK_RECORD_PAGE_OPS=1")
        self.assertTrue(same(live, cases[case]),
                        f"{case}: the real exchange is no longer the recorded one\nlive:     "
                        f"{json.dumps(live, ensure_ascii=False)}\nrecorded: "
                        f"{json.dumps(cases[case], ensure_ascii=False)}")

    def wait_ops(self, page, count, what):
        """The page's operations once `count` of them have their reply."""
        try:
            return wait_until(lambda: (lambda o: o if len([x for x in o if "reply" in x]) >= count else None)(
                self.desk.pages.ops(page)), 30, what=what)
        except TimeoutError:
            self.fail(f"{what}: {self.desk.pages.ops(page)}\n{self.desk.log()[-3000:]}")

    # ---- the menu ----

    def popup_menu(self):
        """The program's mapped pop-up menu: (x, y, width, height)."""
        def find():
            out = self.desk.x.run("xwininfo", "-root", "-children").stdout
            for wid in (int(w, 16) for w in
                        (line.split()[0] for line in out.splitlines() if line.strip().startswith("0x"))):
                kind = self.desk.x.run("xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE").stdout
                if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind and self.desk.x.map_state(wid) == "IsViewable":
                    return self.desk.x.geometry(wid)
            return None
        try:
            return wait_until(find, 30, what="the widget's menu")
        except TimeoutError:
            self.desk.screenshot("no-menu")
            self.fail(f"no menu opened\n{self.desk.log()[-3000:]}")

    def right_click(self, dx=100, dy=100):
        x, y, _, _ = self.desk.geometry("widget")
        self.desk.move(x + dx - 1, y + dy)
        self.desk.move(x + dx, y + dy)
        self.desk.x.run("xdotool", "click", "3")
        return self.popup_menu()

    def item_rows(self, menu, count):
        """The middle row of each of the open menu's `count` items, top to bottom, once it shows
        them all."""
        seen = []
        try:
            return wait_until(lambda: (lambda r: seen.append(r) or (r if len(r) == count else None))(
                self.ink_bands(menu)), 30, interval=0.2, what=f"{count} items in the menu")
        except TimeoutError:
            self.desk.screenshot("menu-items")
            self.fail(f"the menu's items at {seen[-1]}, not {count} of them")

    def ink_bands(self, menu):
        """The bands of rows that hold anything but the menu's own background, separators (a
        line or two) left out: the middle row of each."""
        rows = self.desk.pixels(menu)
        background = max({p for row in rows for p in row}, key=lambda p: sum(r.count(p) for r in rows))
        inked = [sum(1 for p in row[4:-4] if max(abs(a - b) for a, b in zip(p, background)) > 48) > 0
                 for row in rows]
        bands, start = [], None
        for i, ink in enumerate(inked + [False]):
            if ink and start is None:
                start = i
            elif not ink and start is not None:
                if i - start >= 5:
                    bands.append(menu[1] + (start + i) // 2)
                start = None
        return bands

    def keys(self, *keys):
        self.desk.x.run("xdotool", "key", *keys)

    def items(self, ops):
        return [o for o in ops if o["op"] == "menu.popup"][-1]["args"]["items"]

    def test_the_menu_by_keyboard_and_the_settings_window_it_opens(self):
        desk = self.desk
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"камер получено: 3")
        desk.pages.record_ops("widget")

        # Right click: the widget takes the focus, then its menu opens at the pointer.
        self.right_click()
        desk.screenshot("menu")
        wait_until(lambda: desk.active_window() == desk.ids["widget"], 30, what="the widget focused")
        ops = self.wait_ops("widget", 1, "the focus")
        self.assertEqual([o["op"] for o in ops], ["window.set_focus", "menu.popup"])
        self.assertEqual(self.items(ops), [
            {"text": "Вход", "checked": True}, {"text": "Двор", "checked": False},
            {"text": "Склад", "checked": False}, {"separator": True}, {"text": "Настройки…"},
            {"separator": True}, {"text": "Выход"}])
        # The second camera, by the keyboard.
        self.keys("Down", "Down", "Return")
        ops = self.wait_ops("widget", 2, "the menu's answer")
        self.assertEqual(json.loads(ops[1]["reply"]), {"ok": {"chosen": 1}})
        desk.wait_saved(lambda s: s["camera"] == 2, "camera 2 chosen")
        desk.standin.wait_for_request(lambda e: e["route"] == "stream" and "/cameras/2/" in e["path"], 30)
        self.check_recorded("menu: the second camera by the keyboard", ops)

        # Escape closes it with nothing chosen; nothing changes.
        desk.pages.record_ops("widget")
        self.right_click()
        self.keys("Escape")
        ops = self.wait_ops("widget", 2, "the menu closed")
        self.assertEqual(self.items(ops)[:2], [{"text": "Вход", "checked": False}, {"text": "Двор", "checked": True}])
        self.check_recorded("menu: closed by Escape", ops)
        self.assertEqual(desk.saved()["camera"], 2)

        # «Настройки…» shows the settings window, which fits its height to its content.
        desk.pages.record_ops("widget")
        desk.pages.record_ops("settings")
        self.right_click()
        self.keys("Down", "Down", "Down", "Down", "Return")
        ops = self.wait_ops("widget", 2, "the menu's answer")
        self.assertEqual(json.loads(ops[1]["reply"]), {"ok": {"chosen": 4}})
        self.check_recorded("menu: «Настройки…» by the keyboard", ops)
        desk.wait_state("settings")
        self.fit_settings_height()

    def fit_settings_height(self):
        """The user edits the server's port: the settings page grows by the hint to check the
        server again, asks for its window's size and sets the height; the window takes it."""
        desk = self.desk
        desk.type("settings", "field:Web-порт", "9786")
        desk.wait_find("settings", ".settings__hint", "Сначала подключитесь")
        # The fit asks for the size again each time the content changes; the one that led to
        # a new height comes just before it.
        ops = wait_until(lambda: (lambda o: o if any(x["op"] == "window.set_size" and "reply" in x for x in o)
                                  else None)(desk.pages.ops("settings")), 30, what="the settings window's fit")
        at = next(i for i, o in enumerate(ops) if o["op"] == "window.set_size")
        self.assertGreater(at, 0, ops)
        ops = ops[at - 1:at + 1]
        self.assertEqual(ops[0]["op"], "window.inner_size", ops)
        asked = json.loads(ops[0]["reply"])["ok"]
        _, _, width, height = desk.geometry("settings")
        self.assertEqual(asked["width"], width, ops)
        wanted = ops[1]["args"]
        self.assertEqual(wanted["width"], width)
        self.assertNotEqual(wanted["height"], asked["height"])
        wait_until(lambda: desk.geometry("settings")[3] == wanted["height"], 30,
                   what=f"the settings window {wanted['height']} high")
        desk.screenshot("settings-fitted")
        self.check_recorded("settings: the height fit", ops)

    def test_the_menu_by_the_pointer(self):
        desk = self.desk
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"камер получено: 3")
        desk.pages.record_ops("widget")
        menu = self.right_click()
        rows = self.item_rows(menu, 5)
        # The third camera, by the pointer.
        desk.move(menu[0] + menu[2] // 2, rows[2])
        desk.move(menu[0] + menu[2] // 2 + 1, rows[2])
        desk.x.run("xdotool", "click", "1")
        ops = self.wait_ops("widget", 2, "the menu's answer")
        self.assertEqual(json.loads(ops[1]["reply"]), {"ok": {"chosen": 2}})
        desk.wait_saved(lambda s: s["camera"] == 3, "camera 3 chosen")
        self.check_recorded("menu: the third camera by the pointer", ops)

        # «Выход» with the right button held from the press and let go over it: the program ends.
        x, y, _, _ = desk.geometry("widget")
        desk.move(x + 100, y + 100)
        desk.x.run("xdotool", "mousedown", "3")
        menu = self.popup_menu()
        rows = self.item_rows(menu, 5)
        desk.move(menu[0] + menu[2] // 2, rows[4])
        desk.move(menu[0] + menu[2] // 2 + 1, rows[4])
        desk.x.run("xdotool", "mouseup", "3")
        self.assertEqual(desk.prog.wait_exit(60), 0)
        self.assertEqual(desk.saved()["camera"], 3)


    def test_the_menu_without_a_camera_list(self):
        desk = self.desk
        desk.standin.fault(route="cameras", status=500, count=None)
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"список камер: ")
        desk.pages.record_ops("widget")
        menu = self.right_click()
        desk.screenshot("menu-without-cameras")
        rows = self.item_rows(menu, 3)
        # Its one camera item cannot be chosen: the click leaves the menu open.
        desk.move(menu[0] + menu[2] // 2, rows[0])
        desk.x.run("xdotool", "click", "1")
        self.assertEqual(self.popup_menu(), menu)
        self.keys("Escape")
        ops = self.wait_ops("widget", 2, "the menu closed")
        self.assertEqual(self.items(ops)[0], {"text": "Список камер недоступен", "enabled": False})
        self.assertEqual(json.loads(ops[1]["reply"]), {"ok": {"chosen": None}})
        self.check_recorded("menu: no camera list, closed without a choice", ops)
        self.assertEqual(desk.saved()["camera"], 1)

    # ---- the drags ----

    def drag(self, grab, by):
        self.desk.x.run("xdotool", "mousemove", *map(str, grab), "mousedown", "1")
        for step in range(1, 11):
            self.desk.move(grab[0] + by[0] * step // 10, grab[1] + by[1] * step // 10)
        self.desk.x.run("xdotool", "mouseup", "1")

    def assert_video_under_widget(self, what):
        video = wait_until(self.desk.video_window, 30, what="the video window")
        try:
            wait_until(lambda: self.desk.x.geometry(video) == self.desk.geometry("widget"), 30,
                       what=f"the video window under the widget {what}")
        except TimeoutError:
            self.desk.screenshot("video-astray")
            self.fail(f"{what}: the video window is at {self.desk.x.geometry(video)}, the widget at "
                      f"{self.desk.geometry('widget')}")

    def test_the_widget_moved_and_resized_by_its_page(self):
        desk = self.desk
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_picture()
        x, y, w, h = desk.geometry("widget")
        self.assert_video_under_widget("at the start")

        # Held and moved by its picture: the page starts the window manager's move.
        desk.pages.record_ops("widget")
        self.drag((x + 60, y + 200), (300, 150))
        wait_until(lambda: desk.geometry("widget")[:2] != (x, y), 30, what="the widget moved")
        moved = desk.geometry("widget")
        self.assertGreater(abs(moved[0] - x) + abs(moved[1] - y), 200, moved)
        self.assertEqual(moved[2:], (w, h))
        self.assert_video_under_widget("after the move")
        ops = self.wait_ops("widget", 1, "the move drag")
        self.check_recorded("widget: the move drag", ops)

        # Its right edge, held while hovered: a resize drag eastwards.
        desk.hover("widget")
        desk.wait_find("widget", ".resize--e")
        grab = desk.point("widget", ".resize--e")
        desk.pages.record_ops("widget")
        self.drag(grab, (120, 0))
        wait_until(lambda: desk.geometry("widget")[2] != w, 30, what="the widget resized")
        wait_until(lambda: desk.geometry("widget")[2] >= w + 100, 30, what="the widget 100 px wider")
        self.assertEqual(desk.geometry("widget")[:2], moved[:2])
        self.assertEqual(desk.geometry("widget")[3], h)
        self.assert_video_under_widget("after the resize")
        ops = self.wait_ops("widget", 1, "the resize drag")
        self.check_recorded("widget: the resize drag from the right edge", ops)
        desk.screenshot("resized")


if __name__ == "__main__":
    unittest.main()
