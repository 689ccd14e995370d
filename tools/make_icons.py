#!/usr/bin/env python3
"""Draws the program's icon (a white speech bubble with a smiling face on a blue rounded
square) and writes icons/32x32.png, icons/128x128.png, icons/128x128@2x.png and icons/icon.ico.

Pure standard library so it runs anywhere: usage `python3 tools/make_icons.py [out_dir]`.
"""

import math
import os
import struct
import sys
import zlib

BLUE_TOP = (86, 156, 224)
BLUE_BOTTOM = (46, 108, 186)
FACE = (38, 92, 164)
WHITE = (255, 255, 255)
SAMPLES = 4  # per axis; 16 samples a pixel smooth the edges


def rounded_square(x, y, pad=0.04, radius=0.22):
    # Signed distance to a square inset by pad with rounded corners; negative inside.
    half = 0.5 - pad
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])

    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def in_bubble(x, y):
    ex, ey = (x - 0.5) / 0.33, (y - 0.46) / 0.27
    if ex * ex + ey * ey <= 1.0:
        return True
    return in_triangle(x, y, (0.30, 0.62), (0.44, 0.70), (0.24, 0.83))


def in_face(x, y):
    for cx in (0.40, 0.60):
        if math.hypot(x - cx, y - 0.41) <= 0.045:
            return True
    # The smile: a band of a circle, lower part only, with round ends.
    cx, cy, r, w = 0.5, 0.45, 0.13, 0.022
    d = math.hypot(x - cx, y - cy)
    angle = math.atan2(y - cy, x - cx)
    start, end = math.radians(25), math.radians(155)
    if abs(d - r) <= w and start <= angle <= end:
        return True
    for a in (start, end):
        if math.hypot(x - (cx + r * math.cos(a)), y - (cy + r * math.sin(a))) <= w:
            return True
    return False


def sample(x, y):
    """Colour and alpha (0 or 1) at one point of the unit square."""
    if rounded_square(x, y) > 0:
        return (0, 0, 0), 0.0
    if in_bubble(x, y):
        return (FACE if in_face(x, y) else WHITE), 1.0
    t = y
    colour = tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
    return colour, 1.0


def render(size):
    """RGBA bytes, rows top first, straight (not premultiplied) alpha."""
    out = bytearray()
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    y = (py * SAMPLES + sy + 0.5) * step
                    colour, alpha = sample(x, y)
                    r += colour[0] * alpha
                    g += colour[1] * alpha
                    b += colour[2] * alpha
                    a += alpha
            if a == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((round(r / a), round(g / a), round(b / a),
                              round(255 * a / (SAMPLES * SAMPLES))))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, png bytes); 32-bit entries stored as PNG."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    pngs = {size: png(size, render(size)) for size in (16, 32, 48, 64, 128, 256)}
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(pngs[size])
    with open(os.path.join(out_dir, "icon.ico"), "wb") as f:
        f.write(ico(sorted(pngs.items())))


if __name__ == "__main__":
    main()
