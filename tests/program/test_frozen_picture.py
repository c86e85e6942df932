"""A frozen picture never passes for live on the native path: a stream that stalls with its
connection open is opened again and the widget stops showing it as playing, and a switch to a
warmed camera whose stream has ended opens it afresh, the widget's status following. A camera
whose clock jumps ahead is no frozen picture: it plays on across the jump."""

import re
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

STALLED = r"^\[info\] mpv: поток замер — нового кадра нет \d+ с$"
JUMPED = r"mpv: время кадров прыгнуло вперёд на \d+ с"


def camera_of(entry):
    return int(re.search(r"/cameras/(\d+)/", entry["path"]).group(1))


class FrozenPicture(unittest.TestCase):
    def playing(self, desk):
        """The widget shows the native picture as live: no placeholder over it."""
        return desk.find("widget", ".widget__placeholder") is None

    def test_stalled_stream_leaves_playing_and_is_opened_again(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        # Every stream of the camera sends for 4 s, then nothing, its connection left open.
        s.fault(route="stream", camera=1, action="stall", after=4, count=None)
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"mpv: первый кадр", 60)
        wait_until(lambda: self.playing(desk), 30, what="the widget playing")

        desk.wait_log(STALLED, 60)
        wait_until(lambda: not self.playing(desk), 30, what="the widget no longer playing")
        desk.screenshot("stalled")
        desk.wait_text("widget", ".widget__placeholder-text", "^Поток не открывается$", 30)
        wait_until(lambda: len(s.requests("stream")) >= 2, 30, what="the stream opened again")

        # The stall is lifted: the next connection plays on, and so does the widget.
        lifted = time.time()
        s.clear_faults()
        s.wait_for_request(lambda e: e["route"] == "stream" and e["time"] >= lifted, 60)
        stalls = desk.count(STALLED)
        desk.wait_picture()
        wait_until(lambda: self.playing(desk), 30, what="the widget playing again")
        time.sleep(16)  # longer than the 4 s of stream and the 10 s without a frame
        self.assertEqual(desk.count(STALLED), stalls, desk.log()[-3000:])
        self.assertTrue(self.playing(desk))
        desk.wait_picture()

    def test_switch_to_a_warm_up_that_ended_opens_the_camera_afresh(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}, {"id": 2, "name": "Склад"}], sub_size="480x270",
                    preset="ultrafast")
        s = desk.standin
        desk.start(desk.settings_for(cycle={"enabled": True, "cameras": [1, 2], "periodSecs": 8}))
        desk.wait_state("widget")
        desk.wait_log(r"mpv: первый кадр", 60)

        # Camera 2's warm-up starts 4 s before each switch; its stream is ended the moment the
        # warm-up plays. (An "end" fault 2 s after the head loses the race to the switch when the
        # stand-in's encoder starts slowly, as on a busy machine.) The switches are watched until
        # one comes after the end of its warm-up.
        ended_at = set()

        def switch_after_the_end():
            warming, ended = False, False
            for n, line in enumerate(desk.log().splitlines()):
                if re.search(r"mpv: прогрев камеры \d+ — выясняю адрес потока", line):
                    warming, ended = "камеры 2 " in line, False
                elif warming and "mpv (прогрев): воспроизведение пошло" in line and n not in ended_at:
                    ended_at.add(n)
                    s.drop(camera=2)
                elif warming and "mpv (прогрев): поток закончился" in line:
                    ended = True
                elif ended and re.search(r"mpv: камера 2 — из прогретого потока|"
                                         r"mpv: прогретого потока для камеры 2 нет — открываю с нуля", line):
                    return line
            return None

        line = wait_until(switch_after_the_end, 150, interval=0.02,
                          what="a switch to camera 2 after its warm-up ended")
        switched, seen = time.monotonic(), time.time()
        self.assertIn("открываю с нуля", line, desk.log()[-3000:])
        self.assertRegex(desk.log(), r"mpv: прогрев камеры 2 закончился — переключение откроет её с нуля")
        # The switch tells the widget "connecting" at once, not a dead camera's last frame as live.
        wait_until(lambda: not self.playing(desk), 10, what="the widget no longer playing after the switch")
        self.assertLess(time.monotonic() - switched, 10)
        desk.screenshot("switched")
        # Its warm-up asked for the stream 3 s or more before the switch.
        s.wait_for_request(lambda e: e["route"] == "stream" and camera_of(e) == 2 and e["time"] >= seen - 1.5, 30)
        desk.wait_picture()

    def plays_across_a_clock_jump(self, codec):
        """The camera's clock jumps an hour ahead 8 s into each stream: the picture keeps moving
        across the jump, with no stall, no failure shown and no second connection."""
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "codec": codec, "clock_jump": [8, 3600]}],
                    sub_size="480x270", preset="ultrafast")
        desk.start(desk.settings_for())
        desk.wait_state("widget")
        desk.wait_log(r"mpv: первый кадр", 60)
        wait_until(lambda: self.playing(desk), 30, what="the widget playing")
        x, y, w, h = desk.geometry("widget")
        # How long the picture has stayed the same, sampled until well past the jump.
        started = changed = time.monotonic()
        longest, last, jumped_at = 0.0, None, None
        while jumped_at is None or time.monotonic() - jumped_at < 12:
            picture = desk.pixels((x + w // 4, y + h // 4, w // 2, h // 2))
            now = time.monotonic()
            if picture != last:
                changed, last = now, picture
            longest = max(longest, now - changed)
            self.assertTrue(self.playing(desk), f"the widget stopped playing\n{desk.log()[-3000:]}")
            if jumped_at is None and desk.count(JUMPED):
                jumped_at = now
            self.assertLess(now - started, 90, f"no clock jump seen\n{desk.log()[-3000:]}")
        desk.screenshot("after-jump")
        # A frozen jump holds the last frame until the stall watch reopens the stream, 10 s on.
        self.assertLess(longest, 3, desk.log()[-3000:])
        self.assertEqual(desk.count(STALLED), 0, desk.log()[-3000:])
        self.assertEqual(len(desk.standin.requests("stream")), 1, desk.log()[-3000:])

    def test_h264_camera_plays_across_a_clock_jump_ahead(self):
        self.plays_across_a_clock_jump("avc")

    def test_h265_camera_plays_across_a_clock_jump_ahead(self):
        self.plays_across_a_clock_jump("hevc")


if __name__ == "__main__":
    unittest.main()
