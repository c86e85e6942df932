"""The native video path in the real program under a private X session with a compositor:
the stand-in server's live ffmpeg stream drawn by libmpv in the video window under the
widget, a dropped stream retried, a refused login latched, and a warmed camera switch."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from standin import Standin  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
VIDEO = "Тивра Келм — видео"
BOUNDS = {"x": 300, "y": 200, "width": 480, "height": 270}


def artifacts():
    d = os.environ.get("TK_ARTIFACTS")
    if d:
        Path(d).mkdir(parents=True, exist_ok=True)
    return d


class Program(unittest.TestCase):
    """The stand-in server, a private X session and the program's settings directory."""

    cameras = [{"id": 1}]
    compositor = True

    def setUp(self):
        self.standin = Standin(cameras=self.cameras)
        self.standin.start()
        self.addCleanup(self.standin.stop)
        self.x = XSession(compositor=self.compositor)
        self.x.__enter__()
        self.addCleanup(self.x.close)
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, **config):
        settings = {"server": self.standin.server(), "camera": 1, "connected": True, "window": BOUNDS}
        settings.update(config)
        (self.dir / "tivra-kelm.json").write_text(json.dumps(settings))
        self.prog = self.x.start_program(self.dir)
        return self.prog

    def count(self, pattern):
        return len(re.findall(pattern, self.prog.log()))

    def wait_count(self, pattern, n, timeout=30):
        wait_until(lambda: self.count(pattern) >= n, timeout, what=f"{n} × {pattern!r}\n{self.prog.log()}")

    def window(self, title):
        return wait_until(lambda: (self.x.windows_named(title) or [None])[0], 30, what=title)

    def pixels(self, rect):
        """The screen's pixels in rect (x, y, w, h) as rows of (r, g, b)."""
        shot = self.dir / "screen.png"
        self.x.screenshot(shot)
        if artifacts():
            shutil.copy(shot, Path(artifacts()) / f"{self.id()}.png")
        x, y, w, h = rect
        raw = subprocess.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "rgb:-"],
                             capture_output=True, check=True).stdout
        return [[tuple(raw[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]


class NativeVideo(Program):
    def test_camera_plays_in_the_video_window_under_the_widget(self):
        self.start()
        self.prog.wait_for_line(r"^\[info\] mpv: первый кадр 480×270$", 60)
        widget, video = self.window(WIDGET), self.window(VIDEO)
        wait_until(lambda: self.x.map_state(video) == "IsViewable", 10, what="the video window shown")
        self.assertEqual(self.x.geometry(video), self.x.geometry(widget))
        order = self.x.stacking()
        self.assertEqual(order.index(video) + 1, order.index(widget), "directly below the widget")

        x, y, w, h = self.x.geometry(widget)
        rows = self.pixels((x, y, w, h))
        background = self.pixels((x - 20, y - 20, 1, 1))[0][0]
        # The stand-in's test picture: six saturated bars across the middle of the frame.
        middle = rows[h // 2]
        bars = {tuple(v // 32 for v in middle[int((i + 0.5) * w / 6)]) for i in range(6)}
        self.assertGreaterEqual(len(bars), 5, middle[::40])
        self.assertNotIn(tuple(v // 32 for v in background), bars)
        # The window's corners are cut round like the widget's, so the desktop shows there.
        self.assertEqual(rows[0][0], background)
        self.assertEqual(rows[h - 1][w - 1], background)
        # And it moves on screen: the stand-in's picture changes every frame, one held would not.
        middle = (x + w // 4, y + h // 4, w // 2, h // 2)
        first = self.pixels(middle)
        wait_until(lambda: self.pixels(middle) != first, 30, what="the picture moving on screen")

    def test_ending_while_playing_exits_cleanly_and_saves(self):
        # The video record outlives the event loop; tearing it down off the main thread crashed.
        self.start()
        self.prog.wait_for_line(r"^\[info\] mpv: первый кадр 480×270$", 60)
        (self.dir / "tivra-kelm.json").unlink()
        self.prog.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.prog.wait_exit(30), 0, self.prog.log())
        self.assertTrue((self.dir / "tivra-kelm.json").exists(), "the exit saved the settings")

    def test_dropped_stream_is_retried_three_seconds_later(self):
        self.start()
        self.prog.wait_for_line(r"mpv: первый кадр", 60)
        dropped = time.time()
        self.assertGreaterEqual(self.standin.drop(camera=1), 1)
        self.prog.wait_for_line(r"^\[info\] mpv: поток оборвался.* — повтор через 3 с \(попытка 1\)$", 20)
        self.prog.wait_for_line(r"^\[info\] mpv: поток вернулся с 2-й попытки$", 30)
        self.wait_count(r"mpv: первый кадр", 2)
        # libmpv's connections; the break's probe of the server asks for one byte beside them.
        streams = [e for e in self.standin.requests("stream") if ["Range", "bytes=0-0"] not in e["headers"]]
        self.assertEqual(len(streams), 2)
        self.assertGreaterEqual(streams[1]["time"] - dropped, 2.9)
        self.assertEqual(len(self.standin.requests("stream")), 3)

    def test_refused_login_raises_the_latch_and_stops_retrying(self):
        self.start()
        self.prog.wait_for_line(r"mpv: первый кадр", 60)
        # From now on the server refuses the stream's login, asking for credentials again.
        self.standin.fault(route="stream", status=401, count=None,
                           headers=[["WWW-Authenticate", 'Basic realm="standin"']])
        self.standin.drop(camera=1)  # a break: retried once, into the refusal
        self.prog.wait_for_line(r"mpv: (поток оборвался.*|сервер ответил на поток 401) — сервер не принял логин и пароль, "
                                r"не переподключаюсь", 30)
        self.prog.wait_for_line(r"^\[error\] сервер не принял логин и пароль \(поток\)", 10)
        asked = len(self.standin.requests("stream"))
        retries = self.count(r"повтор через 3 с")
        time.sleep(4.5)  # longer than the 3 s a retry would wait
        self.assertEqual(len(self.standin.requests("stream")), asked, self.prog.log())
        self.assertEqual(self.count(r"повтор через 3 с"), retries)


class WithoutCompositor(Program):
    compositor = False

    def test_the_page_plays_when_the_screen_is_not_composited(self):
        self.start()
        self.prog.wait_for_line(r"^\[error\] нативное видео не поднялось, играет webview: окно видео: "
                                r"экран без композитного менеджера", 60)
        self.window(WIDGET)
        self.assertEqual(self.x.windows_named(VIDEO), [])
        self.assertEqual(self.count(r"mpv: открываю"), 0)


class WarmedSwitch(Program):
    cameras = [{"id": 1}, {"id": 2}]

    def test_cycling_switches_to_the_warmed_camera_without_connecting(self):
        self.start(cycle={"enabled": True, "cameras": [1, 2], "periodSecs": 7})
        self.prog.wait_for_line(r"mpv: первый кадр", 60)
        self.prog.wait_for_line(r"^\[info\] mpv \(прогрев\): воспроизведение пошло$", 30)
        self.prog.wait_for_line(r"^\[info\] mpv: камера 2 — из прогретого потока$", 30)
        # The page warms the next camera 4 s ahead; on a busy machine the stream may need longer,
        # and the switch then waits up to 2 s for its first frame: shown either way without
        # «Подключение».
        self.prog.wait_for_line(r"mpv: (кадр прогретого потока готов \(\d+ мс прогрева\) — показываю сразу"
                                r"|прогретый поток камеры 2 дозрел \(\d+ мс прогрева\) — показываю, «Подключения» не было)", 30)
        # One connection per camera: the switch opened nothing new.
        self.assertEqual(self.count(r"mpv: открываю "), 1)
        self.assertEqual(sorted(re.search(r"/cameras/(\d+)/", e["path"]).group(1)
                                for e in self.standin.requests("stream")), ["1", "2"])


if __name__ == "__main__":
    unittest.main()
