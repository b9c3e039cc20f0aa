#!/usr/bin/env python3
"""Draws the picture the program's window shows while the reader is open in the browser: the
icon, what is going on and what a click and closing do, on the window's own dark background.

The build runs it (cmd/CMakeLists.txt) with Debian's python3-pil and the DejaVu fonts
(fonts-dejavu-core):
    python3 scripts/draw-window.py assets/icon.png <output.png>
The output depends only on the icon, the fonts and this script.
"""

import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT = 560, 380
# The colour the window clears to (platform/host/window.cc), so that the picture blends in.
BACKGROUND = (31, 31, 41)
TITLE = (240, 240, 245)
ACTION = (255, 176, 92)
NOTE = (160, 160, 175)
FONTS = "/usr/share/fonts/truetype/dejavu/"

LINES = [
    ("tovaki is running: the reader is open in your browser", "DejaVuSans-Bold.ttf", 17, TITLE),
    ("click to open it again", "DejaVuSans.ttf", 17, ACTION),
    ("closing this window quits tovaki", "DejaVuSans.ttf", 14, NOTE),
]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: draw-window.py ICON.png OUTPUT.png")
    icon_path, output = sys.argv[1], sys.argv[2]
    picture = Image.new("RGB", (WIDTH, HEIGHT), BACKGROUND)
    icon = Image.open(icon_path).convert("RGBA").resize((160, 160), Image.LANCZOS)
    picture.paste(icon, ((WIDTH - icon.width) // 2, 40), icon)
    draw = ImageDraw.Draw(picture)
    y = 232
    for text, font_name, size, colour in LINES:
        font = ImageFont.truetype(FONTS + font_name, size)
        left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
        draw.text(((WIDTH - (right - left)) // 2 - left, y), text, font=font, fill=colour)
        y += (bottom - top) + 22
    picture.save(output, optimize=True)


if __name__ == "__main__":
    main()
