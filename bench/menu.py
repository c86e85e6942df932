"""The widget's menu with thousands of cameras: time from the right click to the menu on the
screen, from the keys that open its first submenu to that submenu, the longest time any page
went without answering, and the time SIGTERM takes to end the program with the menu open.

    python3 bench/menu.py [--build build] [--binary PATH] [--cameras 2000,20000] [--runs 3]

Each run is the real program (native video) in a private X session (Xvfb 1280x800, openbox,
xcompmgr) against the stand-in server listing that many cameras, camera 1 playing in the
480x270 widget. The menu is seen as the first override-redirect window taller than 50 pixels,
polled through Xlib every 5 ms; the pages are asked for a value through WebKit's inspector
every 20 ms (tests/support/answering.py), which slows the pages' scripts (an inspector is
attached to them); the click comes once the web process has settled after the camera list.
Run by hand; the tests never run it.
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
from answering import Answering, wait_quiet  # noqa: E402
from grab import Grab  # noqa: E402
from pages import Pages, free_port, inspector_env  # noqa: E402
from standin import Standin  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
BOUNDS = {"x": 300, "y": 200, "width": 480, "height": 270}
GIVE_UP = 60.0
PLACES = ["Вход", "Двор", "Склад", "Парковка", "Лестница", "Касса", "Ворота", "Крыша"]


def cameras(count):
    return [{"id": i, "name": f"{PLACES[i % len(PLACES)]} {i}"} for i in range(1, count + 1)]


def menus(grab):
    return [w for w, (_, _, _, h) in grab.popups() if h > 50]


def wait_menus(grab, count, since, give_up=GIVE_UP):
    """Seconds from `since` until `count` menus show, or None after `give_up` seconds."""
    while time.monotonic() - since < give_up:
        if len(menus(grab)) >= count:
            return time.monotonic() - since
        time.sleep(0.005)
    return None


def run(binary, server, count):
    with XSession() as x, tempfile.TemporaryDirectory() as d:
        Path(d, "tivra-kelm.json").write_text(json.dumps(
            {"server": server, "camera": 1, "connected": True, "window": BOUNDS}))
        port = free_port()
        prog = x.start_program(d, binary=binary, **inspector_env(port))
        wid = wait_until(lambda: (x.windows_named(WIDGET) or [None])[0], 60, what="the widget")
        wait_until(lambda: x.map_state(wid) == "IsViewable", 60, what="the widget shown")
        pages = Pages(port)
        prog.wait_for_line(rf"камер получено: {count}\b", 120)
        gx, gy, gw, gh = x.geometry(wid)
        x.run("xdotool", "mousemove", str(gx + gw // 2 - 1), str(gy + gh // 2))
        x.run("xdotool", "mousemove", str(gx + gw // 2), str(gy + gh // 2))
        wait_quiet(prog.proc.pid)
        grab = Grab(x.display)
        out = {}
        with Answering(pages, ["widget", "settings"]) as answering:
            clicked = time.monotonic()
            x.run("xdotool", "click", "3")
            out["open"] = wait_menus(grab, 1, clicked)
            if out["open"] is not None:
                time.sleep(1)
                keyed = time.monotonic()
                x.run("xdotool", "key", "Down", "Right")
                # A flat menu (an older build) has no submenu to open.
                out["submenu"] = wait_menus(grab, 2, keyed, 10) if count > 50 else None
                time.sleep(1)
            out["silent"] = max(answering.longest().values())
        grab.close()
        ended = time.monotonic()
        prog.proc.terminate()
        try:
            prog.wait_exit(30)
            out["sigterm"] = time.monotonic() - ended
        except Exception:  # noqa: BLE001 - still running after 30 s
            out["sigterm"] = None
            prog.stop()
        pages.close()
        return out


def shown(values, unit=1000, suffix="ms"):
    got = [v for v in values if v is not None]
    missing = len(values) - len(got)
    if not got:
        return f"none within {GIVE_UP:.0f} s"
    text = f"median {statistics.median(got) * unit:.0f} {suffix} ({min(got) * unit:.0f} to {max(got) * unit:.0f})"
    return text + (f", {missing} of {len(values)} runs none" if missing else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--binary", help="the program to time (default: BUILD/tivra-kelm)")
    ap.add_argument("--cameras", default="2000,20000")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    binary = args.binary or str(build / "tivra-kelm")
    for count in (int(c) for c in args.cameras.split(",")):
        with Standin(cameras=cameras(count)) as s:
            results = [run(binary, s.server(), count) for _ in range(args.runs)]
        print(f"{count} cameras, {args.runs} runs:")
        print(f"  click to menu: {shown([r['open'] for r in results])} (goal 500 ms for 2,000)")
        if count > 50:
            print(f"  keys to first submenu: {shown([r.get('submenu') for r in results])}")
        print(f"  longest a page went unanswered: {shown([r['silent'] for r in results])} (goal under 1 s)")
        print(f"  SIGTERM to exit, menu open: {shown([r['sigterm'] for r in results])}")
        sys.stdout.flush()


if __name__ == "__main__":
    os.environ.setdefault("TK_BINARY", str(ROOT / "build" / "tivra-kelm"))
    main()
