"""Whether the program's pages keep answering while something happens: each page is asked for
a trivial value again and again, from a thread of its own, through WebKit's inspector (which
the program serves on its main thread, so a busy main thread shows as a page that does not
answer, as a busy web process does).

    with Answering(desk.pages, ["widget", "settings"]) as answering:
        ... right click ...
    answering.longest()   # {"widget": 0.08, "settings": 0.07}: the longest wait, in seconds

The pages must not be used otherwise while they are being asked. `wait_quiet` waits until the
web process's main thread has settled (a list of thousands of cameras keeps it busy for
seconds after it arrives), so that what is timed next is not that.
"""

import os
import subprocess
import threading
import time


def _main_thread_cpu(pid):
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(program_pid, timeout=120, busy=0.1, over=1.0):
    """Until the main thread of the program's web process uses less than `busy` of a core over
    `over` seconds."""
    children = subprocess.run(["pgrep", "-P", str(program_pid)], capture_output=True, text=True).stdout.split()
    web = [p for p in children if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces")]
    if not web:
        raise RuntimeError(f"no web process under {program_pid}")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = _main_thread_cpu(web[0])
        time.sleep(over)
        if _main_thread_cpu(web[0]) - before < busy * over:
            return
    raise TimeoutError(f"the web process stayed busy for {timeout} s")


class Answering:
    def __init__(self, pages, names, interval=0.02):
        self.pages = pages
        self.names = names
        self.interval = interval
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._longest = {name: 0.0 for name in names}
        self._asked = {}  # name -> when the question still unanswered went out
        self._threads = []

    def __enter__(self):
        for name in self.names:
            page = self.pages.page(name)
            t = threading.Thread(target=self._ask, args=(name, page), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stop()

    def _ask(self, name, page):
        while not self._stop.is_set():
            asked = time.monotonic()
            with self._lock:
                self._asked[name] = asked
            try:
                page.evaluate("1")
            except Exception:  # noqa: BLE001 - a page that stopped answering stays unanswered
                return
            took = time.monotonic() - asked
            with self._lock:
                self._asked.pop(name, None)
                self._longest[name] = max(self._longest[name], took)
            self._stop.wait(self.interval)

    def longest(self):
        """The longest wait for an answer of each page so far, an unanswered question included."""
        now = time.monotonic()
        with self._lock:
            return {name: max(self._longest[name], now - self._asked[name] if name in self._asked else 0.0)
                    for name in self.names}

    def stop(self):
        """Stops asking; a page still unanswered keeps its thread until it answers."""
        self._stop.set()
        for t in self._threads:
            t.join(2)
        self._threads = [t for t in self._threads if t.is_alive()]
