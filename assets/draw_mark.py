"""Draws the agent's square mark, assets/vorn-mark.png (1024 px): the "V" of
the wordmark (vorn-logo.png) in its white on its dark rounded ground.

    /usr/bin/python3 assets/draw_mark.py [OUT.png]

The V is the wordmark's own letter, measured on it in units of its cap
height (44 px there): a flat foot, strokes 10.5 wide across, the inner
corner 32 down. Drawn 4 times larger and scaled down, so its edges are
smooth. The build makes every icon size from the file this writes
(cmake/icons.py); run it again after a change and commit the PNG."""

import pathlib
import sys

from PIL import Image, ImageDraw

SIZE = 1024
GROUND = (7, 19, 15, 255)    # the wordmark's bar
LETTER = (245, 255, 248, 255)  # its letters
# The wordmark's bar is 120 px high with corners of 18.
CORNER = 18 / 120
# The letter's outline, clockwise from the top of its left stroke, in units
# of its cap height.
V_OUTLINE = [(0, 0), (10.5, 0), (21.5, 32), (32.5, 0), (43, 0), (28.5, 44), (14.5, 44)]
V_HEIGHT = 44
# How much of the square the letter's height takes.
LETTER_SHARE = 0.56


def draw(size, scale=4):
    big = size * scale
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    pen = ImageDraw.Draw(image)
    pen.rounded_rectangle((0, 0, big - 1, big - 1), radius=round(big * CORNER), fill=GROUND)
    unit = big * LETTER_SHARE / V_HEIGHT
    width = max(x for x, _ in V_OUTLINE) * unit
    left = (big - width) / 2
    top = (big - V_HEIGHT * unit) / 2
    pen.polygon([(left + x * unit, top + y * unit) for x, y in V_OUTLINE], fill=LETTER)
    return image.resize((size, size), Image.LANCZOS)


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("vorn-mark.png"))
    draw(SIZE).save(out, optimize=True)
