"""The in-page path (TIVRA_KELM_NATIVE_VIDEO=0) of the real program: an H.264 camera with sound
played by the page from the server's MP4 stream, and an H.265 camera on a WebKit without an H.265
decoder played through the program's own decoder, with the camera's sound once the user
switches it on."""

import re
import sys
import unittest
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import NO_HEVC_IN_WEBKIT, Desk  # noqa: E402
from standin import header, query  # noqa: E402
from xsession import wait_until  # noqa: E402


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
        # The page logs the URL it was handed; the log hides the run's secret in its path.
        port = desk.wait_log(r"^\[info\] \+[\d.]+s декодер: http://127\.0\.0\.1:(\d+)/…/decoded\.mjpeg$")
        port = re.search(r":(\d+)/", port).group(1)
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
        # The page reads the decoder's parts itself and shows each as its own image.
        picture = desk.pages.evaluate("widget", "document.querySelector('img.widget__player').src.slice(0, 40)")
        self.assertTrue(picture.startswith("data:image/jpeg;base64,/9j/"), picture)
        sound = desk.pages.evaluate("widget", "document.querySelector('audio').src")
        m = re.fullmatch(rf"http://127\.0\.0\.1:{port}/([0-9a-f]{{32}})/decoded\.mp3", sound)
        self.assertTrue(m, sound)
        secret = m.group(1)
        self.assertNotIn(secret, desk.log())
        # The decoder fetched the camera's stream with its sound for it.
        desk.standin.wait_for_request(lambda e: e["route"] == "stream" and query(e).get("audio") == ["1"]
                                      and not header(e, "User-Agent"))
        self.assertEqual(desk.count(r"звук оборвался"), 0)

        # Another local process that was not handed the URL reads neither picture nor sound.
        guess = secret[:-1] + ("1" if secret[-1] == "0" else "0")
        for route in ("/decoded.mjpeg", "/decoded.mp3", f"/{guess}/decoded.mp3"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{route}", timeout=20)
            self.assertEqual(refused.exception.code, 403, route)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/{secret}/decoded.mjpeg", timeout=20) as served:
            self.assertEqual(served.status, 200)
        self.assertNotIn(secret, desk.log() + desk.log_file())

    def test_aac_sound_plays_and_g711_offers_no_sound_button(self):
        cameras = [{"id": 1, "name": "Двор", "codec": "hevc", "audio": True, "audio_codec": "aac",
                    "audio_rate": 16000},
                   {"id": 2, "name": "Ворота", "codec": "hevc", "audio": True, "audio_codec": "alaw",
                    "audio_rate": 8000}]
        desk = Desk(self, cameras=cameras, sub_size="480x270")
        desk.start(desk.settings_for(), native=False, **NO_HEVC_IN_WEBKIT)
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] \+[\d.]+s поток пошёл \(decode\)$")
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Включить звук")
        desk.wait_log(r"^\[info\] \+[\d.]+s звук пошёл$")
        audio = "document.querySelector('audio')"
        self.assertTrue(desk.pages.evaluate("widget", f"{audio}.src.endsWith('/decoded.mp3')"))
        # WebKit plays the AAC: the element is not paused and its clock moves on.
        start = desk.pages.evaluate("widget", f"{audio}.currentTime")
        wait_until(lambda: desk.pages.evaluate("widget", f"{audio}.currentTime") > start + 2, 60,
                   what="the sound's time moving on")
        self.assertFalse(desk.pages.evaluate("widget", f"{audio}.paused"))
        self.assertEqual(desk.count(r"звук оборвался|звук не пошёл"), 0)

        # A camera with G.711 sound: the picture, once a log line, and no sound to switch on.
        reply = desk.pages.invoke("widget", "set_camera", {"camera": 2})
        self.assertEqual(reply, {"ok": None})
        wait_until(lambda: desk.count(r"^\[info\] \+[\d.]+s поток пошёл \(decode\)$") == 2, 60,
                   what="the second camera playing")
        desk.wait_picture()
        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        titles = desk.pages.evaluate("widget", "[...document.querySelectorAll('.widget__toolbar button')]"
                                                ".map(b => b.title)")
        self.assertTrue(titles)
        self.assertNotIn("Включить звук", titles)
        self.assertNotIn("Выключить звук", titles)
        self.assertIsNone(desk.pages.evaluate("widget", audio))
        self.assertEqual(desk.count(r"^\[error\] звук: кодек G\.711 A-law страница не играет, звука не будет$"), 1)
        desk.screenshot("g711-no-sound-button")


if __name__ == "__main__":
    unittest.main()
