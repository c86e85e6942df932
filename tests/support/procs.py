"""The program's processes as the system counts them: the program and its descendants (WebKit's
web and network processes), their memory and threads.

RSS counts every page a process maps; PSS splits each page among all the processes that map it,
so both move when other programs map the same libraries. "private" is Private_Dirty: the pages
the process has written (heap, stacks, relocated data), which no other program can share. Not
Private_Clean: a library's clean page is private only while no other process maps it."""

import os
from pathlib import Path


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


def usage(pid):
    """{name: {"rss": KiB, "pss": KiB, "private": KiB, "threads": n}} for pid and its
    descendants; a name seen twice gets its pid appended."""
    out = {}
    for p in tree(pid):
        try:
            name = Path(f"/proc/{p}/comm").read_text().strip()
            rollup = Path(f"/proc/{p}/smaps_rollup").read_text()
            threads = len(os.listdir(f"/proc/{p}/task"))
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in rollup.splitlines()[1:] if ":" in line)
        kib = lambda k: int(fields.get(k, "0 kB").split()[0])  # noqa: E731
        out[name if name not in out else f"{name}-{p}"] = {
            "rss": kib("Rss"), "pss": kib("Pss"), "private": kib("Private_Dirty"), "threads": threads}
    return out


def totals(pid):
    """(RSS KiB, PSS KiB, private KiB, threads) summed over the program's processes."""
    u = usage(pid).values()
    return tuple(sum(v[k] for v in u) for k in ("rss", "pss", "private", "threads"))
