"""The tests' tray host (env TK_SNI_HOST): a StatusNotifierWatcher on the session bus that
reads the registered item's properties and menu and clicks it as a panel would."""

import os
import queue
import subprocess
import threading
import time


class TrayHost:
    """The tests' StatusNotifierWatcher (env TK_SNI_HOST), driven line by line."""

    def __init__(self, x):
        self.proc = subprocess.Popen([os.environ["TK_SNI_HOST"]], env=x.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect(r"owned org.kde.StatusNotifierWatcher")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise AssertionError("the tray host ended")
        return line

    def expect(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line

    def ask(self, command):
        """Sends a command; the reply lines up to its last one ("end", "ok" or "error ...")."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.next_line()
            if line.startswith("registered "):
                continue
            out.append(line)
            if line in ("end", "ok") or line.startswith("error"):
                return out

    def props(self):
        return dict(line.split(" ", 2)[1:] if line.count(" ") >= 2 else (line.split(" ")[1], "")
                    for line in self.ask("props") if line.startswith("prop "))

    def icon(self, size, text_colour):
        """The item's icon by name as a GTK panel draws it in its text colour ("RRGGBB"):
        {"file": ..., "symbolic": ..., "size": ..., "colour": ...}, or None when none is found."""
        line = next(line for line in self.ask(f"icon {size} {text_colour}") if line.startswith("icon "))
        if line == "icon none":
            return None
        path, *pairs = line[len("icon "):].split(" ")
        return {"file": path, **dict(p.split("=", 1) for p in pairs)}

    def menu(self):
        """[(id, {key: value}, label)] in menu order."""
        items = []
        for line in self.ask("menu"):
            if not line.startswith("item "):
                continue
            head, label = line.split(" label=", 1)
            parts = head.split(" ")
            items.append((int(parts[1]), dict(p.split("=", 1) for p in parts[2:]), label))
        return items

    def click(self, label):
        ids = [i for i, _, text in self.menu() if text == label]
        assert len(ids) == 1, f"menu item {label!r}"
        return self.ask(f"click {ids[0]}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stdout.close()
