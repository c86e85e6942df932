"""Footprint of the real program: time from start to its first shown window, and the memory of
all its processes (the program and WebKit's web and network processes), RSS, PSS and private.

    python3 bench/footprint.py [--build build] [--runs 5]

Each case runs in a private X session (Xvfb, openbox, xcompmgr, a session bus, the tests' tray
host) against the stand-in server:
- first window: the settings window of a fresh start, and the widget of a configured one
  (native video on, as by default), timed from the start of the process to the window mapped;
- idle: the widget, the settings window and the camera-state window shown, the connection off;
- playing: one camera (960x540 main, 640x360 sub, 25 fps) in the 480x270 widget, natively,
  and for comparison in the page (TIVRA_KELM_NATIVE_VIDEO=0).
Memory is read 10 s after the case has settled. Run by hand; the tests never run it.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
import procs  # noqa: E402
from standin import Standin  # noqa: E402
from trayhost import TrayHost  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
SETTINGS = "Тивра Келм — настройки"
STATE = "Тивра Келм — состояние камеры"
BOUNDS = {"x": 300, "y": 200, "width": 480, "height": 270}
SETTLE = 10


def shown(x, title):
    ids = x.windows_named(title)
    return len(ids) == 1 and x.map_state(ids[0]) == "IsViewable"


def first_window(server, configured):
    with XSession() as x, tempfile.TemporaryDirectory() as d:
        if configured:
            Path(d, "tivra-kelm.json").write_text(json.dumps({"server": server, "camera": 1, "window": BOUNDS}))
        prog = x.start_program(d)
        title = WIDGET if configured else SETTINGS
        wait_until(lambda: shown(x, title), 60, interval=0.005, what=title)
        took = time.monotonic() - prog.started
        prog.proc.terminate()
        prog.wait_exit(30)
        return took


def memory(server, native, playing):
    """(RSS MiB, PSS MiB, private MiB, threads, per process) of one settled case."""
    with XSession() as x, tempfile.TemporaryDirectory() as d:
        host = TrayHost(x)
        try:
            settings = {"server": server, "camera": 1, "window": BOUNDS, "connected": playing,
                        "showCameraState": not playing}
            Path(d, "tivra-kelm.json").write_text(json.dumps(settings))
            prog = x.start_program(d, **({} if native else {"TIVRA_KELM_NATIVE_VIDEO": "0"}))
            host.expect("registered ")
            wait_until(lambda: shown(x, WIDGET), 60, what="the widget")
            if playing:
                prog.wait_for_line(r"mpv: первый кадр" if native else r"поток пошёл \(", 60)
            else:
                host.click("Настройки…")
                wait_until(lambda: shown(x, SETTINGS) and shown(x, STATE), 60, what="three windows")
            time.sleep(SETTLE)
            usage = procs.usage(prog.proc.pid)
            prog.proc.terminate()
            prog.wait_exit(30)
        finally:
            host.close()
    rss, pss, private = (sum(u[k] for u in usage.values()) / 1024 for k in ("rss", "pss", "private"))
    return rss, pss, private, sum(u["threads"] for u in usage.values()), usage


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    os.environ.setdefault("TK_BINARY", str(build / "tivra-kelm"))
    os.environ.setdefault("TK_SNI_HOST", str(build / "tests" / "sni-host"))

    with Standin(cameras=[{"id": 1}]) as s:
        server = s.server()
        for configured, what in ((False, "settings window (first start)"), (True, "widget (configured)")):
            times = sorted(first_window(server, configured) * 1000 for _ in range(args.runs))
            print(f"first window, {what}: median {statistics.median(times):.0f} ms "
                  f"(min {times[0]:.0f}, max {times[-1]:.0f}; {args.runs} runs; goal 1500 ms)")
        cases = [("idle, three windows shown", True, False), ("playing one camera natively", True, True),
                 ("playing one camera in the page", False, True)]
        for what, native, playing in cases:
            rss, pss, private, threads, usage = memory(server, native, playing)
            goal = "; goal PSS under 350 MiB" if native and playing else ""
            print(f"{what}: RSS {rss:.0f} MiB, PSS {pss:.0f} MiB, private {private:.0f} MiB, {threads} threads{goal}")
            for name, u in sorted(usage.items()):
                print(f"    {name}: RSS {u['rss'] / 1024:.0f} MiB, PSS {u['pss'] / 1024:.0f} MiB, "
                      f"private {u['private'] / 1024:.0f} MiB, {u['threads']} threads")


if __name__ == "__main__":
    main()
