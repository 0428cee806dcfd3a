#!/usr/bin/python3
"""Draws the application icon: a light over three waves on a dark rounded tile.

Writes a 1024 x 1024 RGBA PNG:  /usr/bin/python3 tools/make_appicon.py frontend/public/appicon.png
The desktop's smaller icons are the same drawing averaged down, each output pixel the mean of the
area it covers (in premultiplied alpha, so the transparent corners do not darken the edge):
    /usr/bin/python3 tools/make_appicon.py --size 48 packaging/icons/48.png
"""
import struct
import sys
import zlib

import numpy as np

SIZE = 1024


def smooth(edge_distance):
    """Coverage of a shape from the signed distance to its edge (negative inside), 1 px ramp."""
    return np.clip(0.5 - edge_distance, 0.0, 1.0)


def rounded_square(x, y, half, radius):
    qx = np.abs(x) - (half - radius)
    qy = np.abs(y) - (half - radius)
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - radius


def over(dst, colour, alpha):
    a = alpha[..., None]
    dst[..., :3] = dst[..., :3] * (1 - a) + np.asarray(colour, dtype=np.float64) * a
    dst[..., 3] = dst[..., 3] * (1 - alpha) + alpha


def draw():
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64) + 0.5
    cx = x - SIZE / 2
    cy = y - SIZE / 2
    img = np.zeros((SIZE, SIZE, 4))

    # Tile: deep blue at the top fading into the window colour.
    tile = smooth(rounded_square(cx, cy, 440, 200))
    t = np.clip(y / SIZE, 0, 1)[..., None]
    top = np.array([0.16, 0.22, 0.38])
    bottom = np.array([0.094, 0.098, 0.114])
    img[..., :3] = top * (1 - t) + bottom * t
    img[..., 3] = tile

    # The light: a disc with a soft halo, above the waves.
    lx, ly = 0.0, -120.0
    r = np.hypot(cx - lx, cy - ly)
    halo = np.exp(-((r / 260.0) ** 2)) * 0.55 * tile
    over(img, (0.36, 0.61, 1.0), halo)
    over(img, (0.93, 0.96, 1.0), smooth(r - 150) * tile)

    # Three waves, brightest at the front.
    waves = [(150, 34, (0.36, 0.61, 1.0), 0.55), (235, 30, (0.36, 0.61, 1.0), 0.8), (320, 26, (0.91, 0.91, 0.92), 0.95)]
    for i, (base, half_width, colour, strength) in enumerate(waves):
        phase = i * 0.9
        centre = base + 38 * np.sin(cx / 150.0 + phase)
        # Distance to the curve, corrected for its slope so the stroke keeps its width.
        slope = 38 / 150.0 * np.cos(cx / 150.0 + phase)
        d = np.abs(cy - centre) / np.sqrt(1 + slope**2) - half_width
        over(img, colour, smooth(d) * tile * strength)

    img[..., 3] = tile
    return (np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)


def png(pixels):
    h, w, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[row].tobytes() for row in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def area_weights(size):
    """Rows: output pixels; columns: how much of each source pixel falls inside that output pixel."""
    scale = SIZE / size
    edges = np.arange(size + 1) * scale
    src = np.arange(SIZE)
    lo = np.maximum(edges[:-1, None], src[None, :])
    hi = np.minimum(edges[1:, None], src[None, :] + 1)
    return np.clip(hi - lo, 0, None) / scale


def shrink(pixels, size):
    img = pixels.astype(np.float64) / 255
    img[..., :3] *= img[..., 3:4]
    w = area_weights(size)
    small = np.einsum("ij,jkc->ikc", w, img)
    small = np.einsum("lk,ikc->ilc", w, small)
    alpha = small[..., 3:4]
    small[..., :3] = np.where(alpha > 0, small[..., :3] / np.maximum(alpha, 1e-12), 0)
    return (np.clip(small, 0, 1) * 255 + 0.5).astype(np.uint8)


if __name__ == "__main__":
    args = sys.argv[1:]
    size = SIZE
    if len(args) == 3 and args[0] == "--size":
        size = int(args[1])
        args = args[2:]
    if len(args) != 1 or not 1 <= size <= SIZE:
        sys.exit("usage: make_appicon.py [--size N] OUT.png")
    pixels = draw()
    with open(args[0], "wb") as f:
        f.write(png(pixels if size == SIZE else shrink(pixels, size)))
