#!/usr/bin/env python3
"""ppm_to_png.py IN.ppm OUT.png: a binary PPM of 8-bit RGB (P6) as an RGB PNG, with the standard
library alone, for setup.sh."""
import os
import struct
import sys
import zlib


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit(f"{path}: not an 8-bit binary PPM")
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        sys.exit(f"{path}: cut short")
    return width, height, pixels


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def write_png(path, width, height, pixels):
    """Packed 8-bit RGB rows as an RGB PNG."""
    row = width * 3
    rows = b"".join(b"\0" + pixels[y * row:(y + 1) * row] for y in range(height))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def same_file(a, b):
    """Whether two paths name one file, through links too; False when either does not exist."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def convert(doc, read):
    """A converter's command line, IN OUT: its description for --help, its usage and exit 2 for
    anything else, an OUT that is IN (by name or through a link) too: the picture would be lost."""
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(doc)
        return
    if len(sys.argv) != 3:
        print("usage: " + doc.split(":")[0], file=sys.stderr)
        sys.exit(2)
    script = doc.split(" ")[0]
    if same_file(sys.argv[1], sys.argv[2]):
        print(f"{script}: OUT {sys.argv[2]} is the IN {sys.argv[1]}: name another file",
              file=sys.stderr)
        sys.exit(2)
    write_png(sys.argv[2], *read(sys.argv[1]))


def main():
    convert(__doc__, read_ppm)


if __name__ == "__main__":
    main()
