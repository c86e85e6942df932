"""A user's first day with the real program, by pointer and keyboard: the settings window comes
first; the user types the server, checks it with «Подключиться», picks a camera and saves; the
widget shows the camera inside its rounded frame, with its overlays on hover; a double press
maximizes and restores it; it goes to the tray and comes back through the tray; «Выход» ends
the program with the settings saved."""

import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from standin import basic_header, header  # noqa: E402
from xsession import wait_until  # noqa: E402

CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор"}, {"id": 3, "name": "Склад"}]


class FirstDay(unittest.TestCase):
    def test_first_day(self):
        desk = Desk(self, cameras=CAMERAS, sub_size="480x270")
        desk.start()
        s = desk.standin

        # Nothing configured yet: the settings window, and no widget.
        desk.wait_state("settings")
        self.assertEqual(desk.state("widget"), "IsUnMapped")
        desk.wait_text("settings", ".settings__blocker", "^Укажите адрес сервера$")
        desk.type("settings", "field:Адрес сервера", "127.0.0.1")
        desk.type("settings", "field:Web-порт", str(s.port))
        desk.type("settings", "field:Логин", s.login)
        desk.type("settings", "field:Пароль", s.password)
        desk.wait_text("settings", ".settings__blocker", "^Проверьте связь с сервером — нажмите «Подключиться»$")

        desk.click("settings", "button.settings__connect")
        desk.wait_text("settings", ".settings__message--ok", "^Камер найдено: 3$")
        listed = s.wait_for_request(lambda e: e["route"] == "cameras")
        self.assertEqual(header(listed, "Authorization"), basic_header(s.login, s.password))
        for cam in CAMERAS:
            self.assertIsNotNone(desk.find("settings", "field:" + cam["name"]), cam["name"])
        desk.click("settings", ".settings__camera-list label", "Двор")
        wait_until(lambda: desk.find("settings", "field:Двор")["checked"], 10, what="Двор picked")
        wait_until(lambda: desk.find("settings", ".settings__blocker") is None, 10, what="nothing blocks Save")
        desk.screenshot("settings")

        desk.click("settings", "button.settings__primary", "Сохранить")
        desk.wait_state("settings", "IsUnMapped")
        desk.wait_state("widget")
        saved = desk.saved()
        self.assertEqual(saved["server"], s.server())
        self.assertEqual((saved["camera"], saved["connected"], saved["logging"]), (2, True, True))
        self.assertEqual(stat.S_IMODE(desk.file.stat().st_mode), 0o600)

        # The widget shows camera 2 inside its rounded frame.
        desk.wait_picture()
        desk.wait_log(r"mpv: первый кадр")
        self.assertTrue(s.requests("stream"), "the stream was asked for")
        self.assertEqual({e["path"].split("/")[2] for e in s.requests("stream")}, {"2"})
        desk.screenshot("widget")

        # Hovered: the camera's name and the toolbar.
        desk.hover("widget")
        desk.wait_find("widget", ".widget__name--visible")
        self.assertEqual(desk.text("widget", ".widget__name"), "Двор")
        desk.wait_find("widget", ".widget__toolbar--visible")
        for title in ("Настройки", "Свернуть в трей"):
            self.assertIsNotNone(desk.find("widget", ".widget__toolbar button", title), title)
        desk.screenshot("hovered")

        # A double press maximizes over the monitor with the main stream; another restores.
        before = desk.geometry("widget")
        desk.click("widget", ".widget__video", double=True)
        wait_until(lambda: desk.geometry("widget") == (0, 0, 1280, 800), 30, what="the widget maximized")
        desk.wait_log(r"^\[info\] разворот на монитор «[^»]+» 1280×800 у 0,0$")
        s.wait_for_request(lambda e: e["route"] == "stream" and "/cameras/2/streaming/main." in e["path"], 30)
        desk.wait_picture(rounded=False)
        desk.screenshot("maximized")
        desk.click("widget", ".widget__video", double=True)
        wait_until(lambda: desk.geometry("widget") == before, 30, what="the widget restored")

        # To the tray by its toolbar button, and back through the tray.
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Свернуть в трей")
        desk.wait_state("widget", "IsUnMapped")
        desk.wait_log(r"^\[info\] виджет спрятан в трей$")
        self.assertEqual(desk.tray.click("Показать виджет"), ["ok"])
        desk.wait_state("widget")
        self.assertEqual(desk.geometry("widget"), before)
        desk.wait_picture()

        # «Выход» from the tray: the program ends at once with the settings kept.
        self.assertEqual(desk.tray.click("Выход"), ["ok"])
        self.assertEqual(desk.prog.wait_exit(60), 0)
        saved = desk.saved()
        self.assertEqual((saved["camera"], saved["server"]["host"]), (2, "127.0.0.1"))
        self.assertIn("[info] старт linux 0.1.0", desk.log_file())


if __name__ == "__main__":
    unittest.main()
