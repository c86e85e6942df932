"""A wrong password in the real program: the server's refusal latches, the widget says
«Неверный логин или пароль» and the program stops asking the server; the user opens the
settings from the widget, types the right password, checks and saves, and the camera plays."""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402

LATCHED = (r"^\[error\] сервер не принял логин и пароль \((список камер|RPC|поток)\) — видео и опросы "
           r"остановлены до сохранения настроек или «Подключиться»$")


class WrongPassword(unittest.TestCase):
    def test_refused_login_latches_until_the_settings_are_saved(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(server=s.server(password="wrong-one"), detection={"motion": True}))

        desk.wait_state("widget")
        desk.wait_log(LATCHED)
        desk.wait_text("widget", ".widget__placeholder-text", "^Неверный логин или пароль$")
        desk.wait_find("widget", ".widget__placeholder-action", "Настройки")
        desk.screenshot("latched")
        # Latched: no poll, no stream, no state query, though motion detection is on.
        asked = len(s.requests("rpc")) + len(s.requests("stream"))
        time.sleep(3.5)
        self.assertEqual(len(s.requests("rpc")) + len(s.requests("stream")), asked,
                         [e["path"] for e in s.requests()[-5:]])
        self.assertEqual(desk.count(LATCHED), 1)
        self.assertEqual(desk.count(r"^\[info\] отказ в учётке снят"), 0)

        # The user follows the widget's button; the settings check the stored password again.
        desk.click("widget", ".widget__placeholder-action", "Настройки")
        desk.wait_state("settings")
        desk.wait_text("settings", ".settings__message--error", "^Не удалось подключиться: Неверный логин или пароль$")
        desk.type("settings", "field:Пароль", s.password)
        desk.click("settings", "button.settings__connect")
        desk.wait_text("settings", ".settings__message--ok", "^Камер найдено: 1$")
        desk.click("settings", "button.settings__primary", "Сохранить")
        desk.wait_state("settings", "IsUnMapped")

        desk.wait_log(r"^\[info\] отказ в учётке снят \(сохранены настройки\) — пробую подключиться снова$")
        self.assertEqual(desk.saved()["server"]["password"], s.password)
        desk.wait_state("widget")
        desk.wait_picture()
        desk.wait_log(r"^\[info\] опрос детекции: сигналов нет$")
        self.assertEqual(desk.count(LATCHED), 1)


if __name__ == "__main__":
    unittest.main()
