"""CPU of the whole program (the program and WebKit's web and network processes) while its
widget is hidden to the tray, beside the same case shown.

    python3 bench/hidden_cpu.py [--seconds 60]

Cases, each in a private X session against the stand-in server: an H.264 camera played by the
native player; on the in-page path, an H.264 camera whose streams the server refuses (the page
plays snapshots, a request a second), and an H.265 camera played through the program's decoder
(a WebKit without an H.265 decoder). Each is measured shown, then
hidden with the widget's own button, from 15 s after the hide (past the decoder's grace), over
`--seconds`: the CPU time of every process from /proc/PID/stat, as a share of one core, and the
stand-in's requests in that time. Run by hand; the tests never run it.
"""

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
import procs  # noqa: E402
from desk import NO_HEVC_IN_WEBKIT, Desk  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


class Run:
    """What Desk needs of a test: cleanups, run at the end in reverse."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, f, *args, **kwargs):  # noqa: N802 (the unittest name)
        self.cleanups.append((f, args, kwargs))

    def fail(self, text):
        raise AssertionError(text)

    def assertEqual(self, a, b, text=""):  # noqa: N802
        if a != b:
            raise AssertionError(f"{a!r} != {b!r} {text}")

    def id(self):
        return "bench.hidden_cpu"

    def close(self):
        for f, args, kwargs in reversed(self.cleanups):
            try:
                f(*args, **kwargs)
            except Exception as e:  # noqa: BLE001 (the bench reports and goes on)
                print(f"cleanup: {e}", file=sys.stderr)


def cpu_ticks(pid):
    """{pid: (name, utime + stime)} of the program's processes."""
    out = {}
    for p in procs.tree(pid):
        try:
            stat = Path(f"/proc/{p}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        out[p] = (name, int(fields[11]) + int(fields[12]))
    return out


def measure(desk, seconds):
    pid = desk.prog.proc.pid
    before, at = cpu_ticks(pid), time.time()
    time.sleep(seconds)
    after = cpu_ticks(pid)
    per = {}
    for p, (name, ticks) in after.items():
        per[name] = per.get(name, 0) + (ticks - before.get(p, (name, 0))[1]) / TICK / seconds * 100
    requests = [e for e in desk.standin.requests() if e["time"] >= at]
    return sum(per.values()), per, len(requests)


def case(name, camera, playing, env, seconds):
    """`playing`: the log line that says the page plays, or None for the native player."""
    run = Run()
    try:
        desk = Desk(run, cameras=[camera], sub_size="640x360")
        if playing and camera.get("codec") != "hevc":
            desk.standin.fault(route="stream", status=503, count=None)
        desk.start(desk.settings_for(), native=playing is None, **env)
        desk.wait_state("widget")
        if playing:
            desk.wait_log(playing, 90)
        else:
            desk.wait_picture(timeout=90)
        time.sleep(5)
        shown = measure(desk, seconds)
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Свернуть в трей")
        desk.wait_state("widget", "IsUnMapped")
        time.sleep(15)
        hidden = measure(desk, seconds)
        for label, (total, per, requests) in (("shown", shown), ("hidden", hidden)):
            each = ", ".join(f"{n} {v:.2f} %" for n, v in sorted(per.items()) if v >= 0.005)
            print(f"{name}, {label}: {total:.2f} % of one core ({each}); {requests} server requests in {seconds} s")
    finally:
        run.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    case("H.264, native player", {"id": 1, "name": "Вход"}, None, {}, a.seconds)
    case("H.264 on snapshots", {"id": 1, "name": "Вход"}, r"поток пошёл \(jpeg\)", {}, a.seconds)
    case("H.265 through the decoder", {"id": 1, "name": "Двор", "codec": "hevc"}, r"поток пошёл \(decode\)",
         NO_HEVC_IN_WEBKIT, a.seconds)


if __name__ == "__main__":
    main()
