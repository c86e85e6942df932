#!/usr/bin/env python3
"""The native picture with the camera's sound on, through the tests' sound server (a PulseAudio
null sink paced like a card): per sound codec, the picture's delay behind the camera over a
minute, the frame rate shown and the share of half-second looks that saw the same frame.

    TK_BINARY=build/tivra-kelm TK_SNI_HOST=build/tests/sni-host python3 bench/native_sound.py [--seconds 60]
"""

import argparse
import os
import signal
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "program"))
import framestamp  # noqa: E402
from test_native_sound import FPS, NativeSound  # noqa: E402

CASES = [("aac", 8000, "on"), ("aac", 16000, "on"), ("aac", 48000, "on"), ("alaw", 8000, "on"),
         ("ulaw", 8000, "on"), ("aac", 16000, "muted"), ("aac", 16000, "no output"),
         ("aac", 16000, "server hung")]
NO_OUTPUT = {"PULSE_SERVER": "unix:/nonexistent/native", "AUDIODEV": "null", "ALSA_CONFIG_PATH": "/dev/null"}


class Bench(NativeSound):
    seconds = 60
    rows = []

    def runTest(self):
        for codec, rate, sound in CASES:
            with self.subTest(codec=codec, rate=rate, sound=sound):
                desk, grab = self.open_camera(codec, rate, **(NO_OUTPUT if sound == "no output" else {}))
                if sound != "muted":
                    self.unmute(desk)
                if sound == "server hung":
                    os.kill(desk.x.sound.proc.pid, signal.SIGSTOP)
                rect = desk.geometry("widget")
                opened = [e["time"] for e in desk.standin.requests("stream")][-1]
                samples = framestamp.follow(grab, rect, self.seconds)
                t0 = samples[0][0]
                delays = []
                for k in range(0, self.seconds, 10):
                    part = [s for s in samples if t0 + k <= s[0] < t0 + k + 10]
                    f = framestamp.figures(part, FPS, opened)
                    delays.append(f"{f['delay_start']:.2f}" if f else "-")
                f = framestamp.figures(samples, FPS, opened)
                reopened = desk.count(r"mpv: поток замер")
                row = (f"| {codec} {rate} Hz, {sound} | {' / '.join(delays)} s | {f['fps']:.2f} | "
                       f"{f['frozen'] * 100:.0f} % | {desync(desk)} | {reopened} |")
                print(row, flush=True)
                self.rows.append(row)
                if sound == "server hung":
                    os.kill(desk.x.sound.proc.pid, signal.SIGCONT)
                self.close(desk, grab)


def desync(desk):
    return desk.count(r"desynchronisation")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    a = ap.parse_args()
    Bench.seconds = a.seconds
    print("| Camera sound | delay at 0, 10, 20 … s | fps | same frame ½ s apart | A/V desync lines | stalls |")
    print("|---|---|---|---|---|---|")
    result = unittest.TextTestRunner(stream=open("/dev/null", "w")).run(Bench())
    for _, err in result.failures + result.errors:
        print(err, file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
