#!/usr/bin/env python3
"""Draws the tray picture (the product mark: a rounded square in warm sand with two dark
upright bars in its middle, on a transparent margin) and writes icons/tray.png, 32 x 32 RGBA.

Pure standard library: usage `python3 tools/make_tray_icon.py [out_file]`.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 32
SAND = (233, 197, 143)
DARK = (23, 20, 15)
MARGIN = 3 / SIZE
CORNER = 0.2
BARS = ((0.36, 0.45), (0.55, 0.64))  # left and right edge of each bar
BAR_TOP, BAR_BOTTOM = 0.3, 0.7
SAMPLES = 4  # per axis


def inside_square(x, y):
    half = 0.5 - MARGIN
    qx = abs(x - 0.5) - (half - CORNER)
    qy = abs(y - 0.5) - (half - CORNER)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - CORNER <= 0


def sample(x, y):
    if not inside_square(x, y):
        return None
    if BAR_TOP <= y <= BAR_BOTTOM and any(left <= x <= right for left, right in BARS):
        return DARK
    return SAND


def render():
    out = bytearray()
    step = 1.0 / (SIZE * SAMPLES)
    for py in range(SIZE):
        for px in range(SIZE):
            total, covered = [0.0, 0.0, 0.0], 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = sample((px * SAMPLES + sx + 0.5) * step,
                                    (py * SAMPLES + sy + 0.5) * step)
                    if colour is None:
                        continue
                    covered += 1
                    for i in range(3):
                        total[i] += colour[i]
            if covered == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes([round(t / covered) for t in total] +
                             [round(255 * covered / (SAMPLES * SAMPLES))])
    return bytes(out)


def png(rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = SIZE * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "icons", "tray.png")
    with open(out, "wb") as f:
        f.write(png(render()))


if __name__ == "__main__":
    main()
