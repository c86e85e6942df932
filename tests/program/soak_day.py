"""An operator's day, compressed, under the real program against the stand-in server, which
restarts every TK_SOAK_PERIOD seconds and stalls a stream every TK_SOAK_STALL seconds: the native
path cycling four cameras with warmed switches and the camera-state window shown, one camera
with motion alerts and its sound on, and the in-page path on an H.265 camera through the local
decoder. The phases run side by side, each on its own desktop against its own stand-in, each for
the whole TK_SOAK_SECONDS: a process whose in-flight memory swings by 10 MiB tells its slope to a
few MiB an hour only over tens of minutes (TK_SOAK_PHASES, names joined by commas, runs only those).

Each phase fails when a restart is not recovered, when the widget shows one unchanged picture as
live for longer than FROZEN_BOUND, or when any of the program's processes holds more private
memory at the end of the phase than after its warm-up (by more than TK_SOAK_BOUND_MIB; each the
lowest sample over three periods, LEVEL_SPAN). It prints
each process's slope (MiB/h, least squares from the end of the warm-up, over every sample and over
each minute's lowest one) and its CPU share.

Run by `make soak` (scripts/soak), never by ctest.
"""

import hashlib
import json
import os
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import procs  # noqa: E402
from desk import NO_HEVC_IN_WEBKIT, Desk  # noqa: E402
from standin import StandinError  # noqa: E402
from xsession import wait_until  # noqa: E402

SOAK_SECONDS = float(os.environ.get("TK_SOAK_SECONDS", "1800"))
PERIOD = float(os.environ.get("TK_SOAK_PERIOD", "60"))
STALL_EVERY = float(os.environ.get("TK_SOAK_STALL", "90"))
BOUND_MIB = float(os.environ.get("TK_SOAK_BOUND_MIB", "10"))
DOWN = 5.0
STALL_FOR = 15.0
FROZEN_BOUND = 25.0  # the stall watch's bound (10 s) and a reconnect's, with room for a busy machine
# Every pass of the loop (a second or more): the players' memory swings within each switch and
# reconnect, and a sample every 5 s caught a minute's low moments only now and then.
SAMPLE_EVERY = 1.0
SERIES_EVERY = 30.0
LEVEL_SPAN = 3 * PERIOD
RESULTS = os.environ.get("TK_SOAK_RESULTS")
ONLY = [n for n in os.environ.get("TK_SOAK_PHASES", "").split(",") if n]
CPU_HZ = os.sysconf("SC_CLK_TCK")

# Camera 1 has sound and motion that comes and goes (an alert a minute once detection is on).
CAMERAS = [{"id": 1, "name": "Вход", "audio": True, "flap": {"motion": [20, 40]}}, {"id": 2, "name": "Двор"}, {"id": 3, "name": "Склад"},
           {"id": 4, "name": "Ворота"}, {"id": 5, "name": "Парковка", "codec": "hevc"}]
PHASES = [  # name, settings, native, unmuted
    ("native cycling", {"cycle": {"enabled": True, "cameras": [1, 2, 3, 4], "periodSecs": 10},
                        "showCameraState": True}, True, False),
    ("native one camera", {"detection": {"motion": True}}, True, True),
    ("in-page decoder", {"camera": 5}, False, False),
]


def cpu_ticks(pid):
    """{name: utime + stime ticks} of the program's processes."""
    out = {}
    for p in procs.tree(pid):
        try:
            name = Path(f"/proc/{p}/comm").read_text().strip()
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[name if name not in out else f"{name}-{p}"] = int(fields[11]) + int(fields[12])
    return out


def floor_points(points, span=60.0):
    """The lowest (seconds, MiB) point of each span: what the process keeps, without what is
    only in flight at a sample (frames, buffers of a reconnect)."""
    spans = {}
    for t, m in points:
        k = int((t - points[0][0]) // span)
        if k not in spans or m < spans[k][1]:
            spans[k] = (t, m)
    return [spans[k] for k in sorted(spans)]


def slope_per_hour(points):
    """Least-squares slope of (seconds, MiB) points, in MiB per hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(m for _, m in points) / n
    den = sum((t - mx) ** 2 for t, _ in points)
    return 3600 * sum((t - mx) * (m - my) for t, m in points) / den if den else 0.0


class Day(unittest.TestCase):
    def test_an_operators_day(self):
        outcome = {}  # name: the phase's result, or what it raised

        def run(name, settings, native, unmuted):
            try:
                outcome[name] = self.phase(name, SOAK_SECONDS, settings, native, unmuted)
            except BaseException as e:  # re-raised below, in the test's own thread
                outcome[name] = e

        threads = [threading.Thread(target=run, args=p, name=p[0]) for p in PHASES if not ONLY or p[0] in ONLY]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report = {n: r for n, r in outcome.items() if not isinstance(r, BaseException)}
        print(json.dumps(report, ensure_ascii=False, indent=1), file=sys.stderr)
        if RESULTS:
            Path(RESULTS).write_text(json.dumps(report, ensure_ascii=False, indent=1))
        for name, r in outcome.items():
            with self.subTest(phase=name):
                if isinstance(r, BaseException):
                    raise r
                self.assertNotIn(None, r["restarts"], f"{name}: a restart not recovered")
                self.assertEqual(r["frozen_at"], [], f"{name}: a picture shown as live stayed frozen")
                for proc, m in r["processes"].items():
                    self.assertLessEqual(m["end_mib"] - m["warm_mib"], BOUND_MIB, f"{name}: {proc} grew: {m}")

    def widget_shot(self, desk):
        """A digest of the widget's pixels, and whether the page shows the picture as live."""
        x, y, w, h = desk.geometry("widget")
        rows = desk.pixels((x + 8, y + 8, w - 16, h - 16))
        live = desk.find("widget", ".widget__placeholder") is None and desk.find("widget", ".widget__status") is None
        return hashlib.sha1(repr(rows).encode()).hexdigest(), live

    def phase(self, name, seconds, settings, native, unmuted):
        desk = Desk(self, cameras=CAMERAS, sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(**settings), native=native, **({} if native else NO_HEVC_IN_WEBKIT))
        desk.wait_state("widget")
        desk.wait_picture()
        if unmuted:
            desk.unmute()
        pid = desk.prog.proc.pid
        start = time.monotonic()
        end = start + seconds
        warm = start + min(seconds / 3, max(3 * PERIOD, 120))
        samples, restarts, frozen = [], [], []
        cpu_from, cpu_at = None, None
        next_restart, next_stall, stall_until = start + PERIOD, start + STALL_EVERY, None
        shot, shot_since = None, time.monotonic()
        while time.monotonic() < end:
            now = time.monotonic()
            # A restart waits for a stall to end (it is not recovered while the streams stall),
            # and a stall waits for the restart due before it would end.
            if now >= next_restart and stall_until is None:
                next_restart = now + PERIOD
                restarts.append(self.restart(desk, len(restarts) + 1))
                shot, shot_since = None, time.monotonic()
                continue
            if now >= next_stall and stall_until is None and next_restart - now > STALL_FOR + 5:
                s.fault(route="stream", action="stall", after=0, count=None)
                s.drop()  # the running streams end; every new one stalls after its head
                stall_until, next_stall = now + STALL_FOR, now + STALL_EVERY
            if stall_until is not None and now >= stall_until:
                s.clear_faults()
                s.drop()  # stalled connections stay open until the client goes
                stall_until = None
            digest, live = self.widget_shot(desk)
            if not live or digest != shot:
                shot, shot_since = digest, time.monotonic()
            elif time.monotonic() - shot_since > FROZEN_BOUND:
                desk.screenshot(f"{name.replace(' ', '-')}-frozen")
                frozen.append(round(time.monotonic() - start))
                shot, shot_since = None, time.monotonic()
            if not samples or now - samples[-1][0] >= SAMPLE_EVERY:
                samples.append((now, {k: v["private"] / 1024 for k, v in procs.usage(pid).items()}))
                if cpu_from is None and now >= warm:
                    cpu_from, cpu_at = cpu_ticks(pid), now
            time.sleep(1)
        if stall_until is not None:
            s.clear_faults()
        self.assertIsNone(desk.prog.proc.poll(), "the program runs on")

        cpu_to, cpu_end = cpu_ticks(pid), time.monotonic()
        after = [(t - start, m) for t, m in samples if t >= warm]
        result = {"seconds": round(seconds), "restarts": restarts, "frozen_at": frozen, "processes": {}}
        for proc in sorted(set().union(*(m.keys() for _, m in after))):
            points = [(t, m[proc]) for t, m in after if proc in m]
            # The lowest sample of the first and of the last three periods: what the process keeps.
            # Memory in flight (a reconnect's buffers and threads, frames) comes and goes for tens
            # of seconds at a time, so a few samples at either end may all fall inside it.
            first = min(m for t, m in points if t <= points[0][0] + LEVEL_SPAN)
            last = min(m for t, m in points if t >= points[-1][0] - LEVEL_SPAN)
            cpu = (cpu_to.get(proc, 0) - (cpu_from or {}).get(proc, 0)) / CPU_HZ / max(1, cpu_end - (cpu_at or start))
            result["processes"][proc] = {"warm_mib": round(first, 1), "end_mib": round(last, 1),
                                         "slope_mib_h": round(slope_per_hour(points), 1),
                                         "floor_slope_mib_h": round(slope_per_hour(floor_points(points)), 1),
                                         "cpu_percent": round(100 * cpu, 1)}
        print(f"{name}: {json.dumps(result, ensure_ascii=False)}", file=sys.stderr)
        # The whole curve, one point in SERIES_EVERY, for the results file only.
        series, due = [], start
        for t, m in samples:
            if t >= due:
                series.append([round(t - start), {k: round(v, 1) for k, v in m.items()}])
                due = t + SERIES_EVERY
        result["series"] = series
        return result

    def restart(self, desk, n):
        """Restarts the server and answers how long the picture took to come back (None: it did
        not, within a minute)."""
        s = desk.standin
        at = time.time()
        s.restart(down=DOWN)
        try:
            s.wait_for_request(lambda e: e["route"] in ("stream", "image") and e["time"] >= at + DOWN, 60)
            desk.wait_picture(timeout=60)
            wait_until(lambda: desk.find("widget", ".widget__placeholder") is None, 60, what="the picture live")
        except (TimeoutError, AssertionError, OSError, StandinError) as e:
            desk.screenshot(f"restart-{n}")
            print(f"restart {n} not recovered: {e}\n{desk.log()[-4000:]}", file=sys.stderr)
            return None
        return round(time.time() - at - DOWN, 1)


if __name__ == "__main__":
    unittest.main()
