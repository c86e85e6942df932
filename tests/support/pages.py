"""Runs JavaScript in the program's pages through WebKit's remote inspector.

Start the program with pages.inspector_env() in its environment (WebKit's own
WEBKIT_INSPECTOR_HTTP_SERVER; nothing of the program's), then:
    p = Pages(port)
    p.invoke("settings", "open_settings")       # {"ok": ...} or {"error": "..."}
    p.record_events("widget"); ...; p.events("widget")
    p.record_ops("widget"); ...; p.ops("widget")  # page operations with the program's replies
Pages are found by the query parameter `window` of their address ("widget" has none).
"""

import base64
import html
import json
import os
import random
import re
import socket
import struct
import time
import urllib.parse
import urllib.request

from xsession import wait_until


def free_port():
    """A free port below the kernel's ephemeral range: a port the kernel hands out for a bind to
    0 (the stand-in's, the program's own loopback servers') could be taken again between this
    check and WebKit's bind, which fails silently and leaves no inspector."""
    low, high = 20000, 32767
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]) - 1)
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port for the inspector")


def inspector_env(port):
    return {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"}


class _WebSocket:
    """A minimal client: text frames, masked, no extensions."""

    def __init__(self, port, path, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))

    def send(self, text):
        data = text.encode()
        n = len(data)
        head = (struct.pack("!BB", 0x81, 0x80 | n) if n < 126 else
                struct.pack("!BBH", 0x81, 0xFE, n) if n < 65536 else struct.pack("!BBQ", 0x81, 0xFF, n))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            if b0 & 0x0F == 8:
                raise ConnectionError("the inspector closed the connection")
            if b0 & 0x0F in (9, 10):
                continue
            message += data
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


class _Page:
    def __init__(self, port, path):
        self.ws = _WebSocket(port, path)
        self.target = None
        self.next_id = 0
        while self.target is None:
            m = json.loads(self.ws.recv())
            if m.get("method") == "Target.targetCreated":
                self.target = m["params"]["targetInfo"]["targetId"]

    def evaluate(self, expression):
        self.next_id += 1
        n = self.next_id
        inner = {"id": n, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        self.ws.send(json.dumps({"id": n, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(m["params"]["message"])
            if reply.get("id") != n:
                continue
            result = reply.get("result", {})
            if "error" in reply or result.get("wasThrown"):
                raise RuntimeError(f"{expression!r} failed: {reply}")
            return result["result"].get("value")


class Pages:
    def __init__(self, port, timeout=60):
        self.port = port
        self.pages = {}
        wait_until(self._find, timeout, what="the three pages in the inspector")

    def _find(self):
        try:
            text = urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5).read().decode()
        except OSError:
            return False
        found = {}
        for url, path in re.findall(r'class="targeturl">([^<]*)</div>.*?ws=\' \+ window\.location\.host \+ \'([^\']+)\'',
                                    text):
            query = urllib.parse.parse_qs(urllib.parse.urlparse(html.unescape(url)).query)
            found[query.get("window", ["widget"])[0]] = path
        if not {"widget", "settings", "state"} <= found.keys():
            return False
        self.paths = found
        return True

    def page(self, name):
        if name not in self.pages:
            self.pages[name] = _Page(self.port, self.paths[name])
        return self.pages[name]

    def evaluate(self, name, expression):
        return self.page(name).evaluate(expression)

    def invoke(self, name, cmd, args=None, timeout=30):
        """Calls a command the way the page's bridge does; the reply envelope, read from the
        program's own JSON text (so its key order is the program's)."""
        slot = f"window.__tkReply{self.page(name).next_id + 1}"
        call = json.dumps({"cmd": cmd, "args": args or {}})
        self.evaluate(name, f"{slot} = null; window.webkit.messageHandlers.invoke.postMessage({call})"
                            f".then(r => {slot} = typeof r === 'string' ? r : JSON.stringify({{notText: r}}),"
                            f" e => {slot} = JSON.stringify({{thrown: String(e)}})); 0")
        text = wait_until(lambda: self.evaluate(name, slot), timeout, what=f"the reply to {cmd}")
        return json.loads(text)

    def record_events(self, name):
        """From now on the page keeps every event the program sends it, in order."""
        # Listed in the inspector before its script has run, on a busy machine a while before.
        wait_until(lambda: self.evaluate(name, "!!window.__TIVRA_KELM__"), 60, what=f"the {name} page's bridge")
        self.evaluate(name, """(() => {
            const bridge = window.__TIVRA_KELM__;
            if (!window.__tkEvents) {
                const dispatch = bridge.dispatch;
                bridge.dispatch = (event, payload) => {
                    window.__tkEvents.push([event, payload === undefined ? null : payload]);
                    return dispatch(event, payload);
                };
            }
            window.__tkEvents = [];
            return 0;
        })()""")

    def events(self, name):
        return [tuple(e) for e in self.evaluate(name, "window.__tkEvents")]

    def record_ops(self, name):
        """From now on the page keeps each page operation it sends the program, with the reply's
        own text once it has come: [{"op", "args", "reply"}, ...] through ops()."""
        self.evaluate(name, """(() => {
            const handler = window.webkit.messageHandlers.shell;
            if (!window.__tkShell) {
                // Held here: WebKit drops an unreferenced handler object, and the override with it.
                window.__tkShell = handler;
                const post = handler.postMessage;
                handler.postMessage = function (message) {
                    // The bridge sends the message as its JSON text.
                    const seen = JSON.parse(typeof message === "string" ? message : JSON.stringify(message));
                    window.__tkOps.push(seen);
                    return post.call(this, message).then((reply) => {
                        seen.reply = reply;
                        return reply;
                    });
                };
            }
            window.__tkOps = [];
            return 0;
        })()""")

    def ops(self, name):
        return self.evaluate(name, "window.__tkOps")

    def close(self):
        for p in self.pages.values():
            p.ws.close()
        self.pages.clear()
