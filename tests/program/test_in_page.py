"""The in-page path (TIVRA_KELM_NATIVE_VIDEO=0) of the real program: an H.264 camera with sound
played by the page from the server's MP4 stream, and an H.265 camera on a WebKit without an H.265
decoder played through the program's own decoder, with the camera's sound once the user
switches it on."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import NO_HEVC_IN_WEBKIT, Desk  # noqa: E402
from standin import header, query  # noqa: E402


class InPage(unittest.TestCase):
    def test_h264_camera_plays_in_the_page(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход", "audio": True}], sub_size="480x270")
        desk.start(desk.settings_for(), native=False)
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] \+[\d.]+s поток пошёл \(mp4\)$")
        desk.wait_picture()
        self.assertIsNone(desk.video_window(), "no native video window")
        # The page itself reads the server's stream, credentials in its query.
        pages = [e for e in desk.standin.requests("stream") if header(e, "User-Agent")]
        self.assertTrue(pages)
        self.assertIn(desk.standin.auth_query(), pages[-1]["path"])
        # The camera has sound: the page asks for it from its first request on, not again after.
        self.assertEqual([query(e).get("audio") for e in pages], [["1"]] * len(pages))
        desk.screenshot("playing")

    def test_h265_camera_through_the_decoder_with_sound(self):
        desk = Desk(self, cameras=[{"id": 1, "name": "Двор", "codec": "hevc", "audio": True}], sub_size="480x270")
        desk.start(desk.settings_for(), native=False, **NO_HEVC_IN_WEBKIT)
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] \+[\d.]+s движок: H\.265 в mp4 не играет \(—, —\)$")
        url = desk.wait_log(r"^\[info\] \+[\d.]+s декодер: http://127\.0\.0\.1:\d+/decoded\.mjpeg$").rsplit(" ", 1)[1]
        desk.wait_log(r"^\[info\] \+[\d.]+s поток пошёл \(decode\)$")
        desk.wait_picture()
        self.assertEqual(desk.count(r"поток пошёл \(mp4\)"), 0)
        desk.screenshot("decoded")

        # Sound starts muted; the user switches it on from the toolbar.
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Включить звук")
        desk.wait_find("widget", ".widget__toolbar button", "Выключить звук")
        desk.wait_log(r"^\[info\] \+[\d.]+s звук пошёл$")
        self.assertEqual(desk.pages.evaluate("widget", "document.querySelector('audio').src"),
                         url.replace("/decoded.mjpeg", "/decoded.mp3"))
        # The decoder fetched the camera's stream with its sound for it.
        desk.standin.wait_for_request(lambda e: e["route"] == "stream" and query(e).get("audio") == ["1"]
                                      and not header(e, "User-Agent"))
        self.assertEqual(desk.count(r"звук оборвался"), 0)


if __name__ == "__main__":
    unittest.main()
