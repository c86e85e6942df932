"""The in-page path through server faults and a hidden widget: snapshots taken while the server
came back give way to video again, a decoded picture that freezes says so and comes back, and a
widget hidden to the tray fetches nothing while the decoder lets go of the camera nobody reads."""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import NO_HEVC_IN_WEBKIT, Desk  # noqa: E402
from standin import header  # noqa: E402
from xsession import wait_until  # noqa: E402

DECODED = r"^\[info\] \+[\d.]+s поток пошёл \(decode\)$"


def decoder_requests(standin, camera, since=0.0):
    """The decoder's requests for the camera's picture (the page's carry a User-Agent)."""
    return [e for e in standin.requests("stream") if f"/cameras/{camera}/" in e["path"] and e["time"] >= since
            and not header(e, "User-Agent") and "audio=1" not in e["path"]]


class InPageFaults(unittest.TestCase):
    def test_snapshots_taken_at_a_restart_give_way_to_video(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(), native=False)
        desk.wait_state("widget")
        desk.wait_log(r"поток пошёл \(mp4\)")
        # The server comes back with its streams refused a while: the snapshots are what plays.
        s.fault(route="stream", status=503, count=None)
        s.restart(down=2)
        desk.wait_log(r"^\[info\] \+[\d.]+s поток пошёл \(jpeg\)$", 90)
        s.clear_faults()
        wait_until(lambda: desk.count(r"поток пошёл \(mp4\)") == 2, 120, what="the video back")
        desk.wait_picture()
        self.assertEqual(desk.count(r"не стартует"), 0, desk.log()[-3000:])

    def test_a_frozen_decoded_picture_says_so_and_comes_back(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Двор", "codec": "hevc"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(), native=False, **NO_HEVC_IN_WEBKIT)
        desk.wait_state("widget")
        desk.wait_log(DECODED)
        desk.wait_picture()
        time.sleep(16)  # past the watch's bound: a moving picture is never taken for frozen
        self.assertEqual(desk.count(r"оборвался"), 0, desk.log()[-3000:])

        # The stream stalls with its connection open, new connections too.
        s.fault(route="stream", camera=1, action="stall", after=0, count=None)
        s.drop(camera=1)
        desk.wait_log(r"^\[info\] \+[\d.]+s decode оборвался \(замер на [\d.]+с\), проверяю камеру$", 60)
        desk.wait_text("widget", ".widget__status", "^Нет потока, переподключаюсь…$", 30)
        desk.screenshot("stalled")
        # A reconnect made during the stall leaves the connection that hangs.
        desk.wait_log(r"^\[info\] декодер \(камера 1\): кадров нет дольше 5 с, подключаюсь заново$", 60)
        s.clear_faults()
        wait_until(lambda: desk.count(DECODED) >= 2, 60, what="the decoded picture back after the stall")
        desk.wait_picture()
        wait_until(lambda: desk.find("widget", ".widget__status") is None, 30, what="the status gone")

        # The server restarts: the decoder reconnects on its own, and new parts come (each part
        # is an image of its own), whether or not the page's watch saw the pause.
        part = "document.querySelector('img.widget__player')?.src ?? null"
        back = time.time() + 4
        s.restart(down=4)
        s.wait_for_request(lambda e: e in decoder_requests(s, 1, back), 60)
        before = desk.pages.evaluate("widget", part)
        try:
            wait_until(lambda: desk.pages.evaluate("widget", part) not in (None, before), 60,
                       what="new parts after the restart")
        except TimeoutError as e:
            self.fail(f"{e}\n{desk.log()[-5000:]}")
        desk.wait_picture()

    def test_hidden_widget_fetches_nothing_and_the_decoder_lets_the_camera_go(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Двор", "codec": "hevc"}], sub_size="480x270")
        s = desk.standin
        desk.start(desk.settings_for(), native=False, **NO_HEVC_IN_WEBKIT)
        desk.wait_state("widget")
        desk.wait_log(DECODED)

        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Свернуть в трей")
        desk.wait_state("widget", "IsUnMapped")
        hidden = time.time()
        desk.wait_log(r"^\[info\] декодер \(камера 1\): кадры никто не читает 10 с, соединение закрыто$", 60)
        self.assertEqual(desk.find("widget", ".widget__player"), None)
        # The stand-in sees a client gone at its next write; a stream still read would come back.
        wait_until(lambda: s.drop(camera=1) == 0, 10, what="no stream of the camera open")
        quiet = time.time()
        time.sleep(8)  # longer than the decoder's pause before a reconnection
        fetched = [(e["route"], e["path"][:40]) for e in s.requests() if e["time"] >= quiet
                   and e["route"] in ("stream", "hls", "image")]
        self.assertEqual(fetched, [])
        self.assertLess(len([e for e in s.requests() if e["time"] >= hidden and e["route"] == "image"]), 2)

        # Shown again: the page asks the decoder, which opens the camera afresh.
        shown = time.time()
        self.assertEqual(desk.tray.click("Показать виджет"), ["ok"])
        desk.wait_state("widget")
        wait_until(lambda: desk.count(DECODED) >= 2, 60, what="the decoded picture after the show")
        self.assertEqual(len(decoder_requests(s, 1, shown)), 1)
        desk.wait_picture()


if __name__ == "__main__":
    unittest.main()
