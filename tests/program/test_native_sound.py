"""Sound on the native path through a sound server paced like a card: a camera with AAC-LC,
A-law or µ-law sound, unmuted, plays its sound into the sink while the picture keeps the
camera's frame rate and falls no further behind; a sound the player cannot put out stalls
nothing either. The picture's frame numbers (the stand-in's stamp) are read off the screen."""

import os
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import framestamp  # noqa: E402
from desk import Desk  # noqa: E402
from grab import Grab  # noqa: E402
from xsession import wait_until  # noqa: E402

FPS = 25
CASES = [("aac", 8000), ("aac", 16000), ("aac", 48000), ("alaw", 8000), ("ulaw", 8000)]


class NativeSound(unittest.TestCase):
    def open_camera(self, codec, rate, **env):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "audio": True, "audio_codec": codec,
                                    "audio_rate": rate}], sub_size="480x270", stamp=True)
        desk.start(desk.settings_for(), **env)
        desk.wait_state("widget")
        desk.wait_log(r"mpv: первый кадр", 60)
        desk.wait_picture()
        grab = Grab(desk.x.display)
        self.addCleanup(grab.close)
        return desk, grab

    def close(self, desk, grab):
        """Ends one case before the next (the cleanups run again, finding nothing left)."""
        grab.close()  # before its display goes
        desk.prog.stop()
        desk.x.close()
        desk.standin.stop()

    def watch(self, desk, grab, seconds=12):
        rect = desk.geometry("widget")
        wait_until(lambda: framestamp.read(grab, rect) is not None, 30, what="the frame stamp on screen")
        opened = [e["time"] for e in desk.standin.requests("stream")][-1]
        samples = framestamp.follow(grab, rect, seconds)
        f = framestamp.figures(samples, FPS, opened)
        self.assertIsNotNone(f, f"too few frame stamps read: {samples}")
        return f

    def assert_live(self, f, desk):
        # Generous limits for a busy machine; bench/README.md has the figures.
        detail = f"{f}\n{desk.log()[-2000:]}"
        self.assertGreater(f["fps"], FPS * 0.8, detail)
        self.assertLess(f["delay_end"] - f["delay_start"], 1.0, detail)
        self.assertLess(f["delay_max"], 4.0, detail)
        self.assertLess(f["frozen"], 0.1, detail)

    def test_unmuted_camera_keeps_its_picture_live(self):
        for codec, rate in CASES:
            with self.subTest(codec=codec, rate=rate):
                desk, grab = self.open_camera(codec, rate)
                sound = desk.x.sound
                desk.unmute()
                wait_until(lambda: any(s["application"] == "tivra-kelm" and not s["corked"]
                                       for s in sound.streams()), 30, what="the camera's sound in the sink")
                f = self.watch(desk, grab)
                self.assert_live(f, desk)
                self.close(desk, grab)

    def test_sound_that_cannot_be_put_out_stalls_nothing(self):
        # No sound server answers where the player looks: unmuting gives it nothing to play into.
        desk, grab = self.open_camera("aac", 16000, PULSE_SERVER="unix:/nonexistent/native",
                                      AUDIODEV="null", ALSA_CONFIG_PATH="/dev/null")
        desk.unmute()
        f = self.watch(desk, grab, seconds=8)
        self.assert_live(f, desk)
        self.assertEqual(desk.count(r"Could not open/initialize audio device"), 1, desk.log()[-3000:])

    def test_sound_server_that_stops_answering_stalls_nothing(self):
        desk, grab = self.open_camera("alaw", 8000)
        desk.unmute()
        sound = desk.x.sound
        wait_until(lambda: any(s["application"] == "tivra-kelm" for s in sound.streams()), 30,
                   what="the camera's sound in the sink")
        # The server hangs: the sound stops being taken, with its connection still open. (Watched
        # for 12 s: after about 30 s libmpv reopens the sound output and waits on the server.)
        os.kill(sound.proc.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, sound.proc.pid, signal.SIGCONT)
        f = self.watch(desk, grab)
        self.assert_live(f, desk)
        self.assertEqual(desk.count(r"поток замер"), 0, desk.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
