#!/usr/bin/env python3
"""Draws Tarnwick's binary resources; icoutils' icotool writes them in
Windows' formats from the drawn images (PNG files in a scratch folder).

  tarnwick.ico  icon 101: 16x16, 32x32 and 48x48 images, 32 bits per pixel
                with alpha (a pixel below half opacity is transparent in
                the AND mask)
  hand.cur      cursor 100: a 32x32 pointing hand in 16 colours, hot spot at
                the top-left pixel (0, 0), where the fingertip is

Usage: resgen.py --icon OUT.ico --cursor OUT.cur [--icotool PATH]

The drawings are computed here, not copied from anywhere: the icon is a lake
blue tile with a white figure (the person a Finger query asks about) above a
line of water; the cursor is pixel art built from a few rectangles whose
outline is traced automatically. The output is byte-for-byte reproducible.
"""
import argparse
import math
import os
import struct
import subprocess
import tempfile
import zlib


# ---------------------------------------------------------------- the icon --

def _inside_rounded_rect(x, y, left, top, right, bottom, radius):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def _inside_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _icon_sample(u, v):
    """Colour (r, g, b, a) in 0..1 of the design at unit coordinates u, v."""
    if not _inside_rounded_rect(u, v, 0.04, 0.04, 0.96, 0.96, 0.2):
        return None
    # Tile: a vertical gradient from a light lake blue to a deep one.
    t = (v - 0.04) / 0.92
    top, bottom = (0.33, 0.70, 0.86), (0.07, 0.33, 0.56)
    colour = tuple(a + (b - a) * t for a, b in zip(top, bottom))
    # A thin light rim inside the tile edge gives it some depth.
    if not _inside_rounded_rect(u, v, 0.085, 0.085, 0.915, 0.915, 0.165):
        colour = tuple(min(1.0, c * 0.8 + 0.12) for c in colour)
    white = (1.0, 1.0, 1.0)
    # The water line: a gentle wave across the lower part.
    wave = 0.78 + 0.025 * math.sin((u - 0.1) * math.pi * 4.0)
    if v > wave and v < wave + 0.055 and 0.16 < u < 0.84:
        return (0.80, 0.93, 0.98, 1.0)
    # The figure: a head and rounded shoulders standing on the water.
    if _inside_circle(u, v, 0.5, 0.33, 0.135):
        return white + (1.0,)
    shoulders = ((u - 0.5) / 0.25) ** 2 + ((v - 0.71) / 0.22) ** 2 <= 1.0
    if shoulders and v < 0.72:
        return white + (1.0,)
    return colour + (1.0,)


def render_icon(size, samples=6):
    """Rows of (b, g, r, a) bytes, top row first, anti-aliased by supersampling."""
    rows = []
    n = samples * samples
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    u = (px + (sx + 0.5) / samples) / size
                    v = (py + (sy + 0.5) / samples) / size
                    c = _icon_sample(u, v)
                    if c is None:
                        continue
                    r, g, b, a = c
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / n
            if alpha <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            # Straight (not premultiplied) colour, as icons expect.
            r, g, b = (acc[i] / acc[3] for i in range(3))
            row.append((round(b * 255), round(g * 255), round(r * 255), round(alpha * 255)))
        rows.append(row)
    return rows


def write_png(path, rows):
    """A PNG file (8-bit RGBA, not interlaced) of rows of (r, g, b, a)."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icotool(tool, output, images, *options):
    """Runs icoutils' icotool -c on the images (lists of RGBA rows), given to
    it as PNG files."""
    with tempfile.TemporaryDirectory(prefix="resgen-") as scratch:
        paths = []
        for n, rows in enumerate(images):
            paths.append(os.path.join(scratch, "image%d.png" % n))
            write_png(paths[-1], rows)
        subprocess.run([tool, "-c", "-o", output] + list(options) + paths, check=True)


def write_icon(path, tool="icotool", sizes=(16, 32, 48)):
    images = [[[(r, g, b, a) for b, g, r, a in row] for row in render_icon(size)]
              for size in sizes]
    icotool(tool, path, images, "--bit-depth=32")


# -------------------------------------------------------------- the cursor --

# The 16 colours of the standard VGA palette; the hand uses black, white and
# light grey.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, GREY, WHITE = 0, 7, 15
CURSOR_SIZE = 32


def draw_hand():
    """A 32x32 grid of palette indices, None where transparent.

    The index finger points straight up along the left edge, so its tip's
    corner is the hot spot (0, 0); the other three fingers are curled into
    knuckles to its right, above the palm, and a short cuff closes the wrist.
    """
    size = CURSOR_SIZE
    shape = [[False] * size for _ in range(size)]
    cuff = [[False] * size for _ in range(size)]

    def fill(grid, x0, y0, x1, y1):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                grid[y][x] = True

    fill(shape, 0, 0, 5, 15)     # index finger
    fill(shape, 5, 7, 9, 15)     # middle finger knuckle
    fill(shape, 9, 8, 13, 15)    # ring finger knuckle
    fill(shape, 13, 9, 16, 15)   # little finger knuckle
    fill(shape, 0, 13, 16, 22)   # palm
    fill(shape, 1, 23, 15, 24)   # wrist narrows
    for x0, x1, top in ((5, 9, 7), (9, 13, 8), (13, 16, 9)):
        shape[top][x1] = False   # round each knuckle's top-right corner
    shape[0][5] = False          # the fingertip's right corner is rounded
    fill(cuff, 1, 25, 15, 29)

    grid = [[None] * size for _ in range(size)]

    def outside(g, x, y):
        return x < 0 or y < 0 or x >= size or y >= size or not g[y][x]

    for g, inner in ((shape, WHITE), (cuff, GREY)):
        for y in range(size):
            for x in range(size):
                if not g[y][x]:
                    continue
                edge = any(outside(g, x + dx, y + dy)
                           for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                grid[y][x] = BLACK if edge else inner
    # Creases between the fingers, and the thumb resting over the palm.
    for x, y0, y1 in ((5, 7, 13), (9, 8, 13), (13, 9, 13)):
        for y in range(y0, y1 + 1):
            grid[y][x] = BLACK
    thumb = ((16, range(7, 12)), (17, (6, 12)), (18, (5, 8, 9, 10, 11)),
             (19, (4,)), (20, (3,)))
    for y, xs in thumb:
        for x in xs:
            grid[y][x] = BLACK
    # Soft shading just inside the right-hand and lower outline.
    def outline_then_outside(x, y, dx, dy):
        x1, y1, x2, y2 = x + dx, y + dy, x + 2 * dx, y + 2 * dy
        return (not outside(shape, x1, y1) and grid[y1][x1] == BLACK
                and outside(shape, x2, y2))

    for y in range(size):
        for x in range(size):
            if grid[y][x] == WHITE and (outline_then_outside(x, y, 1, 0)
                                        or outline_then_outside(x, y, 0, 1)):
                grid[y][x] = GREY
    return grid


def write_cursor(path, tool="icotool"):
    # Transparent pixels are black with no alpha, so the image's colour where
    # the mask hides it is black, as Windows expects of cursors.
    rows = [[(0, 0, 0, 0) if index is None else PALETTE[index] + (255,) for index in row]
            for row in draw_hand()]
    icotool(tool, path, [rows], "--cursor", "--bit-depth=4", "--hotspot-x=0", "--hotspot-y=0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--icon", required=True)
    parser.add_argument("--cursor", required=True)
    parser.add_argument("--icotool", default="icotool", help="icoutils' icotool")
    args = parser.parse_args()
    write_icon(args.icon, args.icotool)
    write_cursor(args.cursor, args.icotool)


if __name__ == "__main__":
    main()
