#!/usr/bin/env python3
"""Stand-in video-surveillance server for the tests and the demo.

Serves the camera list, the version, sessions, the RPC endpoint, live
fragmented-MP4 streams made by ffmpeg, HLS playlists and JPEG snapshots on one
HTTP port, plus a control channel under /_control/ that tests use to change
cameras, credentials and faults while it runs. Standard library only; the RTSP
endpoint (rtsp_server.py, GStreamer) runs as a child under the system Python.
"""

import argparse
import base64
import binascii
import ctypes
import http.server
import json
import os
import random
import re
import secrets
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

SERVER_KEYS = {
    "login": str,
    "password": str,
    "api_version": (int, type(None)),   # None: "/version" answers 404
    "version_format": str,              # "json" or "xml"
    "sessions": bool,                   # False: the session route answers session_status
    "session_status": int,
    "session_format": str,              # "json", "xml" or "none" (2xx without an id)
    "session_ttl": (int, float, type(None)),
    "session_id": (str, type(None)),    # the id every session gets (None: random hex)
    "rtsp": bool,                       # run the RTSP endpoint (rtsp_server.py)
    "rtsp_port": object,                # any JSON value; None names the endpoint's port, if any
    "main_size": str,
    "sub_size": str,
    "fps": int,
    "preset": str,
    "overlay": bool,                    # draw "cam N stream" and the clock on the picture
    "stamp": bool,                      # draw each frame's number in binary cells (streams only)
    "hls_segments": str,                # "fmp4" or "mpegts"
    "cors": bool,
    "cameras_encoding": str,            # the camera list's encoding, named in its XML declaration
}

SERVER_DEFAULTS = {
    "login": "admin",
    "password": "admin",
    "api_version": 95,
    "version_format": "json",
    "sessions": True,
    "session_status": 404,
    "session_format": "json",
    "session_ttl": None,
    "session_id": None,
    "rtsp": False,
    "rtsp_port": None,
    "main_size": "960x540",
    "sub_size": "640x360",
    "fps": 25,
    "preset": "veryfast",
    "overlay": True,
    "stamp": False,
    "hls_segments": "fmp4",
    "cors": False,
    "cameras_encoding": "UTF-8",
}

CAMERA_KEYS = {
    "id": int,
    "name": str,
    "codec": str,               # "avc" or "hevc", both streams
    "sub_codec": (str, type(None)),
    "hevc_tag": str,            # "hvc1" or "hev1"
    "audio": bool,
    "audio_codec": str,         # "mp3", "aac", "alaw" or "ulaw"
    "audio_rate": int,          # the sound's sample rate in Hz
    "signal": str,              # "live" or "lost"
    "motion": bool,
    "people": bool,
    "transport": bool,
    "flap": dict,               # key -> [first phase seconds, second phase seconds]
    "state": object,            # replaces the whole "/result/state" when not None
    "state_depth": int,         # nests arrays this deep in "/result/state/nested" (0: none)
    "remove": bool,
    "frame_interval": (int, float, type(None)),  # seconds between the camera's frames (None: fps)
    "clock_jump": (list, type(None)),  # [after seconds, by seconds]: the camera's clock jumps
}

CAMERA_DEFAULTS = {
    "name": None,
    "codec": "avc",
    "sub_codec": None,
    "hevc_tag": "hvc1",
    "audio": False,
    "audio_codec": "mp3",
    "audio_rate": 44100,
    "signal": "live",
    "motion": False,
    "people": False,
    "transport": False,
    "flap": {},
    "state": None,
    "state_depth": 0,
    "frame_interval": None,
    "clock_jump": None,
}

FLAP_KEYS = ("signal", "motion", "people", "transport")
ROUTES = ("any", "cameras", "version", "sessions", "rpc", "stream", "hls", "image")
FAULT_KEYS = {
    "route": str, "method": str, "camera": int, "count": (int, type(None)),
    "action": str, "status": int, "body": str, "json": object, "content_type": str,
    "delay": (int, float), "body_delay": (int, float), "bytes": int, "headers": list,
    "after": (int, float), "junk": str, "whole": bool,
}
FAULT_ACTIONS = ("status", "pass", "close", "garbage", "cut", "stall", "end", "junk", "flood")
# What a junk fault puts into an MP4 body: bytes between two boxes, or a box whose size is bogus.
JUNK_KINDS = ("bytes", "size")
RTSP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_server.py")
# GStreamer's bindings (gi) come with the system Python, not with every other one.
RTSP_PYTHON = "/usr/bin/python3"


# The encoder of each sound codec a camera may send. ffmpeg's mp4 writer has no G.711: the
# stream of a camera with G.711 sound is QuickTime's fragmented MOV ("alaw"/"ulaw" entries).
AUDIO_ENCODERS = {"mp3": "libmp3lame", "aac": "aac", "alaw": "pcm_alaw", "ulaw": "pcm_mulaw"}


def stream_container(cam, audio):
    return "mov" if audio and cam["audio_codec"] in ("alaw", "ulaw") else "mp4"


class ConfigError(Exception):
    pass


def check_fields(record, keys, what):
    for key, value in record.items():
        if key not in keys:
            raise ConfigError(f"unknown {what} key {key!r}")
        want = keys[key]
        if want is object:
            continue
        allowed = want if isinstance(want, tuple) else (want,)
        if isinstance(value, bool) and bool not in allowed:
            raise ConfigError(f"{what} key {key!r}: wrong type bool")
        if not isinstance(value, want):
            raise ConfigError(f"{what} key {key!r}: wrong type {type(value).__name__}")


def parse_size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m:
        raise ConfigError(f"bad size {text!r}")
    return int(m.group(1)), int(m.group(2))


def check_camera(cam):
    if cam["codec"] not in ("avc", "hevc") or cam["sub_codec"] not in (None, "avc", "hevc"):
        raise ConfigError(f"camera {cam['id']}: codec must be avc or hevc")
    if cam["signal"] not in ("live", "lost"):
        raise ConfigError(f"camera {cam['id']}: signal must be live or lost")
    if cam["hevc_tag"] not in ("hvc1", "hev1"):
        raise ConfigError(f"camera {cam['id']}: hevc_tag must be hvc1 or hev1")
    if cam["audio_codec"] not in AUDIO_ENCODERS:
        raise ConfigError(f"camera {cam['id']}: audio_codec must be one of {', '.join(AUDIO_ENCODERS)}")
    for key, phases in cam["flap"].items():
        if key not in FLAP_KEYS or not (isinstance(phases, list) and len(phases) == 2
                                        and all(isinstance(p, (int, float)) and p > 0 for p in phases)):
            raise ConfigError(f"camera {cam['id']}: flap {key!r} needs [seconds, seconds]")
    jump = cam["clock_jump"]
    if jump is not None and not (len(jump) == 2 and all(isinstance(v, (int, float)) for v in jump) and jump[0] > 0):
        raise ConfigError(f"camera {cam['id']}: clock_jump needs [after seconds, by seconds]")


def set_pdeathsig():
    # ffmpeg children die with the server, even when it is killed outright.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)
    except OSError:
        pass


class BoxCursor:
    """Follows the top-level boxes of an MP4 body as it is written, to find where boxes begin."""

    def __init__(self):
        self.left = 0      # bytes of the current box still to come
        self.head = b""    # the part of a box header seen so far

    def feed(self, data):
        """The offsets in data at which a box begins."""
        starts, pos = [], 0
        while pos < len(data):
            if self.left:
                step = min(self.left, len(data) - pos)
                self.left -= step
                pos += step
                continue
            if not self.head:
                starts.append(pos)
            large = len(self.head) >= 8 and struct.unpack(">I", self.head[:4])[0] == 1
            need = 16 if large else 8
            take = min(need - len(self.head), len(data) - pos)
            self.head += data[pos:pos + take]
            pos += take
            if len(self.head) < need:
                continue
            size = struct.unpack(">I", self.head[:4])[0]
            if size == 1 and not large:
                continue  # the 64-bit size follows
            if size == 1:
                size = struct.unpack(">Q", self.head[8:16])[0]
            elif size == 0:
                size = 1 << 62  # to the end of the body
            self.left = max(0, size - len(self.head))
            self.head = b""
        return starts


class Connection:
    """One live response that the control channel may cut."""

    def __init__(self, sock, camera=None, stream=None):
        self.sock = sock
        self.camera = camera
        self.stream = stream
        self.proc = None
        self.dropped = threading.Event()

    def drop(self):
        self.dropped.set()
        if self.proc is not None:
            kill(self.proc)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def kill(proc):
    if proc.poll() is None:
        proc.kill()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


class HlsSource:
    """One ffmpeg writing a live HLS window into a temporary directory."""

    def __init__(self, state, cam, stream, audio):
        self.camera = cam["id"]
        self.dir = tempfile.mkdtemp(prefix="standin-hls-")
        self.last_used = time.monotonic()
        self.ts = state.settings["hls_segments"] == "mpegts"
        ext = "ts" if self.ts else "m4s"
        out = ["-f", "hls", "-hls_time", "1", "-hls_list_size", "6",
               "-hls_flags", "delete_segments+omit_endlist+temp_file",
               "-hls_segment_type", "mpegts" if self.ts else "fmp4"]
        if not self.ts:
            out += ["-hls_fmp4_init_filename", "init.mp4"]
        out += ["-hls_segment_filename", os.path.join(self.dir, f"seg%05d.{ext}"),
                os.path.join(self.dir, "live.m3u8")]
        self.proc = state.spawn_ffmpeg(cam, stream, audio, out, stdout=subprocess.DEVNULL)

    def playlist(self):
        try:
            with open(os.path.join(self.dir, "live.m3u8"), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return None
        return text if "#EXTINF" in text else None

    def stop(self):
        kill(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class RtspEndpoint:
    """rtsp_server.py as a child: the account and cameras go to its stdin, one JSON line each
    time they change (so the password never shows in a process list)."""

    def __init__(self, python, bind, first_update, timeout=20):
        # No parent-death signal: Linux sends it when the starting thread ends, and a control
        # request's thread ends at once. The child ends when its stdin closes, as it does
        # when the stand-in ends in any way.
        try:
            self.proc = subprocess.Popen([python, RTSP_SERVER, "--bind", bind], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE)
        except OSError as e:
            raise ConfigError(f"the RTSP server did not start: {e}") from e
        self.send(first_update)
        # A child that never says its port is ended, which ends the read too.
        timer = threading.Timer(timeout, self.proc.kill)
        timer.start()
        line = self.proc.stdout.readline().strip()
        timer.cancel()
        if not line.startswith(b"PORT "):
            self.stop()
            raise ConfigError(f"the RTSP server did not start ({python}): {line!r}")
        self.port = int(line.split()[1])

    def running_port(self):
        """Its port while it runs, else None."""
        return self.port if self.proc.poll() is None else None

    def send(self, update):
        try:
            self.proc.stdin.write((json.dumps(update, ensure_ascii=False) + "\n").encode("utf-8"))
            self.proc.stdin.flush()
        except OSError:
            pass

    def stop(self):
        try:
            self.proc.stdin.close()  # it ends when its stdin does
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            kill(self.proc)
        self.proc.stdout.close()


class State:
    def __init__(self, settings, cameras, log_path, ffmpeg, verbose, bind="127.0.0.1", rtsp_python=RTSP_PYTHON):
        self.lock = threading.RLock()
        self.sessions = {}
        self.faults = []
        self.settings = dict(SERVER_DEFAULTS)
        self.cameras = {}
        self.ffmpeg = ffmpeg
        self.verbose = verbose
        self.bind = bind
        self.rtsp_python = rtsp_python
        self.rtsp_endpoint = None
        self.apply_config(settings)
        for cam in cameras:
            self.apply_camera(cam)
        self.connections = set()
        self.hls = {}
        self.snapshots = {}
        self.snapshot_lock = threading.Lock()
        self.t0 = time.monotonic()
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.log = []
        self.stopping = threading.Event()

    # Settings and cameras -------------------------------------------------

    def apply_config(self, fields):
        fields = dict(fields)
        cameras = fields.pop("cameras", None)
        check_fields(fields, SERVER_KEYS, "server")
        new = dict(self.settings)
        new.update(fields)
        for key in ("main_size", "sub_size"):
            parse_size(new[key])
        if new["version_format"] not in ("json", "xml") or new["session_format"] not in ("json", "xml", "none"):
            raise ConfigError("version_format is json or xml; session_format is json, xml or none")
        if new["hls_segments"] not in ("fmp4", "mpegts"):
            raise ConfigError("hls_segments is fmp4 or mpegts")
        if new["fps"] < 1 or new["fps"] > 60:
            raise ConfigError("fps is 1 to 60")
        if cameras is not None and not isinstance(cameras, list):
            raise ConfigError("cameras is a list")
        with self.lock:
            if cameras is not None:
                old = self.cameras
                self.cameras = {}
                try:
                    for cam in cameras:
                        self.apply_camera(cam)
                except ConfigError:
                    self.cameras = old
                    raise
            creds_changed = (new["login"], new["password"]) != (self.settings["login"], self.settings["password"])
            self.settings = new
            if creds_changed:
                self.sessions.clear()
            self.sync_rtsp()

    def apply_camera(self, fields):
        if not isinstance(fields, dict) or not isinstance(fields.get("id"), int):
            raise ConfigError("a camera needs an integer id")
        check_fields(fields, CAMERA_KEYS, "camera")
        with self.lock:
            cid = fields["id"]
            if fields.get("remove"):
                self.cameras.pop(cid, None)
                self.sync_rtsp()
                return None
            cam = dict(self.cameras.get(cid) or dict(CAMERA_DEFAULTS, id=cid))
            cam.update(fields)
            # A value set by hand ends the schedule of that key.
            cam["flap"] = {k: v for k, v in cam["flap"].items() if k not in fields or "flap" in fields}
            if cam["name"] is None:
                cam["name"] = f"Camera {cid}"
            check_camera(cam)
            self.cameras[cid] = cam
            self.sync_rtsp()
            return cam

    def sync_rtsp(self):
        """Starts, updates or stops the RTSP endpoint to match the settings and cameras."""
        with self.lock:
            s = self.settings
            ep = self.rtsp_endpoint
            if not s["rtsp"]:
                self.rtsp_endpoint = None
            else:
                update = {"login": s["login"], "password": s["password"], "fps": s["fps"],
                          "main_size": s["main_size"], "sub_size": s["sub_size"],
                          "cameras": [{"id": c["id"], "audio": c["audio"]} for c in self.cameras.values()]}
                if ep is None:
                    try:
                        self.rtsp_endpoint = RtspEndpoint(self.rtsp_python, self.bind, update)
                    except ConfigError:
                        s["rtsp"] = False
                        raise
                else:
                    ep.send(update)
                return
        if ep is not None:
            ep.stop()

    def stop_rtsp(self):
        with self.lock:
            ep, self.rtsp_endpoint = self.rtsp_endpoint, None
        if ep is not None:
            ep.stop()

    def rtsp_port(self):
        """What get_server_info names as the RTSP port; None leaves it out."""
        with self.lock:
            if self.settings["rtsp_port"] is not None:
                return self.settings["rtsp_port"]
            return self.rtsp_endpoint.running_port() if self.rtsp_endpoint else None

    def camera(self, cid):
        with self.lock:
            cam = self.cameras.get(cid)
            return dict(cam) if cam else None

    def effective(self, cam, key):
        phases = cam["flap"].get(key)
        if not phases:
            return cam[key]
        first, second = phases
        in_second = (time.monotonic() - self.t0) % (first + second) >= first
        if key == "signal":
            return "lost" if in_second else "live"
        return in_second

    def camera_state(self, cam):
        if cam["state"] is not None:
            return cam["state"]
        live = self.effective(cam, "signal") == "live"
        sig = "yes" if live else "no"
        s = self.settings

        def video(codec, size):
            w, h = parse_size(size)
            return {"signal": sig, "codec": "h265" if codec == "hevc" else "h264",
                    "width": w, "height": h, "fps": s["fps"]}

        state = {
            "name": cam["name"],
            "video_streams": {
                "video": video(cam["codec"], s["main_size"]),
                "video2": video(cam["sub_codec"] or cam["codec"], s["sub_size"]),
            },
            "motion": {"motions": [{"zone": 1}] if self.effective(cam, "motion") else []},
            "object_detection": {"objects": (
                ([{"type": "human", "confidence": 0.91}] if self.effective(cam, "people") else [])
                + ([{"type": "transport", "confidence": 0.87}] if self.effective(cam, "transport") else []))},
            "heatmap": {"cols": 4, "rows": 4, "cells": [0] * 16},
        }
        if cam["audio"]:
            state["audio_streams"] = {"audio": {"signal": sig, "codec": cam["audio_codec"]}}
        return state

    def public_cameras(self):
        with self.lock:
            cams = [dict(c) for c in self.cameras.values()]
        for c in cams:
            for key in FLAP_KEYS:
                c[key] = self.effective(c, key)
        return cams

    # Credentials and sessions --------------------------------------------

    def check_basic(self, value):
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            raw = base64.b64decode(token.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            return False
        login, colon, password = raw.partition(":")
        with self.lock:
            return bool(colon) and login == self.settings["login"] and password == self.settings["password"]

    def new_session(self):
        with self.lock:
            sid = self.settings["session_id"] or secrets.token_hex(16)
            self.sessions[sid] = time.monotonic()
        return sid

    def session_valid(self, sid):
        with self.lock:
            born = self.sessions.get(sid)
            ttl = self.settings["session_ttl"]
            if born is None:
                return False
            if ttl is not None and time.monotonic() - born > ttl:
                del self.sessions[sid]
                return False
            return True

    # Faults ---------------------------------------------------------------

    def add_fault(self, fields):
        check_fields(fields, FAULT_KEYS, "fault")
        fault = {"route": "any", "count": 1, "delay": 0, "body_delay": 0}
        fault.update(fields)
        fault.setdefault("action", "status" if "status" in fault else "pass")
        if fault["route"] not in ROUTES:
            raise ConfigError(f"route is one of {', '.join(ROUTES)}")
        if fault["action"] not in FAULT_ACTIONS:
            raise ConfigError(f"action is one of {', '.join(FAULT_ACTIONS)}")
        if fault["action"] == "status" and "status" not in fault:
            raise ConfigError("action status needs a status")
        if fault["action"] == "flood" and ("bytes" not in fault or fault["route"] != "cameras"):
            raise ConfigError("a flood fault is for the cameras route and needs bytes")
        if fault["action"] == "cut" and "bytes" not in fault:
            raise ConfigError("action cut needs bytes")
        if fault.setdefault("junk", "bytes") not in JUNK_KINDS:
            raise ConfigError(f"junk is one of {', '.join(JUNK_KINDS)}")
        with self.lock:
            self.faults.append(fault)

    def take_fault(self, route, method, camera):
        with self.lock:
            for fault in self.faults:
                if fault["route"] not in ("any", route):
                    continue
                if "method" in fault and fault["method"] != method:
                    continue
                if "camera" in fault and fault["camera"] != camera:
                    continue
                if fault["count"] is not None:
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        self.faults.remove(fault)
                return dict(fault)
        return None

    # Media ----------------------------------------------------------------

    def spawn_ffmpeg(self, cam, stream, audio, output, stdout):
        s = self.settings
        w, h = parse_size(s["main_size"] if stream == "main" else s["sub_size"])
        fps = s["fps"]
        # A slow camera: one frame every frame_interval seconds, each a key frame.
        slow = cam.get("frame_interval")
        rate = f"1/{slow}" if slow else str(fps)
        codec = cam["codec"] if stream == "main" else (cam["sub_codec"] or cam["codec"])
        args = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                "-re", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={rate}"]
        if audio:
            args += ["-re", "-f", "lavfi", "-i", f"sine=frequency={330 + 110 * (cam['id'] % 5)}:sample_rate=44100"]
        vf = self.picture_filter(cam, stream, h, clock=True)
        jump = cam.get("clock_jump")
        if jump:
            # Each stream's timestamps jump once, `after` seconds in; the frames keep their pace.
            shift = f"PTS+if(gte(T,{jump[0]}),{jump[1]}/TB,0)"
            vf += f",setpts='{shift}'"
            if audio:
                args += ["-af", f"asetpts='{shift}'"]
            # Else ffmpeg would fill a jump ahead with copies of a frame and cut one back.
            args += ["-fps_mode", "passthrough"]
        args += ["-vf", vf]
        if codec == "hevc":
            args += ["-c:v", "libx265", "-preset", s["preset"], "-tune", "zerolatency",
                     "-x265-params", "log-level=error", "-tag:v", cam["hevc_tag"]]
        else:
            args += ["-c:v", "libx264", "-preset", s["preset"], "-tune", "zerolatency"]
        args += ["-g", "1" if slow else str(fps), "-pix_fmt", "yuv420p"]
        if audio:
            args += ["-c:a", AUDIO_ENCODERS[cam["audio_codec"]], "-ar", str(cam["audio_rate"]), "-ac", "1"]
            if cam["audio_codec"] in ("mp3", "aac"):
                args += ["-b:a", "64k"]
        args += output
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=None if self.verbose else subprocess.DEVNULL,
                                preexec_fn=set_pdeathsig)

    def picture_filter(self, cam, stream, height, clock):
        # Each camera gets its own hue so tests and eyes can tell them apart.
        vf = f"hue=h={(cam['id'] * 67) % 360}"
        if self.settings["overlay"]:
            text = f"cam {cam['id']} {stream}" + (" %{localtime\\:%T}" if clock else "")
            vf += (f",drawtext=text='{text}':fontcolor=white:fontsize={max(12, height // 16)}"
                   ":x=8:y=8:box=1:boxcolor=black@0.6")
        if self.settings["stamp"] and clock:
            # The frame's number since the connection began, bit i white in cell i, 16 cells
            # of height/15 across, 5/8 down the picture: readable from the screen at any scale.
            cell = max(4, height // 15)
            vf += (f",split[p][s];[s]crop=16:2:0:0,format=gray,"
                   f"geq=lum='255*mod(floor(N/pow(2\\,X))\\,2)',scale={16 * cell}:{cell}:flags=neighbor[b];"
                   f"[p][b]overlay={cell}:H*5/8")
        return vf

    def snapshot(self, cam, stream):
        """A JPEG from a one-second loop of frames made once per camera and stream."""
        key = (cam["id"], stream, cam["codec"])
        with self.snapshot_lock:
            frames = self.snapshots.get(key)
            if frames is None:
                frames = self.make_snapshots(cam, stream)
                self.snapshots[key] = frames
        if not frames:
            return None
        return frames[int(time.monotonic() * self.settings["fps"]) % len(frames)]

    def make_snapshots(self, cam, stream):
        s = self.settings
        w, h = parse_size(s["main_size"] if stream == "main" else s["sub_size"])
        d = tempfile.mkdtemp(prefix="standin-jpeg-")
        try:
            subprocess.run([self.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                            "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={s['fps']}",
                            "-frames:v", str(s["fps"]), "-vf", self.picture_filter(cam, stream, h, clock=False),
                            "-q:v", "5", os.path.join(d, "%03d.jpg")],
                           stdin=subprocess.DEVNULL, stderr=None if self.verbose else subprocess.DEVNULL,
                           timeout=30, check=False)
            frames = []
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    frames.append(f.read())
            return frames
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def hls_source(self, cam, stream, audio):
        key = (cam["id"], stream, audio)
        with self.lock:
            src = self.hls.get(key)
            if src is None or src.proc.poll() is not None:
                if src is not None:
                    src.stop()
                src = HlsSource(self, cam, stream, audio)
                self.hls[key] = src
            src.last_used = time.monotonic()
            return src

    def hls_file(self, cid, keyname):
        stream, _, audio = keyname.partition("-")
        with self.lock:
            src = self.hls.get((cid, stream, audio == "a"))
            if src is not None:
                src.last_used = time.monotonic()
            return src

    # Connections ----------------------------------------------------------

    def register(self, conn):
        with self.lock:
            self.connections.add(conn)

    def unregister(self, conn):
        with self.lock:
            self.connections.discard(conn)

    def drop(self, camera=None, stream=None, everything=False):
        with self.lock:
            conns = [c for c in self.connections
                     if everything or (c.camera is not None
                                       and camera in (None, c.camera) and stream in (None, c.stream))]
            hls = [k for k in self.hls if everything or (camera in (None, k[0]) and stream in (None, k[1]))]
            sources = [self.hls.pop(k) for k in hls]
        for c in conns:
            c.drop()
        for src in sources:
            src.stop()
        return len(conns)

    # Request log ----------------------------------------------------------

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.log_lock:
            self.log.append(entry)
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()

    # Background work ------------------------------------------------------

    def watch(self):
        """Drops the streams of a camera that loses its signal and stops idle HLS sources."""
        last = {}
        while not self.stopping.wait(0.25):
            for cam in self.public_cameras():
                sig = cam["signal"]
                if last.get(cam["id"]) == "live" and sig == "lost":
                    self.drop(camera=cam["id"])
                last[cam["id"]] = sig
            now = time.monotonic()
            with self.lock:
                idle = [k for k, src in self.hls.items() if now - src.last_used > 20]
                sources = [self.hls.pop(k) for k in idle]
            for src in sources:
                src.stop()


CAMERA_PATH = re.compile(r"/cameras/(\d+)/(?:streaming/(?:(main|sub)\.(mp4|m3u8)|hls/((?:main|sub)(?:-a)?)/([\w.]+))|(image))")
SESSION_PATH = re.compile(r"/users/([^/]+)/sessions")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.settimeout(10)
            self.connection.do_handshake()
            self.connection.settimeout(None)

    @property
    def state(self):
        return self.server.state

    # Plumbing -------------------------------------------------------------

    def read_body(self):
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        return self.rfile.read(int(length))

    def dispatch(self):
        self.conn = Connection(self.connection)
        self.state.register(self.conn)
        try:
            url = urllib.parse.urlsplit(self.path)
            self.query_text = url.query
            self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            body = self.read_body()
            if url.path.startswith("/_control/"):
                self.control(url.path[len("/_control/"):], body)
            else:
                self.serve(url.path, body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        except OSError:
            self.close_connection = True
        finally:
            self.state.unregister(self.conn)

    def entry(self, status, route, extra=None):
        e = {
            "time": round(time.time(), 3),
            "method": self.command,
            "path": self.path,
            "route": route,
            "status": status,
            "auth_header": "Authorization" in self.headers,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        if self.body_text is not None:
            e["body"] = self.body_text
        if self.fault:
            e["fault"] = self.fault["action"]
        if extra:
            e.update(extra)
        self.state.record(e)

    def start_reply(self, status, content_type, length=None, headers=()):
        if self.fault and self.fault["action"] == "pass" and "status" in self.fault:
            status = self.fault["status"]
        self.entry(status, self.route)
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        if self.state.settings["cors"]:
            self.send_header("Access-Control-Allow-Origin", "*")
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        self.sent = 0
        self.head_at = time.monotonic()
        self.boxes = BoxCursor()
        self.junked = False
        if self.fault and self.fault["body_delay"]:
            time.sleep(self.fault["body_delay"])

    def write_body(self, data):
        """Writes a piece of the body; False once the body must end."""
        f = self.fault
        action = f["action"] if f else None
        due = action in ("stall", "end", "junk") and time.monotonic() - self.head_at >= f.get("after", 0)
        if due and action == "stall":
            self.hold()
            return False
        if due and action == "end":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return False
        if action == "junk" and not self.junked:
            starts = self.boxes.feed(data)
            if due:
                data = self.spoil(data, starts)
        limit = f["bytes"] if action == "cut" else None
        if limit is not None:
            data = data[:max(0, limit - self.sent)]
        self.wfile.write(data)
        self.wfile.flush()
        self.sent += len(data)
        if limit is not None and self.sent >= limit:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return False
        return True

    def hold(self):
        """Sends nothing more, the connection left open, until the client goes."""
        self.close_connection = True
        while not self.conn.dropped.is_set() and not self.state.stopping.is_set():
            if select.select([self.connection], [], [], 0.2)[0]:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return

    def spoil(self, data, starts):
        """Puts the junk fault's bytes at the first box that begins in data."""
        kind = self.fault["junk"]
        for at in starts:
            if kind == "bytes":
                self.junked = True
                junk = (b"\xde\xad\xbe\xef" * 64)[:self.fault.get("bytes", 64)]
                return data[:at] + junk + data[at:]
            if at + 4 <= len(data):
                self.junked = True
                return data[:at] + struct.pack(">I", 0x7FFFFFF0) + data[at + 4:]
        return data

    def reply(self, status, content_type, body, headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.start_reply(status, content_type, len(body), headers)
        self.write_body(body)

    def reply_json(self, status, value):
        self.reply(status, "application/json; charset=utf-8", json.dumps(value, ensure_ascii=False))

    def reply_text(self, status, text, headers=()):
        self.reply(status, "text/plain; charset=utf-8", text + "\n", headers)

    # Routing --------------------------------------------------------------

    def serve(self, path, body):
        self.body_text = body.decode("utf-8", "replace") if self.command != "GET" or body else None
        self.fault = None
        camera = None
        method = None
        m = CAMERA_PATH.fullmatch(path)
        s = SESSION_PATH.fullmatch(path)
        if path == "/cameras":
            self.route, want = "cameras", "GET"
        elif path == "/version":
            self.route, want = "version", "GET"
        elif s:
            self.route, want = "sessions", "POST"
        elif path == "/rpc":
            self.route, want = "rpc", "POST"
            try:
                method = json.loads(body).get("method")
            except (ValueError, AttributeError):
                method = None
        elif m:
            camera = int(m.group(1))
            self.route = "image" if m.group(6) else ("hls" if m.group(3) == "m3u8" or m.group(4) else "stream")
            want = "GET"
        else:
            self.route = None
            self.reply_text(404, "not found")
            return
        if self.command != want:
            self.reply_text(405, "method not allowed", [("Allow", want)])
            return

        self.fault = self.state.take_fault(self.route, method, camera)
        if self.fault:
            if self.fault["delay"]:
                time.sleep(self.fault["delay"])
            if self.apply_fault():
                return

        if self.route == "version":
            return self.serve_version()
        if self.route == "sessions":
            return self.serve_session(urllib.parse.unquote(s.group(1)))
        if not self.authorised():
            return
        if self.route == "cameras":
            return self.serve_cameras()
        if self.route == "rpc":
            return self.serve_rpc(body)
        cam = self.state.camera(camera)
        if cam is None:
            return self.reply_text(404, "no such camera")
        if self.route == "image":
            return self.serve_image(cam)
        if m.group(4):
            return self.serve_hls_file(cam, m.group(4), m.group(5))
        audio = self.query.get("audio", [""])[0] == "1" and cam["audio"]
        if self.route == "hls":
            return self.serve_playlist(cam, m.group(2), audio)
        return self.serve_stream(cam, m.group(2), audio)

    def apply_fault(self):
        """Carries out a fault; True when it took the place of the normal answer."""
        f = self.fault
        action = f["action"]
        if action == "status":
            headers = [(str(k), str(v)) for k, v in f.get("headers", [])]
            if "json" in f:
                self.reply(f["status"], f.get("content_type", "application/json; charset=utf-8"),
                           json.dumps(f["json"], ensure_ascii=False), headers)
            else:
                body = f.get("body", f"{f['status']} {self.responses.get(f['status'], ('',))[0]}\n")
                self.reply(f["status"], f.get("content_type", "text/plain; charset=utf-8"), body, headers)
            return True
        if action == "close":
            self.entry(None, self.route)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if action == "flood":
            self.flood(f["bytes"], f.get("whole", False))
            return True
        if action == "garbage":
            size = f.get("bytes", 65536)
            ctype = {"stream": "video/mp4", "image": "image/jpeg", "cameras": "application/xml"}.get(
                self.route, "application/json")
            self.start_reply(f.get("status", 200), ctype, size)
            self.write_body(random.randbytes(size))
            return True
        return False

    def authorised(self):
        """Checks the session, the credentials query or the Basic header, in that order."""
        st = self.state
        if "session" in self.query:
            ok = st.session_valid(self.query["session"][0])
            given = True
        elif "authorization" in self.query:
            ok = st.check_basic(self.query["authorization"][0])
            given = True
        elif "Authorization" in self.headers:
            ok = st.check_basic(self.headers["Authorization"])
            given = True
        else:
            ok = given = False
        if ok:
            return True
        headers = [] if given else [("WWW-Authenticate", 'Basic realm="standin"')]
        if self.route == "rpc":
            self.reply(401, "application/json; charset=utf-8", '{"error":"unauthorized"}', headers)
        else:
            self.reply_text(401, "unauthorized", headers)
        return False

    # Answers --------------------------------------------------------------

    def serve_version(self):
        v = self.state.settings["api_version"]
        if v is None:
            return self.reply_text(404, "not found")
        if self.state.settings["version_format"] == "xml":
            return self.reply(200, "application/xml; charset=utf-8",
                              f'<?xml version="1.0" encoding="UTF-8"?>\n<version><value>{v}</value></version>\n')
        self.reply_json(200, {"value": v})

    def serve_session(self, login):
        st = self.state
        if not st.settings["sessions"]:
            return self.reply_text(st.settings["session_status"], "no sessions")
        if not self.authorised():
            return
        if login != st.settings["login"]:
            return self.reply_text(403, "forbidden")
        fmt = st.settings["session_format"]
        if fmt == "none":
            return self.reply_json(200, {})
        sid = st.new_session()
        if fmt == "xml":
            return self.reply(200, "application/xml; charset=utf-8",
                              f'<?xml version="1.0" encoding="UTF-8"?>\n<session><id>{xml_escape(sid)}</id></session>\n')
        self.reply_json(200, {"id": sid})

    def serve_cameras(self):
        rows = []
        for cam in self.state.public_cameras():
            rows.append(f"  <camera>\n    <uri>/cameras/{cam['id']}</uri>\n"
                        f"    <name>{xml_escape(cam['name'])}</name>\n  </camera>\n")
        encoding = self.state.settings["cameras_encoding"]
        doc = f'<?xml version="1.0" encoding="{encoding}"?>\n<cameras>\n' + "".join(rows) + "</cameras>\n"
        # A name the encoding cannot hold goes as a character reference.
        self.reply(200, f"application/xml; charset={encoding}", doc.encode(encoding, "xmlcharrefreplace"))

    def flood(self, size, whole):
        """A camera list of `size` bytes, made and sent piece by piece, without a length: cut
        there (mid-tag), or, when `whole`, closed as a document after the row that passes it. Logs how much
        went out before the client left ("cameras-flood")."""
        self.start_reply(200, "application/xml; charset=utf-8")
        head = b'<?xml version="1.0" encoding="UTF-8"?>\n<cameras>\n'
        tail = b"</cameras>\n"
        sent, n, finished = 0, 0, False
        try:
            piece = head
            while True:
                rows = []
                for _ in range(10000):
                    rows.append(f"  <camera>\n    <uri>/cameras/{n}</uri>\n    <name>Камера {n}</name>\n"
                                "    <model>standin</model>\n    <enabled>true</enabled>\n  </camera>\n")
                    n += 1
                piece += "".join(rows).encode("utf-8")
                room = size - sent
                last = len(piece) >= room
                if last:
                    piece = piece + tail if whole else piece[:room]
                self.wfile.write(piece)
                sent += len(piece)
                piece = b""
                if last:
                    break
            self.wfile.flush()
            finished = True
        except OSError:
            pass
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.state.record({"time": round(time.time(), 3), "method": self.command, "path": self.path, "route": "cameras-flood",
                           "status": 200, "sent": sent, "finished": finished})

    def serve_rpc(self, body):
        try:
            call = json.loads(body)
            if not isinstance(call, dict):
                raise ValueError
        except ValueError:
            return self.reply_json(400, {"error": {"code": -32700, "message": "parse error"}})
        method = call.get("method")
        params = call.get("params") if isinstance(call.get("params"), dict) else {}
        if method == "get_camera_state":
            cid = params.get("camera")
            cam = self.state.camera(int(cid)) if isinstance(cid, str) and cid.isdigit() else None
            if cam is None:
                return self.reply_json(200, {"error": {"code": 404, "message": "camera not found"}})
            state = self.state.camera_state(cam)
            if cam["state_depth"] > 0:
                # Python's writer recurses once per level: the nesting goes in as text.
                head, _, tail = json.dumps({"result": {"state": dict(state, nested=None)}},
                                           ensure_ascii=False).rpartition('"nested": null')
                deep = "[" * cam["state_depth"] + "]" * cam["state_depth"]
                return self.reply(200, "application/json; charset=utf-8", f'{head}"nested": {deep}{tail}')
            return self.reply_json(200, {"result": {"state": state}})
        if method == "get_server_info":
            ports = {"http": self.server.server_address[1]}
            rtsp = self.state.rtsp_port()
            if rtsp is not None:
                ports["rtsp"] = rtsp
            info = {"name": "standin", "api_version": self.state.settings["api_version"],
                    "network": {"ports": ports}}
            return self.reply_json(200, {"result": {"info": info}})
        self.reply_json(200, {"error": {"code": -32601, "message": "method not found"}})

    def wait_live(self, cam_id):
        """A lost camera's stream request waits, connected and silent, for the signal."""
        while True:
            cam = self.state.camera(cam_id)
            if cam is None:
                return None
            if self.state.effective(cam, "signal") == "live":
                return cam
            if self.conn.dropped.wait(0.2) or self.state.stopping.is_set():
                return None

    def serve_stream(self, cam, stream, audio):
        self.conn.camera, self.conn.stream = cam["id"], stream
        cam = self.wait_live(cam["id"])
        if cam is None:
            self.close_connection = True
            return
        out = ["-flush_packets", "1", "-f", stream_container(cam, audio),
               "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"]
        proc = self.state.spawn_ffmpeg(cam, stream, audio, out, stdout=subprocess.PIPE)
        self.conn.proc = proc
        try:
            # The head goes out with the stream's first bytes, as from a server whose camera is
            # already encoding: ffmpeg's start on a busy machine is not part of the server's reply.
            fd = proc.stdout.fileno()
            data = os.read(fd, 65536)
            if self.conn.dropped.is_set():
                return
            self.start_reply(200, "video/mp4", None, [("Cache-Control", "no-store")])
            while data and self.write_body(data):
                data = os.read(fd, 65536)
        finally:
            kill(proc)
            proc.stdout.close()
            self.close_connection = True

    def serve_playlist(self, cam, stream, audio):
        self.conn.camera, self.conn.stream = cam["id"], stream
        cam = self.wait_live(cam["id"])
        if cam is None:
            self.close_connection = True
            return
        src = self.state.hls_source(cam, stream, audio)
        deadline = time.monotonic() + 15
        text = src.playlist()
        while text is None and time.monotonic() < deadline and not self.conn.dropped.is_set():
            time.sleep(0.1)
            text = src.playlist()
        if text is None:
            return self.reply_text(503, "stream not ready")
        base = f"hls/{stream}{'-a' if audio else ''}/"
        q = "?" + self.query_text if self.query_text else ""
        lines = []
        for line in text.splitlines():
            if line.startswith('#EXT-X-MAP:URI="'):
                name = line[len('#EXT-X-MAP:URI="'):].rstrip('"')
                line = f'#EXT-X-MAP:URI="{base}{os.path.basename(name)}{q}"'
            elif line and not line.startswith("#"):
                line = base + os.path.basename(line) + q
            lines.append(line)
        self.reply(200, "application/vnd.apple.mpegurl", "\n".join(lines) + "\n",
                   [("Cache-Control", "no-store")])

    def serve_hls_file(self, cam, keyname, name):
        src = self.state.hls_file(cam["id"], keyname)
        data = None
        if src is not None and not name.endswith(".tmp") and not name.endswith(".m3u8"):
            try:
                with open(os.path.join(src.dir, name), "rb") as f:
                    data = f.read()
            except OSError:
                data = None
        if data is None:
            return self.reply_text(404, "no such segment")
        ctype = "video/mp2t" if name.endswith(".ts") else "video/mp4"
        self.reply(200, ctype, data, [("Cache-Control", "no-store")])

    def serve_image(self, cam):
        stream = self.query.get("stream", ["main"])[0]
        if stream not in ("main", "sub"):
            return self.reply_text(404, "no such stream")
        if self.state.effective(cam, "signal") != "live":
            return self.reply_text(503, "no signal")
        jpeg = self.state.snapshot(cam, stream)
        if jpeg is None:
            return self.reply_text(500, "snapshot failed")
        self.reply(200, "image/jpeg", jpeg, [("Cache-Control", "no-store")])

    # Control channel ------------------------------------------------------

    def control(self, op, body):
        st = self.state
        try:
            args = json.loads(body) if body.strip() else {}
            if not isinstance(args, dict):
                raise ConfigError("the body is a JSON object")
        except ValueError:
            return self.control_reply(400, {"error": "the body is not JSON"})
        try:
            if op == "status":
                with st.lock:
                    settings = {k: v for k, v in st.settings.items() if k != "password"}
                    sessions = len(st.sessions)
                    connections = len(st.connections)
                    rtsp = st.rtsp_endpoint.running_port() if st.rtsp_endpoint else None
                return self.control_reply(200, {"port": self.server.server_address[1], "rtsp_server_port": rtsp,
                                                "generation": self.server.generation, "settings": settings,
                                                "cameras": st.public_cameras(), "sessions": sessions,
                                                "connections": connections})
            if self.command != "POST":
                return self.control_reply(405, {"error": "use POST"})
            if op == "config":
                st.apply_config(args)
            elif op == "camera":
                st.apply_camera(args)
            elif op == "fault":
                st.add_fault(args)
            elif op == "clear-faults":
                with st.lock:
                    st.faults.clear()
            elif op == "clear-sessions":
                with st.lock:
                    st.sessions.clear()
            elif op == "drop":
                n = st.drop(camera=args.get("camera"), stream=args.get("stream"))
                return self.control_reply(200, {"ok": True, "dropped": n})
            elif op == "restart":
                down = args.get("down", 1.0)
                self.control_reply(200, {"ok": True})
                self.close_connection = True
                threading.Thread(target=self.server.restart, args=(float(down),), daemon=True).start()
                return None
            else:
                return self.control_reply(404, {"error": f"no control {op!r}"})
        except ConfigError as e:
            return self.control_reply(400, {"error": str(e)})
        self.control_reply(200, {"ok": True})

    def control_reply(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, tls, runner, generation):
        self.state = state
        self.runner = runner
        self.generation = generation
        super().__init__(address, Handler)
        if tls:
            # The handshake runs on the connection's own thread, so a silent client blocks no one.
            self.socket = tls.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def process_request_thread(self, request, client_address):
        with self.runner.lock:
            self.runner.sockets.add(request)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.runner.lock:
                self.runner.sockets.discard(request)

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def restart(self, down):
        self.runner.restart(self, down)


class Runner:
    """Owns the listening socket, so a restart can close it and open it again on the same port."""

    def __init__(self, state, bind, port, tls):
        self.state = state
        self.bind = bind
        self.tls = tls
        self.lock = threading.Lock()
        self.sockets = set()
        self.server = Server((bind, port), state, tls, self, 0)
        self.port = self.server.server_address[1]
        self.thread = None

    def serve(self):
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def close_all(self, server):
        server.shutdown()
        server.server_close()
        self.state.drop(everything=True)
        with self.lock:
            socks = list(self.sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restart(self, server, down):
        time.sleep(0.05)  # let the control reply leave first
        self.close_all(server)
        with self.state.lock:
            self.state.sessions.clear()
        if self.state.stopping.wait(down):
            return
        while not self.state.stopping.is_set():
            try:
                self.server = Server((self.bind, self.port), self.state, self.tls, self, server.generation + 1)
                break
            except OSError:
                time.sleep(0.1)
        else:
            return
        self.serve()


def parse_camera_flag(text):
    """"ID[:key=value,...]", for example "2:codec=hevc,audio=1,name=Yard"."""
    cid, _, rest = text.partition(":")
    cam = {"id": int(cid)}
    for item in filter(None, rest.split(",")):
        key, eq, value = item.partition("=")
        if not eq:
            raise ConfigError(f"bad camera item {item!r}")
        want = CAMERA_KEYS.get(key)
        if want is bool:
            cam[key] = value.lower() in ("1", "true", "yes", "on")
        elif want in (str, (str, type(None))):
            cam[key] = value
        else:
            raise ConfigError(f"camera key {key!r} is not settable from the command line")
    return cam


def main(argv=None):
    p = argparse.ArgumentParser(description="Stand-in video-surveillance server for tests and the demo.")
    p.add_argument("--config", help="scenario JSON file: server settings plus \"cameras\"")
    p.add_argument("--bind", default=None, help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=None, help="port to listen on; 0 picks a free one (default 0)")
    p.add_argument("--port-file", help="write the chosen port to this file")
    p.add_argument("--log", help="request log, one JSON object a line")
    p.add_argument("--login")
    p.add_argument("--password")
    p.add_argument("--api-version", help="a number, or \"none\" for a server whose version query fails")
    p.add_argument("--no-sessions", action="store_true", help="the session route answers 404")
    p.add_argument("--rtsp", action="store_true", help="run the RTSP endpoint (GStreamer)")
    p.add_argument("--rtsp-port", type=int, help="the RTSP port get_server_info names (default: the endpoint's)")
    p.add_argument("--rtsp-python", default=RTSP_PYTHON, help="a Python with GStreamer's gi bindings")
    p.add_argument("--camera", action="append", default=[], metavar="ID[:key=value,...]")
    p.add_argument("--cors", action="store_true", help="add Access-Control-Allow-Origin: * to the answers")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--ffmpeg", default=shutil.which("ffmpeg") or "ffmpeg")
    p.add_argument("--verbose", action="store_true", help="let ffmpeg's errors through to stderr")
    a = p.parse_args(argv)

    try:
        scenario = {}
        if a.config:
            with open(a.config, encoding="utf-8") as f:
                scenario = json.load(f)
            if not isinstance(scenario, dict):
                raise ConfigError("the scenario is a JSON object")
        bind = a.bind or scenario.pop("bind", "127.0.0.1")
        port = a.port if a.port is not None else scenario.pop("port", 0)
        scenario.pop("bind", None)
        scenario.pop("port", None)
        cameras = scenario.pop("cameras", [])
        for flag, key in ((a.login, "login"), (a.password, "password"), (a.rtsp_port, "rtsp_port")):
            if flag is not None:
                scenario[key] = flag
        if a.api_version is not None:
            scenario["api_version"] = None if a.api_version == "none" else int(a.api_version)
        if a.no_sessions:
            scenario["sessions"] = False
        if a.cors:
            scenario["cors"] = True
        if a.rtsp:
            scenario["rtsp"] = True
        cameras = cameras + [parse_camera_flag(c) for c in a.camera]
        if not cameras:
            cameras = [{"id": 1}]
        state = State(scenario, cameras, a.log, a.ffmpeg, a.verbose, bind, a.rtsp_python)
    except (ConfigError, OSError, ValueError) as e:
        print(f"standin-server: {e}", file=sys.stderr)
        return 2

    tls = None
    if a.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.tls_cert, a.tls_key)

    runner = Runner(state, bind, port, tls)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: state.stopping.set())
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{runner.port}\n")
        os.replace(tmp, a.port_file)
    print(f"PORT {runner.port}", flush=True)
    runner.serve()
    threading.Thread(target=state.watch, daemon=True).start()
    while not state.stopping.wait(1):
        pass
    state.drop(everything=True)
    state.stop_rtsp()
    return 0


if __name__ == "__main__":
    sys.exit(main())
