"""The real program against the stand-in server: a detection on the chosen camera raises the
alert, plays the alert sound from the clip it unpacks beside the settings, and ends 5 s later."""

import json
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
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


if __name__ == "__main__":
    unittest.main()
