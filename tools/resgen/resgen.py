#!/usr/bin/env python3
"""Draws Tarnwick's binary resources and writes them in Windows' formats.

  tarnwick.ico  icon 101: 16x16, 32x32 and 48x48 images, 32 bits per pixel
                with alpha (BGRA DIB plus AND mask in each entry)
  hand.cur      cursor 100: a 32x32 pointing hand in 16 colours, hot spot at
                the top-left pixel (0, 0), where the fingertip is

Usage: resgen.py --icon OUT.ico --cursor OUT.cur

The drawings are computed here, not copied from anywhere: the icon is a lake
blue tile with a white figure (the person a Finger query asks about) above a
line of water; the cursor is pixel art built from a few rectangles whose
outline is traced automatically. The output is byte-for-byte reproducible.
"""
import argparse
import math
import struct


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


def _and_mask(rows, opaque):
    """1-bpp AND mask, bottom-up, rows padded to 32 bits: 1 = transparent."""
    size = len(rows[0])
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, px in enumerate(row):
            if not opaque(px):
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def icon_image(size):
    """One icon directory entry's image: BITMAPINFOHEADER, BGRA rows, mask."""
    rows = render_icon(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         size * size * 4, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(rows):
        for b, g, r, a in row:
            xor += bytes((b, g, r, a))
    return header + bytes(xor) + _and_mask(rows, lambda px: px[3] >= 128)


def write_icon(path, sizes=(16, 32, 48)):
    images = [icon_image(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                           len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    with open(path, "wb") as f:
        f.write(out)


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


def write_cursor(path):
    grid = draw_hand()
    size = CURSOR_SIZE
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         size * size // 2, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    xor = bytearray()
    for row in reversed(grid):
        for x in range(0, size, 2):
            hi = row[x] if row[x] is not None else BLACK
            lo = row[x + 1] if row[x + 1] is not None else BLACK
            xor.append((hi << 4) | lo)
    mask = _and_mask(grid, lambda px: px is not None)
    image = header + palette + bytes(xor) + mask
    hot_x, hot_y = 0, 0
    out = struct.pack("<HHH", 0, 2, 1)
    out += struct.pack("<BBBBHHII", size, size, 16, 0, hot_x, hot_y,
                       len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(out + image)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--icon", required=True)
    parser.add_argument("--cursor", required=True)
    args = parser.parse_args()
    write_icon(args.icon)
    write_cursor(args.cursor)


if __name__ == "__main__":
    main()
