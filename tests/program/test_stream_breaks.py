"""Why the native stream broke, told truly: after warmed switches (which move libmpv's first
instance, the one that gets ffmpeg's log lines, to the standby) a stopped server is «Сервер не
отвечает» and a stream refused with a 401 that names no auth scheme raises the login latch and
stops the traffic; a server away for half a minute under a playing stream is «Сервер не
отвечает» through the outage and the picture comes back after it, and the reason follows what
the retries find; a camera at one frame in 15 s plays on without a break; a stream that stalls
right after its head is a break within the watch's first-frame bound."""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

WARMED = r"mpv: (камера \d+ — из прогретого потока|прогретый поток камеры \d+ дозрел)"
LATCHED = (r"^\[error\] сервер не принял логин и пароль \(поток\) — видео и опросы "
           r"остановлены до сохранения настроек или «Подключиться»$")
BREAK = r"mpv: поток замер|mpv: поток оборвался"
PLACEHOLDER = ".widget__placeholder-text"


class StreamBreaks(unittest.TestCase):
    def after_warmed_switches(self, switches):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}, {"id": 2, "name": "Склад"}], sub_size="480x270",
                    preset="ultrafast")
        s = desk.standin
        desk.start(desk.settings_for(cycle={"enabled": True, "cameras": [1, 2], "periodSecs": 8}))
        desk.wait_state("widget")
        wait_until(lambda: desk.count(WARMED) >= switches, 150,
                   what=f"{switches} warmed switches")

        port = s.port
        s.stop()
        desk.wait_text("widget", PLACEHOLDER, "^Сервер не отвечает$", 40)
        desk.screenshot(f"server-away-{switches}")

        # The server is back and refuses every stream with a 401 that names no scheme.
        s.start(port=port)
        s.fault(route="stream", action="status", status=401, count=None)
        desk.wait_log(LATCHED, 40)
        desk.wait_text("widget", PLACEHOLDER, "^Неверный логин или пароль$", 30)
        asked = len(s.requests("stream"))
        time.sleep(4)  # longer than a retry's 3 s: the scenario is the silence
        self.assertEqual(len(s.requests("stream")), asked, desk.log()[-3000:])

    def test_after_one_warmed_switch(self):
        self.after_warmed_switches(1)

    def test_after_two_warmed_switches(self):
        self.after_warmed_switches(2)

    def test_server_away_mid_stream(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_picture()
        port = s.port
        s.stop()
        down = time.monotonic()
        desk.wait_text("widget", PLACEHOLDER, "^Сервер не отвечает$", 28)
        while time.monotonic() - down < 30:  # the scenario is a 30 s outage: the reason holds through the retries
            self.assertEqual(desk.text("widget", PLACEHOLDER), "Сервер не отвечает", desk.log()[-3000:])
            time.sleep(1)
        s.start(port=port)
        # The poster under the status shows the camera's colours too: the live picture is the one
        # without the status over it.
        wait_until(lambda: desk.find("widget", PLACEHOLDER) is None, 60, what="the status gone")
        desk.wait_picture()

    def test_the_reason_follows_the_retries(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_picture()
        # The server answers, refusing the stream: the stream is broken ...
        s.fault(route="stream", status=503, count=None)
        s.drop(camera=1)
        desk.wait_text("widget", PLACEHOLDER, "^Поток не открывается$", 40)
        # ... until the retries find no server.
        s.stop()
        desk.wait_text("widget", PLACEHOLDER, "^Сервер не отвечает$", 40)

    def test_slow_camera_plays_without_a_break(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "frame_interval": 15}], sub_size="480x270")
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"mpv: первый кадр", 60)
        wait_until(lambda: desk.find("widget", ".widget__placeholder") is None, 30, what="the widget playing")
        end = time.monotonic() + 90
        while time.monotonic() < end:  # the scenario is 90 s of a slow camera
            self.assertEqual(desk.count(BREAK), 0, desk.log()[-3000:])
            self.assertIsNone(desk.find("widget", ".widget__placeholder"))
            time.sleep(1)
        desk.wait_picture()

    def test_stall_right_after_the_head_is_a_break(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        s.fault(route="stream", camera=1, action="stall", after=0)
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        asked = time.monotonic()
        desk.wait_log(r"mpv: поток замер — первого кадра нет \d+ с$", 40)
        self.assertLess(time.monotonic() - asked, 30)
        desk.wait_picture()


if __name__ == "__main__":
    unittest.main()
