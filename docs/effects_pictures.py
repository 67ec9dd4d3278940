#!/usr/bin/env python3
"""Makes the row of pictures in docs/effects_row.png from a build's own nexo-effects.

  docs/effects_pictures.py BUILD_DIR OUT.png [PORTRAIT.png]

The portrait defaults to the astronaut of Debian's python3-skimage, as scripts/setup.sh puts it
under build/tools/media/photos. Each tile is what nexo-effects wrote, left to right: the portrait
as it came, then her face as it came, with skin smoothing, pixelated by the mosaic, with lipstick
and with big eyes (the face effects follow the face that the public face networks find; her face is
shown at the portrait's own scale, where smoothing can be seen), a warm colour
lookup, a sticker package near the top right, a green
screen (the portrait on a green backdrop, the backdrop replaced by a sky), and the background
blurred and replaced by the sky behind the person that the segmentation network finds (the
converted public network where the build fetched it, else the colour-key stand-in); then the
footballer of the photographs (footballer.png beside the portrait, from Debian's opencv-doc) as he
came and with his body shaped, on the body that the public pose networks find. The lookup, the
sticker and the sky are made here. Every tile is shrunk to TILE pixels, a picture that is not
square first set on a white square; the full-size outputs stay in the work folder it prints.
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

DEFAULT_PORTRAIT = Path(__file__).resolve().parent.parent / "build/tools/media/photos/astronaut.png"
TILE = 128
# The astronaut's face, a tile's size in her portrait's pixels: shrunk, smoothed skin looks as it
# came.
FACE_BOX = (161, 61, 161 + TILE, 61 + TILE)


def write_png(path, width, height, rgb):
    """Writes rows of packed RGB bytes as an 8-bit RGB picture."""
    stride = width * 3
    raw = b"".join(b"\x00" + bytes(rgb[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_rgba_png(path, width, height, rgba):
    stride = width * 4
    raw = b"".join(b"\x00" + bytes(rgba[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def read_png(path):
    """An 8-bit RGB or RGBA picture, not interlaced, as (width, height, packed RGB bytes)."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG picture")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA pictures are read here")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    out = bytearray(stride * height)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        out[y * stride:(y + 1) * stride] = line
        previous = line
    if channels == 4:
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = out[0::4], out[1::4], out[2::4]
        out = rgb
    return width, height, bytes(out)


def shrink(width, height, rgb, size):
    """A size x size picture of box-filtered pixels (the picture is taken as square)."""
    out = bytearray(size * size * 3)
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            sums = [0, 0, 0]
            for y in range(y0, y1):
                row = y * width * 3
                for x in range(x0, x1):
                    for c in range(3):
                        sums[c] += rgb[row + x * 3 + c]
            count = (y1 - y0) * (x1 - x0)
            for c in range(3):
                out[(ty * size + tx) * 3 + c] = sums[c] // count
    return bytes(out)


def crop(width, height, rgb, box):
    """The part (x0, y0, x1, y1) of a picture, and its size."""
    x0, y0, x1, y1 = box
    rows = [rgb[(y * width + x0) * 3:(y * width + x1) * 3] for y in range(y0, y1)]
    return x1 - x0, y1 - y0, b"".join(rows)


def squared(width, height, rgb):
    """The picture centred on a white square of its longer side."""
    side = max(width, height)
    out = bytearray(b"\xff" * (side * side * 3))
    left, top = (side - width) // 2, (side - height) // 2
    for y in range(height):
        start = ((top + y) * side + left) * 3
        out[start:start + width * 3] = rgb[y * width * 3:(y + 1) * width * 3]
    return side, side, bytes(out)


def warm_lookup(path):
    """A 512 x 512 lookup that warms the picture and lifts its shadows."""
    rows = bytearray()
    for y in range(512):
        for x in range(512):
            q = (y // 64) * 8 + x // 64
            r, g, b = (x % 64) / 63.0, (y % 64) / 63.0, q / 63.0
            lift = lambda v: 0.08 + 0.92 * v
            out = (lift(min(1.0, r * 1.10)), lift(g * 1.0), lift(b * 0.82))
            rows += bytes(min(255, max(0, round(v * 255))) for v in out) + b"\xff"
    write_rgba_png(path, 512, 512, rows)


def sticker_package(folder):
    """A yellow five-petalled flower with a soft edge, placed near the top right corner."""
    size = 128
    flower = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            dx, dy = (x + 0.5 - size / 2) / (size / 2), (y + 0.5 - size / 2) / (size / 2)
            angle, radius = math.atan2(dy, dx), math.hypot(dx, dy)
            edge = 0.55 + 0.4 * abs(math.cos(2.5 * angle))
            alpha = max(0.0, min(1.0, (edge - radius) * 12))
            flower[(y * size + x) * 4:(y * size + x + 1) * 4] = bytes(
                (255, 200 + int(40 * (1 - radius)), 40, int(alpha * 255)))
    folder.mkdir(parents=True, exist_ok=True)
    write_rgba_png(folder / "flower.png", size, size, flower)
    material = {"type": "sticker", "modules": [{
        "module": "Sticker", "id": "flower", "images": ["flower.png"],
        "position": [360, 16]}]}
    (folder / "material.json").write_text(json.dumps(material))


def green_backdrop(width, height, rgb, path):
    """The portrait at two thirds of its size, centred on a flat green backdrop."""
    inner = width * 2 // 3
    small = shrink(width, height, rgb, inner)
    out = bytearray(bytes((40, 200, 60)) * (width * height))
    left, top = (width - inner) // 2, height - inner
    for y in range(inner):
        start = ((top + y) * width + left) * 3
        out[start:start + inner * 3] = small[y * inner * 3:(y + 1) * inner * 3]
    write_png(path, width, height, out)


def sky(width, height, path):
    out = bytearray()
    for y in range(height):
        t = y / max(1, height - 1)
        out += bytes((int(90 + 120 * t), int(150 + 80 * t), 235)) * width
    write_png(path, width, height, out)


def same_file(a, b):
    """Whether two paths name one file, through links too; False when either does not exist."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def main():
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(__doc__.strip())
        return
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    build, out = Path(sys.argv[1]), Path(sys.argv[2])
    portrait = Path(sys.argv[3] if len(sys.argv) == 4 else DEFAULT_PORTRAIT)
    tool = build / "bin" / "nexo-effects"
    if not portrait.is_file():
        sys.exit(f"{portrait}: no portrait (Debian's python3-skimage ships one)")
    # The row is written once the pictures are read: over one of them it would be lost.
    for given in (portrait, portrait.parent / "footballer.png"):
        if same_file(out, given):
            print(f"effects_pictures.py: OUT {out} is the picture {given}: name another file",
                  file=sys.stderr)
            sys.exit(2)
    work = Path(tempfile.mkdtemp(prefix="effects-pictures-"))
    width, height, rgb = read_png(portrait)
    write_png(work / "portrait.png", width, height, rgb)
    warm_lookup(work / "warm.png")
    sticker_package(work / "flower")
    green_backdrop(width, height, rgb, work / "green.png")
    sky(width, height, work / "sky.png")

    # The face tiles show the portrait's face, where the face effects act.
    face = FACE_BOX if portrait == DEFAULT_PORTRAIT else None
    runs = [
        ("face", "portrait.png", []),
        ("smooth", "portrait.png", ["--smooth", "1"]),
        ("mosaic", "portrait.png", ["--action", '{"action": 0, "type": 16, "enable": true}',
                                    "--action", '{"action": 1, "param": 24, "value": 0.1}']),
        ("lipstick", "portrait.png", ["--action", '{"action": 0, "type": 1, "enable": true}',
                                      "--action", '{"action": 1, "param": 8, "value": 1}']),
        ("big_eyes", "portrait.png", ["--action", '{"action": 0, "type": 3, "enable": true}',
                                      "--action", '{"action": 3, "type": 8, "value": 1}']),
        ("lookup", "portrait.png", ["--lut", str(work / "warm.png")]),
        ("sticker", "portrait.png", ["--package", str(work / "flower")]),
        ("green_screen", "green.png", ["--green-screen", str(work / "sky.png")]),
        ("background_blur", "portrait.png", ["--background", "blur"]),
        ("background_picture", "portrait.png", ["--background", str(work / "sky.png")]),
    ]
    face_runs = {"face", "smooth", "mosaic", "lipstick", "big_eyes"}
    footballer = portrait.parent / "footballer.png"
    if footballer.is_file():
        write_png(work / "footballer.png", *read_png(footballer))
        runs.append(("body_shaping", "footballer.png",
                     ["--action", '{"action": 0, "type": 8, "enable": true}',
                      "--action", '{"action": 23, "type": 0, "value": 1.0}']))
    tiles = [shrink(width, height, rgb, TILE)]
    for name, source, flags in runs:
        result = work / f"{name}.png"
        subprocess.run([str(tool), str(work / source), str(result)] + flags, check=True,
                       stdout=subprocess.DEVNULL)
        picture = read_png(result)
        if name in face_runs and face is not None:
            picture = crop(*picture, face)
        if name == "body_shaping":
            tiles.append(shrink(*squared(*read_png(work / source)), TILE))
        tiles.append(shrink(*squared(*picture), TILE))

    gap = 4
    row_width = TILE * len(tiles) + gap * (len(tiles) - 1)
    row = bytearray(b"\xff" * (row_width * TILE * 3))
    for i, tile in enumerate(tiles):
        left = i * (TILE + gap)
        for y in range(TILE):
            start = (y * row_width + left) * 3
            row[start:start + TILE * 3] = tile[y * TILE * 3:(y + 1) * TILE * 3]
    write_png(out, row_width, TILE, row)
    print(work)


if __name__ == "__main__":
    main()
