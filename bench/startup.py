"""Start-up time to the first shown window and memory of the running program.

    TK_BINARY=build/tivra-kelm python3 bench/startup.py [runs]

Each run starts the program in a private X session with an empty settings directory (the
settings window comes first), waits until that window is on screen, lets the pages settle for
3 s, and sums RSS and PSS over the program and its web processes.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from xsession import XSession, wait_until  # noqa: E402


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(Path(f"/proc/{d}/stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    rss = pss = 0
    names = []
    for p in tree(pid):
        try:
            rollup = Path(f"/proc/{p}/smaps_rollup").read_text()
            names.append(Path(f"/proc/{p}/comm").read_text().strip())
        except OSError:
            continue
        for line in rollup.splitlines():
            if line.startswith("Rss:"):
                rss += int(line.split()[1])
            elif line.startswith("Pss:"):
                pss += int(line.split()[1])
    return rss, pss, names


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    times, mems = [], []
    for _ in range(runs):
        with XSession() as x, tempfile.TemporaryDirectory() as d:
            prog = x.start_program(d)
            title = "Тивра Келм — настройки"
            wid = wait_until(lambda: x.windows_named(title), 60, interval=0.01, what="window")[0]
            wait_until(lambda: x.map_state(wid) == "IsViewable", 60, interval=0.01, what="shown")
            times.append(time.monotonic() - prog.started)
            time.sleep(3)
            mems.append(memory_kib(prog.proc.pid))
            prog.proc.terminate()
            prog.wait_exit(30)
    times.sort()
    print(f"first window shown after: median {times[len(times) // 2] * 1000:.0f} ms "
          f"(min {times[0] * 1000:.0f}, max {times[-1] * 1000:.0f}) over {runs} runs")
    rss, pss, names = mems[-1]
    print(f"memory with its web processes ({', '.join(names)}): RSS {rss / 1024:.0f} MiB, PSS {pss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
