"""The native path over RTSP in the real program: with "rtsp" on, a camera of the stand-in's
RTSP endpoint plays, its password full of characters that an address reserves, and the logs
hold no part of it; a server that names no RTSP port gets the camera played over HTTP."""

import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402

# Written raw into an address, each of '+', '/', '=', '?', '#', '@', ':' and the blank breaks it.
PASSWORD = "s3cr+t/=?#@: x"
CAMERAS = [{"id": 1, "name": "Вход", "audio": True}]


class Rtsp(unittest.TestCase):
    def desk(self, **standin):
        desk = Desk(self, cameras=CAMERAS, password=PASSWORD, sub_size="480x270", main_size="480x270", **standin)
        desk.start(desk.settings_for(rtsp=True))
        desk.wait_state("widget")
        return desk

    def test_camera_plays_over_rtsp_with_a_password_of_reserved_characters(self):
        desk = self.desk(rtsp=True)
        port = desk.standin.rtsp_port()
        # The address as logged: its user information masked whole, the camera's sound asked for.
        desk.wait_log(rf"^\[info\] mpv: открываю rtsp://…@127\.0\.0\.1:{port}/cameras/1/streaming/(sub|main)\?audio=1$")
        desk.wait_log(r"^\[info\] mpv: первый кадр \d+×\d+$")
        desk.wait_picture()
        desk.screenshot("rtsp")
        # The picture came over RTSP: the HTTP stream was never asked for.
        self.assertEqual(desk.standin.requests("stream"), [])
        self.assertEqual(desk.count(r"порт RTSP|играю по HTTP|поток оборвался"), 0, desk.log())
        # The log scan of the desk's cleanup looks for the password as typed and percent-encoded.

    def test_a_server_without_an_rtsp_port_is_played_over_http(self):
        desk = self.desk()
        desk.wait_log(r"^\[error\] сервер не назвал порт RTSP в ответе get_server_info$")
        desk.wait_log(r"^\[info\] камера 1: порт RTSP неизвестен — играю по HTTP$")
        opened = desk.wait_log(r"^\[info\] mpv: открываю http://")
        self.assertRegex(opened, r"/cameras/1/streaming/(sub|main)\.mp4\?authorization=…&audio=1$")
        desk.wait_log(r"^\[info\] mpv: первый кадр \d+×\d+$")
        desk.wait_picture()
        self.assertTrue([e for e in desk.standin.requests("stream") if re.search(r"audio=1", e["path"])])
        self.assertEqual(desk.count(r"mpv: открываю rtsp://"), 0)


if __name__ == "__main__":
    unittest.main()
