#!/usr/bin/env python3
"""Draws the program's icons as .ico files with 32-bit images.

The picture is the header's three-ring mark: an inner circle and two open rings with a gap on
the upper right. "app.ico" puts it on the header's dark square; the tray icons stand on a
transparent ground, orange while monitoring is on, grey otherwise, with a badge for the states
that want a look.

Usage: draw-icons.py OUTPUT_FOLDER
"""
import math
import pathlib
import struct
import sys

ORANGE = (0xC4, 0x5C, 0x26)
GREY = (0x8A, 0x92, 0x9B)
HEADER = (0x16, 0x19, 0x1D)
WARN_BACK = (0xFB, 0xEF, 0xD8)
WARN_FORE = (0x5C, 0x42, 0x00)
DANGER = (0xB2, 0x3A, 0x3A)

TRAY_SIZES = (16, 20, 24, 32, 40, 48, 64)
APP_SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

# Samples per pixel side: the edges are anti-aliased by coverage.
SAMPLES = 4


def ring_hit(x, y, cx, cy, unit):
    """Whether the point lies on the mark drawn in a 128-unit box of `unit` pixels per unit."""
    dx, dy = x - cx, y - cy
    d = math.hypot(dx, dy) / unit
    half_pen = 4.0
    if abs(d - 22.0) <= half_pen:
        return True
    if abs(d - 36.0) <= half_pen or abs(d - 50.0) <= half_pen:
        # Angles clockwise from +x with y pointing down; the gap runs from -72 to -48 degrees.
        angle = math.degrees(math.atan2(dy, dx))
        return not (-72.0 < angle < -48.0)
    return False


def rounded_square_hit(x, y, size, radius):
    rx = min(max(x, radius), size - radius)
    ry = min(max(y, radius), size - radius)
    return math.hypot(x - rx, y - ry) <= radius and 0 <= x <= size and 0 <= y <= size


def draw(size, mark, ground=None, badge=None):
    """Returns rows of (r, g, b, a) from the top, each pixel the coverage-weighted layers."""
    # The mark's 108-unit extent (outer ring and pen) spans the tray icon; the app icon leaves
    # room for its square's margin.
    unit = size / (136.0 if ground else 110.0)
    cx = cy = size / 2.0
    badge_r = size * 0.22
    badge_c = size - badge_r - 0.5
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            layers = {"ground": 0, "mark": 0, "cut": 0, "badge_edge": 0, "badge": 0}
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if badge:
                        bd = math.hypot(x - badge_c, y - badge_c)
                        if bd <= badge_r:
                            edge = bd > badge_r - max(1.0, size / 16.0)
                            layers["badge_edge" if edge else "badge"] += 1
                            continue
                        if bd <= badge_r + max(1.0, size / 20.0):
                            layers["cut"] += 1
                            continue
                    if ring_hit(x, y, cx, cy, unit):
                        layers["mark"] += 1
                    elif ground and rounded_square_hit(x, y, size, size * 0.2):
                        layers["ground"] += 1
            row.append(blend(layers, mark, ground, badge))
        rows.append(row)
    return rows


def blend(layers, mark, ground, badge):
    total = SAMPLES * SAMPLES
    parts = [(layers["mark"], mark)]
    if ground:
        parts.append((layers["ground"], ground))
    if badge:
        fill, edge = badge
        parts.append((layers["badge"], fill))
        parts.append((layers["badge_edge"], edge))
    covered = sum(n for n, _ in parts)
    if covered == 0:
        return (0, 0, 0, 0)
    colour = tuple(round(sum(n * c[i] for n, c in parts) / covered) for i in range(3))
    return colour + (round(255 * covered / total),)


def dib(rows):
    """One icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(colour) + bytes(mask)


def ico(images):
    count = len(images)
    out = bytearray(struct.pack("<HHH", 0, 1, count))
    offset = 6 + 16 * count
    blobs = []
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    for data in blobs:
        out += data
    return bytes(out)


def write(folder, name, sizes, **picture):
    images = [(size, dib(draw(size, **picture))) for size in sizes]
    target = folder / name
    temporary = target.with_suffix(".tmp")
    temporary.write_bytes(ico(images))
    temporary.replace(target)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    write(folder, "tray-on.ico", TRAY_SIZES, mark=ORANGE)
    write(folder, "tray-off.ico", TRAY_SIZES, mark=GREY)
    write(folder, "tray-attention.ico", TRAY_SIZES, mark=ORANGE, badge=(WARN_BACK, WARN_FORE))
    write(folder, "tray-problem.ico", TRAY_SIZES, mark=GREY, badge=(DANGER, DANGER))
    write(folder, "app.ico", APP_SIZES, mark=ORANGE, ground=HEADER)


if __name__ == "__main__":
    main()
