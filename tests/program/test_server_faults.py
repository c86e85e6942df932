"""The server restarting under the real program: after every restart the picture comes back and
the detection poll reads again, and the program's threads and memory do not grow; a server down
at the program's start gives the camera names once it is up.

The short form (CI) restarts the server twice. `make soak` runs the long form: a restart every
TK_SOAK_PERIOD seconds (30) for TK_SOAK_SECONDS (300), and compares the threads and private
memory of all the program's processes after the first restarts with those at the end.
"""

import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import procs  # noqa: E402
from desk import Desk  # noqa: E402
from standin import StandinError, rpc_body  # noqa: E402
from xsession import wait_until  # noqa: E402

SOAK_SECONDS = float(os.environ.get("TK_SOAK_SECONDS", "0"))
SOAK_PERIOD = float(os.environ.get("TK_SOAK_PERIOD", "30"))
PLAYING = r"поток пошёл \(|mpv: первый кадр|mpv: поток вернулся"
DOWN = 2.0


class ServerFaults(unittest.TestCase):
    def test_every_restart_is_recovered(self):
        period = SOAK_PERIOD if SOAK_SECONDS else 8
        restarts = max(1, int(SOAK_SECONDS // period)) if SOAK_SECONDS else 2
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(detection={"motion": True}))
        desk.wait_state("widget")
        desk.wait_picture()
        wait_until(lambda: desk.count(PLAYING), 60, what="the camera playing")
        pid = desk.prog.proc.pid

        samples = []
        last = time.monotonic()
        for n in range(restarts):
            time.sleep(max(0.0, last + period - time.monotonic()))  # the restart cadence is the scenario
            last = time.monotonic()
            played = desk.count(PLAYING)
            at = time.time()
            s.restart(down=DOWN)
            back = at + DOWN
            try:
                s.wait_for_request(lambda e: e["route"] == "stream" and e["time"] >= back, 60)
                s.wait_for_request(lambda e: e["route"] == "rpc" and e["time"] >= back and e["status"] == 200
                                   and rpc_body(e).get("method") == "get_camera_state", 60)
                wait_until(lambda: desk.count(PLAYING) > played, 60, what="the picture back")
            except (TimeoutError, AssertionError, OSError, StandinError) as e:
                desk.screenshot(f"restart-{n + 1}")
                seen = [(round(r["time"] - at, 1), r["route"], r["status"]) for r in s.requests()[-20:]]
                self.fail(f"restart {n + 1} not recovered: {e}\nthe server's last requests: {seen}\n"
                          f"{desk.log()[-4000:]}")
            desk.wait_picture()
            rss, pss, private, threads = procs.totals(pid)
            samples.append((round(time.time() - at, 1), rss, pss, private, threads))
            each = ", ".join(f"{name} PSS {u['pss'] // 1024} private {u['private'] // 1024} MiB {u['threads']}t"
                             for name, u in sorted(procs.usage(pid).items()))
            print(f"restart {n + 1}: back in {samples[-1][0]} s; RSS {rss // 1024} MiB, PSS {pss // 1024} MiB, "
                  f"private {private // 1024} MiB, {threads} threads ({each})", file=sys.stderr)

        self.assertEqual(desk.prog.proc.poll(), None, "the program runs on")
        if SOAK_SECONDS and len(samples) >= 6:
            # From the third restart on, caches and pools have settled. WebKit's worker threads
            # come and go (8 at a time), so growth is what stays: the least of the last three
            # samples over the most of the three after the settling. Memory is the private
            # pages: RSS and PSS move whenever other programs map the same libraries.
            early, late = samples[2:5], samples[-3:]
            self.assertLessEqual(min(t for *_, t in late) - max(t for *_, t in early), 4, samples)
            self.assertLessEqual(min(m for *_, m, _ in late) - max(m for *_, m, _ in early), 40 * 1024, samples)

    def test_camera_names_come_once_the_server_is_up(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        settings, port = desk.settings_for(), s.port
        s.stop()  # the server is down when the program starts
        desk.start(settings)
        desk.wait_state("widget")
        desk.wait_log(r"^\[error\] \+[\d.]+s список камер: ")
        s.start(port=port)
        desk.hover("widget")
        desk.wait_find("widget", ".widget__name--visible")
        desk.wait_text("widget", ".widget__name", "^Вход$", timeout=60)
        desk.wait_picture()


if __name__ == "__main__":
    unittest.main()
