"""Runs the stand-in video-surveillance server for a test.

    with Standin(cameras=[{"id": 1}, {"id": 2, "codec": "hevc"}]) as s:
        settings["server"] = s.server()
        s.camera(2, motion=True)
        s.fault(route="rpc", status=500, count=2)
        assert s.requests(route="rpc")[0]["status"] == 500
"""

import base64
import http.client
import json
import os
import selectors
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

import logscan

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "tools", "standin-server", "standin_server.py")


def auth_query(login, password):
    """The credentials query the way the program writes it ("+" as "%2B")."""
    token = base64.b64encode(f"{login}:{password}".encode("utf-8")).decode("ascii")
    return "authorization=Basic%20" + token.replace("+", "%2B")


def basic_header(login, password):
    return "Basic " + base64.b64encode(f"{login}:{password}".encode("utf-8")).decode("ascii")


class StandinError(Exception):
    pass


class Standin:
    """The server as a subprocess on a free loopback port, with its control channel and request log."""

    def __init__(self, cameras=None, login="admin", password="secret", start_timeout=30, tls=None, **settings):
        """tls: (certificate file, key file) to serve HTTPS with."""
        self.scenario = dict(settings, login=login, password=password, cameras=cameras or [{"id": 1}])
        self.tls = tls
        self.login = login
        self.password = password
        self.start_timeout = start_timeout
        self.proc = None
        self.dir = None
        self.port = None

    # Life -----------------------------------------------------------------

    def start(self, port=0):
        """Starts it on the port (a free one for 0): a stopped stand-in comes back where it was."""
        self.dir = tempfile.mkdtemp(prefix="standin-")
        config = os.path.join(self.dir, "scenario.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(self.scenario, f, ensure_ascii=False)
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, SERVER, "--config", config, "--port", str(port), "--log", self.log_path]
                + (["--tls-cert", self.tls[0], "--tls-key", self.tls[1]] if self.tls else []),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        deadline = time.monotonic() + self.start_timeout
        line = self._first_line(deadline)
        if not line.startswith(b"PORT "):
            self.stop()
            raise StandinError(f"the stand-in server did not start: {line!r} {self.stderr()}")
        self.port = int(line.split()[1])
        logscan.record_secrets(logscan.credentials(self.login, self.password))
        self._wait_answering(deadline)
        return self

    def _first_line(self, deadline):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                break
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
        sel.close()
        return line.strip()

    def _wait_answering(self, deadline, newer_than=None):
        while True:
            try:
                st = self.status(timeout=1)
                if newer_than is None or st["generation"] > newer_than:
                    return st
            except (OSError, http.client.HTTPException, StandinError):
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise StandinError(f"the stand-in server does not answer: {self.stderr()}")
            time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            self._record_sessions()
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if self.dir and not os.environ.get("TK_KEEP_STANDIN"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def _record_sessions(self):
        """The session ids it handed out, for the credentials scan of the program's logs."""
        ids = set()
        for e in self.requests():
            ids.update(v for v in query(e).get("session", []) if v)
        logscan.record_secrets(sorted(ids))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stderr(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # Addresses ------------------------------------------------------------

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    @property
    def origin(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def server(self, login=None, password=None):
        """The program's "server" settings for this stand-in."""
        return {"host": "127.0.0.1", "port": self.port, "protocol": self.scheme,
                "login": self.login if login is None else login,
                "password": self.password if password is None else password}

    def auth_query(self, login=None, password=None):
        return auth_query(self.login if login is None else login,
                          self.password if password is None else password)

    def rtsp_port(self):
        """The port of its RTSP endpoint (scenario key "rtsp"); None when none runs."""
        return self.status()["rtsp_server_port"]

    def rtsp_url(self, camera, stream="sub", audio=False, login=None, password=None, encode=True):
        """An address of its RTSP endpoint; the credentials percent-encoded unless `encode` is false."""
        login = self.login if login is None else login
        password = self.password if password is None else password
        if encode:
            login, password = (urllib.parse.quote(v, safe="") for v in (login, password))
        return (f"rtsp://{login}:{password}@127.0.0.1:{self.rtsp_port()}/cameras/{camera}/streaming/{stream}"
                + ("?audio=1" if audio else ""))

    def stream_path(self, camera, stream="sub", audio=False, ext="mp4"):
        return f"/cameras/{camera}/streaming/{stream}.{ext}?{self.auth_query()}" + ("&audio=1" if audio else "")

    # HTTP -----------------------------------------------------------------

    def connect(self, timeout=10):
        if self.tls:
            # The tests' own channel to it; what the program accepts is the program's business.
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ssl._create_unverified_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def fetch(self, method, path, headers=None, body=None, timeout=10, basic=False):
        """One request; answers (status, headers as a dict, body bytes)."""
        headers = dict(headers or {})
        if basic:
            headers["Authorization"] = basic_header(self.login, self.password)
        conn = self.connect(timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def rpc(self, method, params=None, version=13, auth=None):
        """An RPC call with the given auth text (default: the credentials query)."""
        body = json.dumps({"method": method, "params": params or {}, "version": version})
        status, _, data = self.fetch("POST", f"/rpc?{auth or self.auth_query()}&content-type=application/json",
                                     {"Content-Type": "application/json"}, body)
        return status, json.loads(data) if data else None

    # Control channel ------------------------------------------------------

    def control(self, op, timeout=10, **args):
        method = "GET" if op == "status" else "POST"
        body = None if method == "GET" else json.dumps(args, ensure_ascii=False).encode("utf-8")
        status, _, data = self.fetch(method, "/_control/" + op, {"Content-Type": "application/json"}, body, timeout)
        reply = json.loads(data)
        if status != 200:
            raise StandinError(f"control {op}: {reply.get('error')}")
        return reply

    def status(self, timeout=10):
        return self.control("status", timeout=timeout)

    def config(self, **fields):
        """Server settings: login, password, api_version, sessions, session_status, rtsp_port, cameras, ..."""
        if "login" in fields or "password" in fields:
            logscan.record_secrets(logscan.credentials(fields.get("login", self.login),
                                                       fields.get("password", self.password)))
        return self.control("config", **fields)

    def camera(self, camera_id, **fields):
        """Camera fields: name, codec, audio, audio_codec, audio_rate, signal, motion, people, transport, flap,
        state, remove."""
        return self.control("camera", id=camera_id, **fields)

    def fault(self, **fields):
        """A fault for the next matching requests: route, method, camera, count, action, status, body, ...
        The actions stall, end and junk act `after` seconds after the reply's head."""
        return self.control("fault", **fields)

    def clear_faults(self):
        return self.control("clear-faults")

    def clear_sessions(self):
        return self.control("clear-sessions")

    def drop(self, camera=None, stream=None):
        """Ends the running streams (of one camera, of one stream); answers how many."""
        args = {k: v for k, v in (("camera", camera), ("stream", stream)) if v is not None}
        return self.control("drop", **args)["dropped"]

    def restart(self, down=1.0, wait=True):
        """Drops every connection, refuses connections for `down` seconds, then listens again."""
        generation = self.status()["generation"]
        self.control("restart", down=down)
        if wait:
            self._wait_answering(time.monotonic() + down + self.start_timeout, newer_than=generation)

    # Request log ----------------------------------------------------------

    def requests(self, route=None):
        """Every logged request so far (control calls are not logged), oldest first."""
        try:
            with open(self.log_path, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            entries = []
        return [e for e in entries if route is None or e["route"] == route]

    def wait_for_request(self, predicate, timeout=10):
        """Polls the log until an entry satisfies the predicate; answers it."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.requests():
                if predicate(e):
                    return e
            if time.monotonic() > deadline:
                raise StandinError("no such request in the log")
            time.sleep(0.05)


def header(entry, name):
    """A request header of a log entry, matched without regard to case; None when absent."""
    for k, v in entry["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def rpc_body(entry):
    return json.loads(entry["body"])


def query(entry):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(entry["path"]).query, keep_blank_values=True)
