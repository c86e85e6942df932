#!/usr/bin/python3
"""The stand-in's RTSP endpoint: GStreamer's RTSP server with Basic authentication.

Run by standin_server.py under the system Python (it needs gi). Serves
rtsp://HOST:PORT/cameras/<id>/streaming/{main,sub} as H.264, with the camera's sound for
"?audio=1" when the camera has sound. The first line on stdout is "PORT <n>". Each line on
stdin is a JSON object with the current account and cameras:

    {"login": "admin", "password": "secret", "fps": 25, "main_size": "960x540",
     "sub_size": "640x360", "cameras": [{"id": 1, "audio": false}]}

It ends when stdin closes, as it does however the stand-in ends.
"""

import argparse
import json
import signal
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

STREAMS = ("main", "sub")
ROLE = "user"


def hue(camera_id):
    # The same per-camera hue as the HTTP streams (ffmpeg's degrees as videobalance's -1..1).
    deg = (camera_id * 67) % 360
    return ((deg + 180) % 360 - 180) / 180


class CameraFactory(GstRtspServer.RTSPMediaFactory):
    """One camera stream; every client gets its own pipeline, as each HTTP stream gets its ffmpeg."""

    def __init__(self, endpoint, camera_id, stream):
        super().__init__()
        self.endpoint = endpoint
        self.camera_id = camera_id
        self.stream = stream

    def do_create_element(self, url):
        settings, cam = self.endpoint.current(self.camera_id)
        if cam is None:
            return None
        w, h = settings.get("main_size" if self.stream == "main" else "sub_size", "640x360").split("x")
        fps = int(settings.get("fps", 25))
        query = url.query or ""
        audio = cam.get("audio", False) and "audio=1" in query.split("&")
        desc = (f"( videotestsrc is-live=true pattern=smpte ! video/x-raw,width={w},height={h},framerate={fps}/1"
                f" ! videobalance hue={hue(self.camera_id):.4f} ! videoconvert"
                f" ! x264enc tune=zerolatency speed-preset=veryfast key-int-max={fps} bitrate=1000"
                f" ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=1")
        if audio:
            freq = 330 + 110 * (self.camera_id % 5)
            desc += (f" audiotestsrc is-live=true wave=sine freq={freq} ! audioconvert ! audioresample"
                     " ! audio/x-raw,rate=44100,channels=1 ! lamemp3enc target=bitrate bitrate=64 cbr=true"
                     " ! rtpmpapay name=pay1 pt=97")
        return Gst.parse_launch(desc + " )")


class Endpoint:
    def __init__(self, bind, port):
        self.lock = threading.Lock()
        self.settings = {}
        self.cameras = {}
        self.basic = None
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(bind)
        self.server.set_service(str(port))
        self.auth = GstRtspServer.RTSPAuth()
        self.server.set_auth(self.auth)
        self.mounts = self.server.get_mount_points()
        self.mounted = set()

    def current(self, camera_id):
        with self.lock:
            return dict(self.settings), dict(self.cameras[camera_id]) if camera_id in self.cameras else None

    def apply(self, update):
        """Takes the account and camera list of one stdin line (on the main loop)."""
        with self.lock:
            self.settings = {k: v for k, v in update.items() if k != "cameras"}
            self.cameras = {c["id"]: c for c in update.get("cameras", [])}
            wanted = {(cid, s) for cid in self.cameras for s in STREAMS}
        if self.basic is not None:
            self.auth.remove_basic(self.basic)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", ROLE)
        self.basic = GstRtspServer.RTSPAuth.make_basic(update.get("login", ""), update.get("password", ""))
        self.auth.add_basic(self.basic, token)
        for cid, stream in sorted(self.mounted - wanted):
            self.mounts.remove_factory(path(cid, stream))
        for cid, stream in sorted(wanted - self.mounted):
            factory = CameraFactory(self, cid, stream)
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                f"{ROLE}, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
            self.mounts.add_factory(path(cid, stream), factory)
        self.mounted = wanted
        return False


def path(camera_id, stream):
    return f"/cameras/{camera_id}/streaming/{stream}"


def read_updates(endpoint, loop):
    for line in sys.stdin:
        if line.strip():
            GLib.idle_add(endpoint.apply, json.loads(line))
    GLib.idle_add(loop.quit)


def main():
    p = argparse.ArgumentParser(description="The stand-in's RTSP endpoint.")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free one")
    a = p.parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()
    endpoint = Endpoint(a.bind, a.port)
    first = sys.stdin.readline()
    endpoint.apply(json.loads(first) if first.strip() else {})
    if endpoint.server.attach(None) == 0:
        print("rtsp-server: cannot listen", file=sys.stderr)
        return 1
    print(f"PORT {endpoint.server.get_bound_port()}", flush=True)
    threading.Thread(target=read_updates, args=(endpoint, loop), daemon=True).start()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
