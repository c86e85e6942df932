"""The program on a desktop set up in its users' own locale, ru_RU.UTF-8: libmpv starts both
for the native video and for the alert sound."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from filewatch import FileReads  # noqa: E402
from xsession import LOCALE, wait_until  # noqa: E402

MPV_REFUSED = ("нативное видео не поднялось", "звук тревоги не поднялся", "Non-C locale")


class RussianDesktop(unittest.TestCase):
    def test_native_video_and_the_alert_sound_start(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "motion": False}], sub_size="480x270")
        reads = FileReads(desk.dir / "alert-37088.wav")
        self.addCleanup(reads.close)
        prog = desk.start(desk.settings_for(detection={"motion": True, "sound": True}))
        environ = Path(f"/proc/{prog.proc.pid}/environ").read_bytes().split(b"\0")
        self.assertIn(f"LC_ALL={LOCALE}".encode(), environ)

        desk.wait_log(r"^\[info\] mpv: первый кадр 480×270$")
        video = wait_until(desk.video_window, 30, what="the video window")
        wait_until(lambda: desk.x.map_state(video) == "IsViewable", 30, what="the video window shown")
        self.assertEqual(desk.x.geometry(video), desk.geometry("widget"))
        desk.wait_picture()

        desk.wait_log(r"^\[info\] опрос детекции: сигналов нет$")
        desk.standin.camera(1, motion=True)
        desk.wait_log(r"^\[info\] детекция: играю сигнал$", 30)
        # libmpv reads the clip it was given: the sound is playing.
        wait_until(reads.reads, 30, what="the alert clip read by libmpv")
        for text in MPV_REFUSED:
            self.assertNotIn(text, desk.log())


if __name__ == "__main__":
    unittest.main()
