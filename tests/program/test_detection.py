"""The real program against the stand-in server: a detection on the chosen camera raises the
alert, plays the alert sound from the clip it unpacks beside the settings, and ends 5 s later; a
camera state nested too deep to read is a failed reading, and the poll goes on."""

import json
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import procs  # noqa: E402
from pages import Pages, free_port, inspector_env  # noqa: E402
from standin import Standin  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"


class DetectionAlert(unittest.TestCase):
    def setUp(self):
        self.standin = Standin(cameras=[{"id": 1, "motion": False}], overlay=False, sub_size="320x180")
        self.standin.start()
        self.addCleanup(self.standin.stop)
        self.dir = Path(tempfile.mkdtemp(prefix="tk-detection-"))
        self.addCleanup(shutil.rmtree, self.dir, True)  # after the program has ended
        self.x = XSession()
        self.x.__enter__()
        self.addCleanup(self.x.close)

    def test_motion_raises_the_alert_with_its_sound(self):
        (self.dir / "tivra-kelm.json").write_text(json.dumps({
            "server": self.standin.server(),
            "camera": 1,
            "connected": True,
            "detection": {"motion": True, "sound": True},
        }))
        prog = self.x.start_program(self.dir)
        wait_until(lambda: any(self.x.map_state(w) == "IsViewable" for w in self.x.windows_named(WIDGET)), 60,
                   what="the widget on screen")
        prog.wait_for_line(r"^\[info\] опрос детекции: сигналов нет$", 60)

        self.standin.camera(1, motion=True)
        prog.wait_for_line(r"^\[info\] детекция началась на камере 1, поднимаю виджет$", 30)
        prog.wait_for_line(r"^\[info\] детекция: играю сигнал$", 30)
        clip = self.dir / "alert-37088.wav"
        wait_until(lambda: clip.exists() and clip.stat().st_size == 37088, 30, what="the alert clip")
        self.assertEqual([p.name for p in self.dir.glob("alert-*")], ["alert-37088.wav"])

        self.standin.camera(1, motion=False)
        prog.wait_for_line(r"^\[info\] детекция закончилась на камере 1 \(5 с тишины\), возвращаю прозрачность$", 30)
        self.assertNotIn("звук", "\n".join(l for l in prog.log().splitlines() if l.startswith("[error]")))
        self.assertEqual(prog.log().count("детекция началась"), 1)

    def test_a_camera_state_too_deep_to_read_is_a_failed_reading_and_the_poll_goes_on(self):
        # 100,000 levels in 200 KB: read as it is, it took the program to gigabytes.
        self.standin.camera(1, state_depth=100000)
        (self.dir / "tivra-kelm.json").write_text(json.dumps({
            "server": self.standin.server(),
            "camera": 1,
            "connected": True,
            "showCameraState": True,
        }))
        port = free_port()
        prog = self.x.start_program(self.dir, **inspector_env(port))
        pages = Pages(port)
        self.addCleanup(pages.close)
        failed = r"^\[error\] опрос детекции: Ответ сервера не удалось разобрать$"
        prog.wait_for_line(failed, 60)
        prog.wait_for_line(r"^\[error\] ответ о камере 1 не разобрался: nesting deeper than 128 levels", 5)

        def shown():
            return pages.evaluate("state", "document.querySelector('.state__body')?.textContent ?? null")

        def failures():
            return sum(1 for line in prog.log().splitlines() if re.search(failed, line))

        wait_until(lambda: shown() == "камера 1\n\nошибка опроса:\nОтвет сервера не удалось разобрать", 30,
                   what="the failed reading in the camera-state window")
        first, before = failures(), procs.totals(prog.proc.pid)[2]
        wait_until(lambda: failures() >= first + 8, 60, what="eight more readings")
        grown = procs.totals(prog.proc.pid)[2] - before
        self.assertLess(grown, 100 * 1024, f"the program's private memory grew by {grown} KiB in eight readings")

        self.standin.camera(1, state_depth=0)
        wait_until(lambda: (shown() or "").startswith('камера 1\n{\n  "motion": {'), 30,
                   what="the camera state back in its window")


if __name__ == "__main__":
    unittest.main()
