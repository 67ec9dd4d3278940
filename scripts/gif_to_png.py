#!/usr/bin/env python3
"""gif_to_png.py IN.gif OUT.png: the first picture of a GIF as an RGB PNG, its transparent pixels
white, with the standard library alone, for setup.sh."""
import struct
import sys

from ppm_to_png import convert


def lzw(data, min_size):
    """The colour indices that a picture's LZW codes stand for."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    table = [bytes([i]) for i in range(clear)] + [b"", b""]
    size, out, previous, bits, count = min_size + 1, bytearray(), None, 0, 0
    for byte in data:
        bits |= byte << count
        count += 8
        while count >= size:
            code = bits & ((1 << size) - 1)
            bits >>= size
            count -= size
            if code == clear:
                table = table[:end + 1]
                size, previous = min_size + 1, None
                continue
            if code == end:
                return bytes(out)
            if previous is None:
                entry = table[code]
            elif code < len(table):
                entry = table[code]
                table.append(previous + entry[:1])
            elif code == len(table):
                entry = previous + previous[:1]
                table.append(entry)
            else:
                sys.exit("bad LZW code")
            out += entry
            previous = entry
            if len(table) == 1 << size and size < 12:
                size += 1
    return bytes(out)


def read_gif(path):
    data = open(path, "rb").read()
    if data[:6] not in (b"GIF87a", b"GIF89a"):
        sys.exit(f"{path}: not a GIF")
    width, height, flags = struct.unpack("<HHB", data[6:11])
    pos, palette, transparent = 13, None, None
    if flags & 0x80:
        length = 3 << ((flags & 7) + 1)
        palette, pos = data[pos:pos + length], pos + length
    while True:
        kind = data[pos]
        if kind == 0x21:  # an extension: the graphic control one says which index is transparent
            label, pos = data[pos + 1], pos + 2
            while data[pos]:
                if label == 0xF9 and data[pos + 1] & 1:
                    transparent = data[pos + 4]
                pos += data[pos] + 1
            pos += 1
        elif kind == 0x2C:
            left, top, w, h, local = struct.unpack("<HHHHB", data[pos + 1:pos + 10])
            pos += 10
            if local & 0x80:
                length = 3 << ((local & 7) + 1)
                palette, pos = data[pos:pos + length], pos + length
            min_size, pos, body = data[pos], pos + 1, bytearray()
            while data[pos]:
                body += data[pos + 1:pos + 1 + data[pos]]
                pos += data[pos] + 1
            indices = lzw(body, min_size)
            rows = list(range(h))
            if local & 0x40:  # interlaced: rows 0, 8, ..., then 4, 12, ..., 2, 6, ..., 1, 3, ...
                rows = [r for start, step in ((0, 8), (4, 8), (2, 4), (1, 2))
                        for r in range(start, h, step)]
            pixels = bytearray(b"\xff" * (width * height * 3))
            for i, row in enumerate(rows):
                for x in range(w):
                    k = indices[i * w + x] if i * w + x < len(indices) else transparent
                    if k == transparent or left + x >= width or top + row >= height:
                        continue
                    at = ((top + row) * width + left + x) * 3
                    pixels[at:at + 3] = palette[3 * k:3 * k + 3]
            return width, height, bytes(pixels)
        else:
            sys.exit(f"{path}: no picture")


def main():
    convert(__doc__, read_gif)


if __name__ == "__main__":
    main()
