#!/usr/bin/env python3
"""The maximized picture against libmpv's own full-screen window and libmpv decoding alone.

python3 bench/maximized.py [--build build] [--binary NAME=PATH ...] [--seconds 30] [--runs 2]
                           [--screens 1920x1080,3840x2160]

Per screen size: a private X session of that size (Xvfb, openbox, xcompmgr, as the tests'),
a 25 fps H.264 clip of the screen's size (testsrc2, veryfast, a key frame a second), and the
modes of bench-maximized_video run in turns, one process each: the program's presenter
(one row per --binary, so an old and a new build run in the same minutes), libmpv's own
window and decode only. CPU is the process's user + system time, scaled to a minute; the X
server's is read from /proc over the same run. Frames are counted over the seconds after the
first frame, as frames a second of the clip's 25.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import xsession  # noqa: E402


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(x, binary, mode, clip, seconds, xpid):
    x_before = cpu_of(xpid)
    p = subprocess.Popen([binary, mode, clip, str(seconds)], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=x.env())
    out = p.stdout.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    x_cpu = cpu_of(xpid) - x_before
    values = dict(kv.split("=") for kv in out.split())
    secs = float(values.get("seconds", 0)) or seconds
    cpu = usage.ru_utime + usage.ru_stime
    return {
        "cpu_min": cpu * 60 / secs,
        "x_min": x_cpu * 60 / secs,
        "fps": int(values.get("frames", 0)) / secs,
        "painted": int(values.get("painted", 0)) / secs,
        "first_ms": float(values.get("first_ms", -1)),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--binary", action="append", default=[],
                    help="NAME=PATH of a bench-maximized_video build; default: the build's")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--screens", default="1920x1080,3840x2160")
    args = ap.parse_args()
    binaries = [b.split("=", 1) for b in args.binary] or [
        ["program", os.path.join(args.build, "bench", "bench-maximized_video")]]
    reference = binaries[0][1]
    with tempfile.TemporaryDirectory(prefix="tk-bench-max-") as tmp:
        for screen in args.screens.split(","):
            w, h = screen.split("x")
            clip = os.path.join(tmp, f"{screen}.mp4")
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc2=s={w}x{h}:r=25:d={args.seconds + 10}", "-c:v", "libx264",
                            "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", clip], check=True)
            rows = {}
            with xsession.XSession(screen=f"{screen}x24") as x:
                xpid = x._procs[0].pid
                for _ in range(args.runs):
                    turns = [(name, path, "program") for name, path in binaries]
                    turns += [("mpv window", reference, "window"), ("decode only", reference, "decode")]
                    for name, path, mode in turns:
                        r = run(x, path, mode, clip, args.seconds, xpid)
                        r["load"] = os.getloadavg()[0]
                        rows.setdefault(name, []).append(r)
            print(f"\n{screen}, {args.seconds:.0f} s runs, {args.runs} each")
            print(f"{'':<14} {'CPU s/min':>22} {'X server s/min':>22} {'frames/s':>18} {'painted/s':>12} {'load':>12}")
            for name, rs in rows.items():
                def col(key, fmt="{:.1f}"):
                    return ", ".join(fmt.format(r[key]) for r in rs)
                print(f"{name:<14} {col('cpu_min'):>22} {col('x_min'):>22} {col('fps'):>18} "
                      f"{col('painted', '{:.0f}'):>12} {col('load'):>12}")


if __name__ == "__main__":
    main()
