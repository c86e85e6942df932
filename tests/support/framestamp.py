"""Reads the frame number that the stand-in draws into its streams (scenario key "stamp") off
the screen, and follows it over time: how far behind the camera the picture is, and at what
rate it moves."""

import time

CELLS = 16


def read(grab, rect):
    """The frame number shown in rect (x, y, w, h), the picture filling it; None when a cell is
    neither black nor white (no picture there, or a frame caught mid-change)."""
    x, y, w, h = rect
    cell = h / 15
    row = grab.row(x, int(y + h * 5 / 8 + cell / 2), w)
    if row is None:
        return None
    n = 0
    for i in range(CELLS):
        r, g, b = row[int(cell * (1.5 + i))]
        level = (r + g + b) / 3
        if 64 < level < 192 or max(r, g, b) - min(r, g, b) > 64:
            return None
        if level >= 192:
            n |= 1 << i
    return n


def follow(grab, rect, seconds, interval=0.1):
    """[(wall time, frame number)] read every interval for the given seconds."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.time()
        n = read(grab, rect)
        if n is not None:
            samples.append((t, n))
        time.sleep(interval)
    return samples


def figures(samples, fps, opened):
    """From the samples: the picture's delay (wall time minus the time the camera made the
    frame, counted from the stream's request at `opened`) at the start and at the end (medians
    of the first and last fifth), the frame rate shown (frames per second between the first
    and last sample) and the share of samples half a second apart that saw the same frame."""
    if len(samples) < 10:
        return None
    delays = [t - opened - n / fps for t, n in samples]
    k = max(1, len(delays) // 5)
    median = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
    (t0, n0), (t1, n1) = samples[0], samples[-1]
    frozen = total = 0
    j = 0
    for t, n in samples:
        while j < len(samples) and samples[j][0] < t + 0.5:
            j += 1
        if j < len(samples):
            total += 1
            frozen += samples[j][1] == n
    return {"delay_start": median(delays[:k]), "delay_end": median(delays[-k:]),
            "delay_max": max(delays), "fps": (n1 - n0) / (t1 - t0),
            "frozen": frozen / max(total, 1)}
