"""The stand-in server answers the way the program expects a real server to."""

import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin import Standin, StandinError, auth_query, basic_header, header  # noqa: E402

# Its Base64 holds both "+" and "/", and the password is not ASCII.
LOGIN, PASSWORD = "admin", "aa>ü?"
CAMERAS = [
    {"id": 1, "name": "Вход & <двор>"},
    {"id": 7, "name": "Склад", "codec": "hevc", "audio": True},
    {"id": 9, "audio": False},
]


def read_boxes(resp, wanted=b"mdat", limit=8 << 20):
    """(type, bytes) of the top-level boxes of a live MP4 body, up to the header of the first `wanted` box."""
    boxes, buf, total = [], b"", 0
    while True:
        while len(buf) >= 8:
            size, kind = struct.unpack(">I4s", buf[:8])
            if size < 8:
                raise AssertionError(f"bad box size {size}")
            if kind == wanted:
                boxes.append((kind, b""))
                return boxes
            if len(buf) < size:
                break
            boxes.append((kind, buf[:size]))
            buf = buf[size:]
        chunk = resp.read1(65536)
        if not chunk:
            return boxes
        total += len(chunk)
        if total > limit:
            raise AssertionError(f"no {wanted.decode()} box in the first {limit} bytes")
        buf += chunk


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.s = Standin(cameras=CAMERAS, login=LOGIN, password=PASSWORD, rtsp_port=8554,
                         sub_size="320x180", main_size="320x180").start()
        self.addCleanup(self.s.stop)

    def open_stream(self, path):
        conn = self.s.connect(timeout=15)
        self.addCleanup(conn.close)
        conn.request("GET", path)
        return conn.getresponse()

    def test_camera_list_and_every_credentials_form(self):
        s = self.s
        good_query = auth_query(LOGIN, PASSWORD)
        self.assertIn("%2B", good_query)
        unescaped = good_query.replace("%2B", "+")
        cases = [
            ("Basic header", "/cameras", {"Authorization": basic_header(LOGIN, PASSWORD)}, 200),
            ("credentials query", "/cameras?" + good_query, {}, 200),
            ("no credentials", "/cameras", {}, 401),
            ("wrong password", "/cameras", {"Authorization": basic_header(LOGIN, "aa>ü")}, 401),
            ("other login", "/cameras", {"Authorization": basic_header("root", PASSWORD)}, 401),
            ("query with a bare +", "/cameras?" + unescaped, {}, 401),
            ("not Basic", "/cameras", {"Authorization": "Bearer x"}, 401),
            ("unknown session", "/cameras?session=abc", {}, 401),
        ]
        for name, path, headers, want in cases:
            with self.subTest(name):
                status, hdrs, body = s.fetch("GET", path, headers)
                self.assertEqual(status, want)
                # Only a request without any credentials is challenged.
                self.assertEqual("WWW-Authenticate" in hdrs, name == "no credentials")

        status, hdrs, body = s.fetch("GET", "/cameras", basic=True)
        root = ET.fromstring(body)
        cams = [(c.findtext("uri"), c.findtext("name")) for c in root.iter("camera")]
        self.assertEqual(cams, [("/cameras/1", "Вход & <двор>"), ("/cameras/7", "Склад"),
                                ("/cameras/9", "Camera 9")])
        self.assertTrue(hdrs["Content-Type"].startswith("application/xml"))

        log = s.requests(route="cameras")
        self.assertEqual([e["status"] for e in log], [want for *_, want in cases] + [200])
        self.assertEqual(log[1]["path"], "/cameras?" + good_query)
        self.assertEqual([e["auth_header"] for e in log[:3]], [True, False, False])

    def test_version_sessions_and_rpc(self):
        s = self.s
        status, _, body = s.fetch("GET", "/version", {"Accept": "application/json"})
        self.assertEqual((status, json.loads(body)), (200, {"value": 95}))

        path = "/users/" + LOGIN + "/sessions"
        status, _, body = s.fetch("POST", path, {"Accept": "application/json"}, basic=True)
        self.assertEqual(status, 200)
        sid = json.loads(body)["id"]
        self.assertEqual(s.fetch("POST", path, {"Authorization": basic_header(LOGIN, "x")})[0], 401)
        self.assertEqual(s.fetch("POST", "/users/root/sessions", basic=True)[0], 403)

        status, reply = s.rpc("get_camera_state", {"camera": "7"}, auth="session=" + sid)
        self.assertEqual(status, 200)
        state = reply["result"]["state"]
        self.assertEqual(state["video_streams"]["video"]["codec"], "h265")
        self.assertEqual(state["video_streams"]["video2"]["signal"], "yes")
        self.assertIn("audio", state["audio_streams"])
        self.assertEqual(state["motion"]["motions"], [])
        self.assertEqual(state["object_detection"]["objects"], [])
        self.assertIn("heatmap", state)
        status, reply = s.rpc("get_camera_state", {"camera": "1"})
        self.assertNotIn("audio_streams", reply["result"]["state"])
        status, reply = s.rpc("get_server_info", {}, version=12)
        self.assertEqual(reply["result"]["info"]["network"]["ports"]["rtsp"], 8554)
        # The id goes as text; a number names no camera.
        status, reply = s.rpc("get_camera_state", {"camera": 7})
        self.assertEqual((status, "result" in reply), (200, False))

        self.assertEqual(s.rpc("get_server_info", auth="session=nope")[0], 401)
        self.assertEqual(s.rpc("get_server_info", auth=auth_query(LOGIN, "bad"))[0], 401)
        s.clear_sessions()
        self.assertEqual(s.rpc("get_server_info", auth="session=" + sid)[0], 401)

        entry = s.requests(route="rpc")[0]
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["path"], f"/rpc?session={sid}&content-type=application/json")
        self.assertEqual(json.loads(entry["body"])["params"], {"camera": "7"})
        self.assertEqual(header(entry, "content-type"), "application/json")
        self.assertFalse(entry["auth_header"])
        sess = s.requests(route="sessions")[0]
        self.assertEqual((sess["body"], sess["auth_header"], sess["status"]), ("", True, 200))

    def test_server_modes(self):
        s = self.s
        cases = [
            ({"api_version": 92, "version_format": "xml"}, "GET", "/version", 200, b"<value>92</value>"),
            ({"api_version": None}, "GET", "/version", 404, None),
            ({"sessions": False}, "POST", "/users/admin/sessions", 404, None),
            ({"sessions": False, "session_status": 405}, "POST", "/users/admin/sessions", 405, None),
            ({"session_format": "none"}, "POST", "/users/admin/sessions", 200, b"{}"),
            ({"session_format": "xml"}, "POST", "/users/admin/sessions", 200, b"<session><id>"),
        ]
        for settings, method, path, want, content in cases:
            with self.subTest(settings):
                s.config(**settings)
                status, _, body = s.fetch(method, path, basic=True)
                self.assertEqual(status, want)
                if content is not None:
                    self.assertIn(content, body)
                s.config(api_version=95, version_format="json", sessions=True, session_status=404,
                         session_format="json")
        with self.assertRaises(StandinError):
            s.config(no_such_setting=1)

    def test_live_streams_are_fragmented_mp4(self):
        s = self.s
        cases = [
            ("H.264, no sound", s.stream_path(1, "sub"), b"avc1", False),
            ("H.265 with sound", s.stream_path(7, "main", audio=True), b"hvc1", True),
            ("sound asked of a silent camera", s.stream_path(9, "sub", audio=True), b"avc1", False),
        ]

        def boxes(path):
            resp = self.open_stream(path)
            return resp.status, resp.getheader("Content-Type"), read_boxes(resp)

        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(boxes, [c[1] for c in cases]))
        for (name, _, tag, sound), (status, ctype, types) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual((status, ctype), (200, "video/mp4"))
                kinds = [k for k, _ in types]
                self.assertEqual(kinds[:2], [b"ftyp", b"moov"])
                self.assertEqual(kinds[-2:], [b"moof", b"mdat"])
                moov = types[1][1]
                self.assertIn(tag, moov)
                self.assertEqual(b"mp4a" in moov, sound)
                # Every track fragment is based on its moof, without a base data offset.
                moof = types[-2][1]
                at = moof.index(b"tfhd")
                flags = struct.unpack(">I", moof[at + 4:at + 8])[0] & 0xFFFFFF
                self.assertEqual(flags & 0x020001, 0x020000)

        # The probe's and the relay's form: no query, Basic header.
        conn = s.connect()
        self.addCleanup(conn.close)
        conn.request("GET", "/cameras/1/streaming/sub.mp4",
                     headers={"Authorization": basic_header(LOGIN, PASSWORD), "Range": "bytes=0-98303"})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertEqual(s.fetch("GET", "/cameras/1/streaming/sub.mp4")[0], 401)
        self.assertEqual(s.fetch("GET", s.stream_path(5, "sub"))[0], 404)
        self.assertEqual(s.fetch("GET", f"/cameras/1/streaming/third.mp4?{s.auth_query()}")[0], 404)

    def test_snapshot_and_hls(self):
        s = self.s
        status, hdrs, body = s.fetch("GET", f"/cameras/1/image?{s.auth_query()}&stream=sub")
        self.assertEqual((status, hdrs["Content-Type"], body[:2]), (200, "image/jpeg", b"\xff\xd8"))
        self.assertEqual(s.fetch("GET", "/cameras/1/image?stream=sub")[0], 401)

        status, hdrs, body = s.fetch("GET", s.stream_path(7, "sub", audio=True, ext="m3u8") + "&_r=2",
                                     timeout=20)
        self.assertEqual((status, hdrs["Content-Type"]), (200, "application/vnd.apple.mpegurl"))
        lines = body.decode().splitlines()
        self.assertEqual(lines[0], "#EXTM3U")
        uris = [ln for ln in lines if ln and not ln.startswith("#")]
        uris.append(lines[[i for i, ln in enumerate(lines) if ln.startswith("#EXT-X-MAP")][0]].split('"')[1])
        for uri in uris:
            self.assertTrue(uri.startswith("hls/sub-a/"), uri)
            status, _, data = s.fetch("GET", "/cameras/7/streaming/" + uri)
            self.assertEqual(status, 200, uri)
            self.assertGreater(len(data), 100)
        self.assertEqual(s.fetch("GET", "/cameras/7/streaming/" + uris[0].split("?")[0])[0], 401)

    def test_control_channel(self):
        s = self.s
        s.camera(1, motion=True, people=True)
        state = s.rpc("get_camera_state", {"camera": "1"})[1]["result"]["state"]
        self.assertEqual(len(state["motion"]["motions"]), 1)
        self.assertEqual([o["type"] for o in state["object_detection"]["objects"]], ["human"])
        s.camera(1, motion=False, people=False, transport=True, signal="lost")
        state = s.rpc("get_camera_state", {"camera": "1"})[1]["result"]["state"]
        self.assertEqual(state["motion"]["motions"], [])
        self.assertEqual([o["type"] for o in state["object_detection"]["objects"]], ["transport"])
        self.assertEqual({v["signal"] for v in state["video_streams"].values()}, {"no"})
        self.assertEqual(s.fetch("GET", f"/cameras/1/image?stream=sub&{s.auth_query()}")[0], 503)
        s.camera(1, signal="live")
        s.camera(1, state={"custom": True})
        self.assertEqual(s.rpc("get_camera_state", {"camera": "1"})[1], {"result": {"state": {"custom": True}}})

        # Faults: the next two camera lists fail, then it answers again.
        s.fault(route="cameras", status=500, count=2)
        s.fault(route="rpc", method="get_server_info", status=200, body="not json")
        self.assertEqual([s.fetch("GET", "/cameras", basic=True)[0] for _ in range(3)], [500, 500, 200])
        self.assertEqual(s.rpc("get_camera_state", {"camera": "1"})[0], 200)
        self.assertEqual(s.fetch("POST", f"/rpc?{s.auth_query()}", body=b'{"method":"get_server_info"}')[2],
                         b"not json")
        s.fault(route="cameras", action="close")
        with self.assertRaises(http.client.RemoteDisconnected):
            s.fetch("GET", "/cameras", basic=True)
        s.fault(route="cameras", action="cut", bytes=20)
        with self.assertRaises(http.client.IncompleteRead):
            s.fetch("GET", "/cameras", basic=True)
        s.fault(route="version", delay=0.5)
        t0 = time.monotonic()
        self.assertEqual(s.fetch("GET", "/version")[0], 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.5)
        self.assertEqual([e["fault"] for e in s.requests() if "fault" in e],
                         ["status", "status", "status", "close", "cut", "pass"])

        # New credentials: the old ones are refused, sessions are gone.
        sid = json.loads(s.fetch("POST", "/users/admin/sessions", basic=True)[2])["id"]
        s.config(password="новый")
        self.assertEqual(s.fetch("GET", "/cameras", basic=True)[0], 401)
        self.assertEqual(s.fetch("GET", "/cameras", {"Authorization": basic_header(LOGIN, "новый")})[0], 200)
        self.assertEqual(s.rpc("get_server_info", auth="session=" + sid)[0], 401)

    def test_stream_faults_in_time(self):
        """A stream that stalls with its connection open, one that ends, and junk between or in its boxes."""
        s = self.s

        def body(done, what, limit=60):
            """Reads the stream until done(data, ended, seconds since its head) holds; fails after
            `limit` seconds. The head comes with ffmpeg's first bytes, which may take a while on
            a busy machine, so what the faults do is timed from the head."""
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=0.5)
            self.addCleanup(sock.close)
            sock.sendall(f"GET {s.stream_path(1, 'sub')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            raw, data, ended, head_at = b"", b"", False, None
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                if head_at is not None and done(data, ended, time.monotonic() - head_at):
                    return data, ended
                if ended:
                    break
                try:
                    chunk = sock.recv(65536)
                except TimeoutError:
                    continue
                ended = not chunk
                if head_at is None:
                    raw += chunk
                    if b"\r\n\r\n" in raw:
                        head, _, data = raw.partition(b"\r\n\r\n")
                        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                        head_at = time.monotonic()
                else:
                    data += chunk
            self.fail(f"{what}: {len(data)} body bytes, ended: {ended}, head: {head_at is not None}")

        def top_boxes(data):
            """The top-level boxes of data as (size, type), up to the first bogus one."""
            boxes, at = [], 0
            while at + 8 <= len(data):
                size, kind = struct.unpack(">I4s", data[at:at + 8])
                boxes.append((size, kind))
                if size < 8 or at + size > len(data):
                    break
                at += size
            return boxes

        # Stalled 1.5 s after its head: seen 3 s past that, it is still open and sends nothing.
        s.fault(route="stream", camera=1, action="stall", after=1.5)
        data, ended = body(lambda data, ended, t: ended or t >= 4.5, "the stalled stream")
        self.assertFalse(ended, "the stalled stream stays open")
        kinds = [k for _, k in top_boxes(data)]
        self.assertEqual(kinds[:2], [b"ftyp", b"moov"])
        self.assertLess(kinds.count(b"moof"), 5, "nothing after the stall")

        s.fault(route="stream", camera=1, action="end", after=1)
        data, ended = body(lambda data, ended, t: ended, "the stream that ends")
        self.assertIn(b"ftyp", data)

        for kind, bogus in (("bytes", 0xDEADBEEF), ("size", 0x7FFFFFF0)):
            with self.subTest(kind):
                s.fault(route="stream", camera=1, action="junk", junk=kind, after=1)
                data, _ = body(lambda data, ended, t: any(size == bogus for size, _ in top_boxes(data)),
                               f"junk {kind}")
                boxes = top_boxes(data)
                self.assertEqual(boxes[-1][0], bogus, boxes)
                self.assertIn((b"ftyp", b"moov"), [(boxes[0][1], boxes[1][1])])
                self.assertGreater(len(boxes), 3, "the junk comes after the time asked")

        # A stream without a fault plays on; the faults were logged.
        data, ended = body(lambda data, ended, t: ended or [k for _, k in top_boxes(data)].count(b"moof") >= 2,
                           "the stream without a fault")
        self.assertFalse(ended)
        self.assertEqual([e.get("fault") for e in s.requests("stream")],
                         ["stall", "end", "junk", "junk", None])
        with self.assertRaises(StandinError):
            s.fault(route="stream", action="junk", junk="other")

    def test_stream_drop_and_restart(self):
        s = self.s
        resp = self.open_stream(s.stream_path(1, "sub"))
        read_boxes(resp, b"moov")
        self.assertEqual(s.drop(camera=1), 1)
        deadline = time.monotonic() + 10
        while resp.read1(65536):
            self.assertLess(time.monotonic(), deadline, "the dropped stream goes on")

        resp = self.open_stream(s.stream_path(1, "sub"))
        read_boxes(resp, b"moov")
        s.restart(down=0.5, wait=False)
        deadline = time.monotonic() + 10
        refused = False
        while not refused and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
                time.sleep(0.02)
            except ConnectionRefusedError:
                refused = True
        self.assertTrue(refused, "the server kept listening")
        while resp.read1(65536):
            self.assertLess(time.monotonic(), deadline, "the stream outlived the restart")
        s._wait_answering(time.monotonic() + 10, newer_than=0)
        self.assertEqual(s.fetch("GET", "/cameras", basic=True)[0], 200)


def probe(url):
    """ffprobe as an RTSP client: (exit code, the streams' codec names, its error text)."""
    p = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                        "stream=codec_type,codec_name", "-of", "json", url],
                       capture_output=True, text=True, timeout=60)
    streams = json.loads(p.stdout or "{}").get("streams", [])
    return p.returncode, sorted((st["codec_type"], st["codec_name"]) for st in streams), p.stderr


class RtspEndpointTest(unittest.TestCase):
    # Every character here would end or split the user information of an address written raw.
    PASSWORD = "s3cr+t/=?#@: x"

    def setUp(self):
        self.s = Standin(cameras=[{"id": 1, "audio": True}, {"id": 2}], login="alice", password=self.PASSWORD,
                         rtsp=True, sub_size="320x180", main_size="320x180").start()
        self.addCleanup(self.s.stop)

    def test_h264_with_the_cameras_sound_behind_basic_authentication(self):
        s = self.s
        port = s.rtsp_port()
        self.assertIsInstance(port, int)
        _, reply = s.rpc("get_server_info", {}, version=12)
        self.assertEqual(reply["result"]["info"]["network"]["ports"]["rtsp"], port)

        video, audio = ("video", "h264"), ("audio", "mp2")  # MPEG audio over RTP
        cases = [
            ("encoded credentials, with sound", s.rtsp_url(1, "sub", audio=True), [audio, video], None),
            ("main stream, no sound asked", s.rtsp_url(1, "main"), [video], None),
            ("a camera without sound", s.rtsp_url(2, "sub", audio=True), [video], None),
            ("raw credentials", s.rtsp_url(1, encode=False), [], "Port missing in uri"),
            ("wrong password", s.rtsp_url(1, password="s3cr+t"), [], "401 Unauthorized"),
            ("no credentials", f"rtsp://127.0.0.1:{port}/cameras/1/streaming/sub", [], "401 Unauthorized"),
            ("unknown camera", s.rtsp_url(3), [], "404 Not Found"),
        ]
        for name, url, streams, error in cases:
            with self.subTest(name):
                code, got, stderr = probe(url)
                self.assertEqual(got, streams, stderr)
                self.assertEqual(code != 0, error is not None, stderr)
                if error:
                    self.assertIn(error, stderr)

    def test_account_cameras_and_the_endpoint_follow_the_control_channel(self):
        s = self.s
        s.config(password="other")
        s.camera(3)
        self.assertIn("401 Unauthorized", probe(s.rtsp_url(1))[2])
        self.assertEqual(probe(s.rtsp_url(3, password="other"))[:2], (0, [("video", "h264")]))

        s.config(rtsp_port=554)  # a value given by hand is named instead
        self.assertEqual(s.rpc("get_server_info", {}, version=12, auth=auth_query("alice", "other"))[1]
                         ["result"]["info"]["network"]["ports"]["rtsp"], 554)
        s.config(rtsp=False, rtsp_port=None)
        self.assertIsNone(s.rtsp_port())
        _, reply = s.rpc("get_server_info", {}, version=12, auth=auth_query("alice", "other"))
        self.assertNotIn("rtsp", reply["result"]["info"]["network"]["ports"])


def endpoint_pid(standin):
    """The pid of the stand-in's running rtsp_server.py child; None when there is none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == standin.proc.pid and any(a.endswith(b"rtsp_server.py") for a in argv):
            return int(entry)
    return None


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class RtspSwitchedOnTest(unittest.TestCase):
    """The endpoint started by a control request, whose thread ends once it is answered."""

    def setUp(self):
        self.s = Standin(cameras=[{"id": 4}], sub_size="320x180", main_size="320x180").start()
        self.addCleanup(self.s.stop)

    def named_port(self):
        _, reply = self.s.rpc("get_server_info", {}, version=12)
        return reply["result"]["info"]["network"]["ports"].get("rtsp")

    def test_it_plays_past_the_request_that_started_it(self):
        s = self.s
        self.assertIsNone(s.rtsp_port())
        s.config(rtsp=True)
        switched = time.monotonic()
        port = s.rtsp_port()
        self.assertIsInstance(port, int)
        # Past the request by more than a signal at its thread's end would take.
        while time.monotonic() < switched + 5:
            self.assertEqual(s.rtsp_port(), port)
            time.sleep(0.1)
        code, streams, stderr = probe(s.rtsp_url(4))
        self.assertEqual((code, streams), (0, [("video", "h264")]), stderr)
        self.assertEqual(self.named_port(), port)

    def test_its_port_is_named_only_while_it_runs(self):
        s = self.s
        s.config(rtsp=True)
        self.assertIsInstance(self.named_port(), int)
        pid = endpoint_pid(s)
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while s.rtsp_port() is not None:
            self.assertLess(time.monotonic(), deadline, "the port is named after its endpoint ended")
            time.sleep(0.05)
        self.assertIsNone(self.named_port())

    def test_it_ends_with_the_standin_killed_outright(self):
        s = self.s
        s.config(rtsp=True)
        pid = endpoint_pid(s)
        self.assertIsNotNone(pid)
        s.proc.kill()
        s.proc.wait()
        deadline = time.monotonic() + 30
        while running(pid):
            self.assertLess(time.monotonic(), deadline, "the RTSP endpoint outlived the stand-in")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
