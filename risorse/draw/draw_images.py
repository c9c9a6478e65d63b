#!/usr/bin/python3
"""Draws risorse/icon.png and risorse/dialog-error.png.

Not part of the build: run it by hand after changing a picture, with Debian's
python3-pil (/usr/bin/python3 draw_images.py). Each picture is drawn at four
times its size and scaled down, which gives smooth edges.
"""

import math
import os

from PIL import Image, ImageChops, ImageDraw

SCALE = 4
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.dirname(HERE)


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def radial(size, cx, cy, radius, inner, outer):
    """An RGBA image filled with a radial blend from INNER at (cx, cy) to OUTER at RADIUS."""
    w, h = size
    pixels = []
    for y in range(h):
        dy = y - cy
        for x in range(w):
            t = min(1.0, math.hypot(x - cx, dy) / radius)
            pixels.append(lerp(inner, outer, t * t))
    img = Image.new("RGBA", size)
    img.putdata(pixels)
    return img


def vertical(size, top, bottom):
    """An RGBA image filled with a vertical blend from TOP to BOTTOM."""
    w, h = size
    img = Image.new("RGBA", size)
    draw = ImageDraw.Draw(img)
    for y in range(h):
        draw.line([(0, y), (w, y)], fill=lerp(top, bottom, y / max(1, h - 1)))
    return img


def paint(canvas, fill, mask):
    """Lays FILL onto CANVAS through MASK (an L image), keeping FILL's own alpha."""
    layer = fill.copy()
    layer.putalpha(ImageChops.multiply(fill.getchannel("A"), mask))
    canvas.alpha_composite(layer)


def shrink(img, size):
    return img.resize((size, size), Image.LANCZOS)


def draw_icon(size=48):
    """An orange closed padlock on a transparent ground."""
    s = size * SCALE
    u = s / 48.0  # drawing unit: one pixel of the final picture
    canvas = Image.new("RGBA", (s, s), (0, 0, 0, 0))

    # Shackle: a thick arch whose two legs go down into the body.
    shackle = Image.new("L", (s, s), 0)
    d = ImageDraw.Draw(shackle)
    cx, top, outer_r, thick = 24 * u, 3 * u, 13 * u, 5 * u
    d.ellipse([cx - outer_r, top, cx + outer_r, top + 2 * outer_r], fill=255)
    d.rectangle([cx - outer_r, top + outer_r, cx + outer_r, 26 * u], fill=255)
    inner_r = outer_r - thick
    d.ellipse([cx - inner_r, top + thick, cx + inner_r, top + thick + 2 * inner_r], fill=0)
    d.rectangle([cx - inner_r, top + outer_r, cx + inner_r, 26 * u], fill=0)
    paint(canvas, vertical((s, s), (236, 150, 40, 255), (176, 88, 0, 255)), shackle)

    # Body: a rounded block with a darker rim.
    body_box = [7 * u, 20 * u, 41 * u, 45 * u]
    rim = Image.new("L", (s, s), 0)
    ImageDraw.Draw(rim).rounded_rectangle(body_box, radius=5 * u, fill=255)
    paint(canvas, Image.new("RGBA", (s, s), (170, 80, 0, 255)), rim)
    face = Image.new("L", (s, s), 0)
    inset = [body_box[0] + u, body_box[1] + u, body_box[2] - u, body_box[3] - u]
    ImageDraw.Draw(face).rounded_rectangle(inset, radius=4 * u, fill=255)
    paint(canvas, vertical((s, s), (255, 196, 84, 255), (238, 118, 0, 255)), face)

    # A soft highlight along the top of the body.
    gloss = Image.new("L", (s, s), 0)
    ImageDraw.Draw(gloss).rounded_rectangle(
        [inset[0] + 2 * u, inset[1] + u, inset[2] - 2 * u, inset[1] + 6 * u],
        radius=3 * u, fill=90)
    paint(canvas, Image.new("RGBA", (s, s), (255, 255, 255, 255)), gloss)

    # Keyhole: a round head over a tapering slot.
    hole = Image.new("L", (s, s), 0)
    d = ImageDraw.Draw(hole)
    d.ellipse([21 * u, 27 * u, 27 * u, 33 * u], fill=255)
    d.polygon([(22.4 * u, 31 * u), (25.6 * u, 31 * u), (26.4 * u, 39 * u), (21.6 * u, 39 * u)],
              fill=255)
    paint(canvas, Image.new("RGBA", (s, s), (90, 40, 0, 255)), hole)

    return shrink(canvas, size)


def draw_error(size=256):
    """A glossy red disc crossed by a white horizontal bar: a no-entry sign."""
    s = size * SCALE
    c = s / 2.0
    canvas = Image.new("RGBA", (s, s), (0, 0, 0, 0))

    # A faint shadow under the disc, slightly lower than it.
    r = 0.46 * s
    shadow = Image.new("L", (s, s), 0)
    ImageDraw.Draw(shadow).ellipse([c - r, c - r + 0.02 * s, c + r, c + r + 0.02 * s], fill=70)
    paint(canvas, Image.new("RGBA", (s, s), (0, 0, 0, 255)), shadow)

    # Dark rim, then the face lit from above left.
    disc = Image.new("L", (s, s), 0)
    ImageDraw.Draw(disc).ellipse([c - r, c - r, c + r, c + r], fill=255)
    paint(canvas, Image.new("RGBA", (s, s), (128, 0, 0, 255)), disc)
    rf = r - 0.02 * s
    face = Image.new("L", (s, s), 0)
    ImageDraw.Draw(face).ellipse([c - rf, c - rf, c + rf, c + rf], fill=255)
    paint(canvas, radial((s, s), c - 0.12 * s, c - 0.16 * s, 1.25 * rf,
                         (255, 92, 72, 255), (168, 8, 8, 255)), face)

    # The gloss: an ellipse over the upper half, fading from white to nothing.
    gloss = Image.new("L", (s, s), 0)
    gw, gtop, gbot = 0.78 * rf, c - 0.95 * rf, c + 0.05 * rf
    ImageDraw.Draw(gloss).ellipse([c - gw, gtop, c + gw, gbot], fill=255)
    ramp = Image.new("RGBA", (s, s), (255, 255, 255, 0))
    band = vertical((s, int(gbot - gtop)), (255, 255, 255, 170), (255, 255, 255, 0))
    ramp.paste(band, (0, int(gtop)))
    paint(canvas, ramp, gloss)

    # The white bar, with a thin shadow beneath so it stands off the disc.
    bw, bh = 0.72 * rf, 0.19 * rf
    bar_shadow = Image.new("L", (s, s), 0)
    ImageDraw.Draw(bar_shadow).rounded_rectangle(
        [c - bw, c - bh + 0.012 * s, c + bw, c + bh + 0.012 * s], radius=0.03 * s, fill=90)
    paint(canvas, Image.new("RGBA", (s, s), (80, 0, 0, 255)), bar_shadow)
    bar = Image.new("L", (s, s), 0)
    ImageDraw.Draw(bar).rounded_rectangle([c - bw, c - bh, c + bw, c + bh],
                                          radius=0.03 * s, fill=255)
    paint(canvas, vertical((s, s), (255, 255, 255, 255), (236, 236, 236, 255)), bar)

    return shrink(canvas, size)


if __name__ == "__main__":
    draw_icon().save(os.path.join(OUT, "icon.png"), optimize=True)
    draw_error().save(os.path.join(OUT, "dialog-error.png"), optimize=True)
