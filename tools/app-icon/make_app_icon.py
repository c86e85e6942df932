#!/usr/bin/env python3
"""Draws the application icon for the desktop's menus: the dark green upward chevron of the
program's window icon on a white rounded square, as SVG and as PNG in the usual sizes.

    tools/app-icon/make_app_icon.py data/icons
"""
import math
import struct
import sys
import zlib
from pathlib import Path

GREEN = (0x1B, 0x5E, 0x20)
# On a 32-unit grid, as the window icon: the apex, the two feet, half the stroke width.
APEX, LEFT, RIGHT, HALF = (16, 7), (4, 25), (28, 25), 2.75
# The rounded square behind it, and its corner radius.
INSET, RADIUS = 1, 6
SIZES = (48, 128, 256)
SAMPLES = 4

SVG = f"""<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <rect x="{INSET}" y="{INSET}" width="{32 - 2 * INSET}" height="{32 - 2 * INSET}" rx="{RADIUS}" fill="#ffffff"/>
  <path d="M{LEFT[0]} {LEFT[1]} L{APEX[0]} {APEX[1]} L{RIGHT[0]} {RIGHT[1]}" fill="none"
        stroke="#{GREEN[0]:02x}{GREEN[1]:02x}{GREEN[2]:02x}" stroke-width="{2 * HALF}" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
"""


def segment_distance(px, py, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    t = max(0.0, min(1.0, ((px - a[0]) * dx + (py - a[1]) * dy) / (dx * dx + dy * dy)))
    return math.hypot(a[0] + t * dx - px, a[1] + t * dy - py)


def in_square(px, py):
    lo, hi = INSET + RADIUS, 32 - INSET - RADIUS
    cx, cy = min(max(px, lo), hi), min(max(py, lo), hi)
    return math.hypot(px - cx, py - cy) <= RADIUS


def png(size):
    rows = []
    scale = 32 / size
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            square = stroke = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px, py = (x + (sx + 0.5) / SAMPLES) * scale, (y + (sy + 0.5) / SAMPLES) * scale
                    if in_square(px, py):
                        square += 1
                        if min(segment_distance(px, py, APEX, LEFT), segment_distance(px, py, APEX, RIGHT)) <= HALF:
                            stroke += 1
            n = SAMPLES * SAMPLES
            ink = stroke / square if square else 0
            row += bytes(round(255 + (c - 255) * ink) for c in GREEN) + bytes([round(255 * square / n)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "tivra-kelm.svg").write_text(SVG)
    for size in SIZES:
        (out / f"tivra-kelm-{size}.png").write_bytes(png(size))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/icons")
