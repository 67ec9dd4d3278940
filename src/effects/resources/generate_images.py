#!/usr/bin/env python3
"""Writes the built-in pictures of the effects engine into OUT_DIR.

  lookups/identity.png   a 512 x 512 colour lookup that changes nothing
  lookups/zorv_white.png the whitening lookup: lifts the mid-tones, keeps black and white
  lookups/skin_prob.png  skin likelihood by colour, 0 to 255 in every channel

A lookup holds 64 tiles of 64 x 64 in an 8 x 8 grid: blue picks the tile (tile q at column
q mod 8, row q div 8), red runs along a tile's columns and green down its rows. The whitening
lookup is stored bottom row first, because the engine loads it flipped vertically.
"""
import struct
import sys
import zlib
from pathlib import Path


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def lookup(transform):
    rows = []
    for y in range(512):
        row = bytearray()
        for x in range(512):
            q = (y // 64) * 8 + x // 64
            r, g, b = (x % 64) / 63.0, (y % 64) / 63.0, q / 63.0
            out = transform(r, g, b)
            row += bytes(min(255, max(0, int(round(v * 255.0)))) for v in out) + b"\xff"
        rows.append(row)
    return rows


def lift_midtones(v):
    # 0 and 1 stay; 0.5 becomes about 0.65.
    return 1.0 - (1.0 - v) ** 1.5


def skin_probability(r, g, b):
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = 0.5 + (b - y) * 0.564
    cr = 0.5 + (r - y) * 0.713
    d = ((cb - 0.43) / 0.07) ** 2 + ((cr - 0.60) / 0.07) ** 2
    p = max(0.0, 1.0 - d / 4.0)
    return (p, p, p)


def main():
    out = Path(sys.argv[1])
    write_png(out / "lookups" / "identity.png", 512, 512, lookup(lambda r, g, b: (r, g, b)))
    whitening = lookup(lambda r, g, b: tuple(lift_midtones(v) for v in (r, g, b)))
    write_png(out / "lookups" / "zorv_white.png", 512, 512, whitening[::-1])
    write_png(out / "lookups" / "skin_prob.png", 512, 512, lookup(skin_probability))


if __name__ == "__main__":
    main()
