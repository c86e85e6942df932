#!/usr/bin/env python3
"""Draws the tray icon (a black upward chevron on transparency, 44 x 44 RGBA) and writes it
as PNG bytes into a C++ source file; with --svg, the same chevron as the symbolic icon that
panels draw in their own text colour.

    tools/tray-icon/make_tray_icon.py src/app/tray_icon.cpp [--png icon.png] \
        [--svg data/icons/tivra-kelm-tray-symbolic.svg]
"""
import struct
import sys
import zlib

SIZE = 44
# The chevron's outline: outer apex, right foot, inner apex, left foot; flat feet at row 34.
SHAPE = [(22, 7), (40, 34), (32, 34), (22, 19), (12, 34), (4, 34)]
SAMPLES = 8  # per axis, for smooth edges


def inside(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        (xi, yi), (xj, yj) = poly[i], poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def alpha_at(px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES, SHAPE):
                hits += 1
    return round(255 * hits / (SAMPLES * SAMPLES))


def png():
    rows = b""
    for y in range(SIZE):
        row = bytearray([0])  # filter: none
        for x in range(SIZE):
            row += bytes([0, 0, 0, alpha_at(x, y)])
        rows += bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def svg():
    """The chevron's outline in one flat colour: GTK recolours a symbolic icon's fill, KDE the
    colour of its "ColorScheme-Text" class."""
    points = " ".join(f"{'M' if i == 0 else 'L'}{x} {y}" for i, (x, y) in enumerate(SHAPE))
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" '
            f'viewBox="0 0 {SIZE} {SIZE}">\n'
            '  <style id="current-color-scheme" type="text/css">.ColorScheme-Text { color: #2e3436; }</style>\n'
            f'  <path class="ColorScheme-Text" d="{points} Z" fill="currentColor"/>\n'
            '</svg>\n')


def main(argv):
    if not argv or len(argv) % 2 == 0:
        print(__doc__, file=sys.stderr)
        return 2
    extra = dict(zip(argv[1::2], argv[2::2]))
    data = png()
    lines = [", ".join(f"0x{b:02x}" for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    body = ",\n    ".join(lines)
    with open(argv[0], "w") as out:
        out.write("// Written by tools/tray-icon/make_tray_icon.py: the tray icon as PNG bytes.\n"
                  "#include \"app/tray.hpp\"\n\n"
                  "namespace tk {\n\n"
                  "namespace {\n"
                  f"const std::uint8_t PNG[{len(data)}] = {{\n    {body}}};\n"
                  "}  // namespace\n\n"
                  "std::span<const std::uint8_t> tray_icon_png() { return PNG; }\n\n"
                  "}  // namespace tk\n")
    if "--png" in extra:
        with open(extra["--png"], "wb") as out:
            out.write(data)
    if "--svg" in extra:
        with open(extra["--svg"], "w") as out:
            out.write(svg())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
