#!/usr/bin/env python3
"""Draws the program's icon, an open comic book with a speech bubble, into assets/icon.png.

Only the Python standard library is used, so the icon can be redrawn on any machine:
    python3 scripts/draw-icon.py [output.png]
The output is deterministic; each pixel is the average of a 4x4 grid of samples, which smooths
the edges of the shapes.
"""

import os
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4

BACKGROUND_TOP = (52, 64, 142)
BACKGROUND_BOTTOM = (30, 36, 92)
INK = (28, 28, 44)
COVER = (242, 140, 40)
PAGE = (255, 248, 231)
PANEL_COLOURS = [(79, 195, 199), (255, 107, 107), (255, 209, 102), (155, 229, 100)]
BUBBLE = (255, 255, 255)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


class Page:
    """One page of the open book: vertical outer and inner edges, top and bottom edges that
    slope down towards the spine. Shapes on it are given in page units u, v from 0 to 1."""

    def __init__(self, outer_x, spine_x, outer_top, spine_top, height):
        self.outer_x, self.spine_x = outer_x, spine_x
        self.outer_top, self.spine_top = outer_top, spine_top
        self.height = height
        self.width = abs(spine_x - outer_x)

    def to_page(self, x, y):
        u = (x - self.outer_x) / (self.spine_x - self.outer_x)
        top = self.outer_top + u * (self.spine_top - self.outer_top)
        return u, (y - top) / self.height

    def contains(self, x, y, grow=0.0):
        u, v = self.to_page(x, y)
        du, dv = grow / self.width, grow / self.height
        return -du <= u <= 1 + du and -dv <= v <= 1 + dv


LEFT_PAGE = Page(outer_x=40, spine_x=128, outer_top=78, spine_top=94, height=112)
RIGHT_PAGE = Page(outer_x=216, spine_x=128, outer_top=78, spine_top=94, height=112)

# Panels in page units (u from the outer edge towards the spine): a wide one on top, two below,
# a wide one at the bottom, the layout of a comic page.
LEFT_PANELS = [
    ((0.10, 0.08, 0.90, 0.36), 0),
    ((0.10, 0.42, 0.46, 0.66), 1),
    ((0.52, 0.42, 0.90, 0.66), 2),
    ((0.10, 0.72, 0.90, 0.92), 3),
]
RIGHT_PANELS = [
    ((0.10, 0.08, 0.48, 0.50), 2),
    ((0.54, 0.08, 0.90, 0.50), 3),
    ((0.10, 0.56, 0.90, 0.92), 0),
]
PANEL_BORDER = 2.5  # pixels


def page_colour(page, panels, x, y):
    u, v = page.to_page(x, y)
    bu, bv = PANEL_BORDER / page.width, PANEL_BORDER / page.height
    for (u0, v0, u1, v1), colour in panels:
        if u0 - bu <= u <= u1 + bu and v0 - bv <= v <= v1 + bv:
            if u0 <= u <= u1 and v0 <= v <= v1:
                return PANEL_COLOURS[colour]
            return INK
    return PAGE


BUBBLE_CENTRE = (182, 56)
BUBBLE_RADII = (46, 28)
BUBBLE_TAIL = ((150, 70), (172, 78), (146, 100))
DOTS = [(164, 56), (182, 56), (200, 56)]


def colour_at(x, y):
    """The colour at a point, painting back to front; None outside the icon's rounded square."""
    if not in_rounded_rect(x, y, 8, 8, 248, 248, 44):
        return None
    t = y / SIZE
    colour = tuple(round(a + (b - a) * t) for a, b in zip(BACKGROUND_TOP, BACKGROUND_BOTTOM))

    # The cover shows as a rim around both pages.
    if LEFT_PAGE.contains(x, y, grow=10) or RIGHT_PAGE.contains(x, y, grow=10):
        colour = INK
    if LEFT_PAGE.contains(x, y, grow=7) or RIGHT_PAGE.contains(x, y, grow=7):
        colour = COVER
    if LEFT_PAGE.contains(x, y, grow=2) or RIGHT_PAGE.contains(x, y, grow=2):
        colour = INK
    for page, panels in ((LEFT_PAGE, LEFT_PANELS), (RIGHT_PAGE, RIGHT_PANELS)):
        if page.contains(x, y):
            colour = page_colour(page, panels, x, y)
    if abs(x - 128) <= 1.5 and LEFT_PAGE.contains(x, y, grow=7):
        colour = INK  # the spine

    # The speech bubble, outlined, with its tail pointing at the book.
    (cx, cy), (rx, ry) = BUBBLE_CENTRE, BUBBLE_RADII
    outline = 3.5
    tail_in = in_triangle(x, y, *BUBBLE_TAIL)
    if in_ellipse(x, y, cx, cy, rx + outline, ry + outline) or tail_in:
        colour = INK
    if in_ellipse(x, y, cx, cy, rx, ry) or (
        tail_in and in_triangle(x, y, (153, 72), (167, 77), (151, 92))
    ):
        colour = BUBBLE
    for dx, dy in DOTS:
        if (x - dx) ** 2 + (y - dy) ** 2 <= 36:
            colour = INK
    return colour


def render():
    rows = []
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            r = g = b = covered = 0
            for oy in offsets:
                for ox in offsets:
                    colour = colour_at(px + ox, py + oy)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered:
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(255 * covered / SAMPLES ** 2)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, scanlines):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
           chunk(b"IDAT", zlib.compress(scanlines, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(png)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets", "icon.png")
    write_png(path, SIZE, SIZE, render())
    print(path)


if __name__ == "__main__":
    main()
