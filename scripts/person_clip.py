#!/usr/bin/env python3
"""person_clip.py FFMPEG PHOTO.png BACKGROUND.y4m OUT.y4m [SCALE]: a 720p clip of a real person for
the push measurements, made from a photograph moved over a background frame by frame.

The photograph, scaled by ffmpeg to twice its size (or by SCALE, a whole number), slides to the
right and back over the first picture of the background clip, once in the clip's length, so that
the clip loops without a cut. The standard library alone reads the PNG; ffmpeg scales it and converts it to the background's
4:2:0 video range."""

import math
import os
import struct
import subprocess
import sys
import zlib

WIDTH, HEIGHT = 1280, 720
FRAMES = 120
FPS = 30
SCALE = 2
# How far the photograph slides, in pixels.
TRAVEL = 180


class BadPicture(Exception):
    pass


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(kind, row, previous, step):
    """One PNG scan line with its filter undone."""
    out = bytearray(row)
    if kind == 0:
        return out
    if kind == 2:
        return bytearray((x + y) & 255 for x, y in zip(row, previous))
    for i in range(len(out)):
        left = out[i - step] if i >= step else 0
        up = previous[i]
        if kind == 1:
            out[i] = (out[i] + left) & 255
        elif kind == 3:
            out[i] = (out[i] + ((left + up) >> 1)) & 255
        elif kind == 4:
            corner = previous[i - step] if i >= step else 0
            out[i] = (out[i] + paeth(left, up, corner)) & 255
        else:
            raise BadPicture(f"filter {kind}")
    return out


def read_png(path):
    """An 8-bit, non-interlaced grey, RGB or RGBA PNG as (width, height, packed RGB bytes)."""
    with open(path, "rb") as reader:
        data = reader.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise BadPicture(f"{path} is no PNG")
    pos, header, packed = 8, None, bytearray()
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        elif kind == b"IEND":
            break
    if header is None:
        raise BadPicture(f"{path} has no header")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise BadPicture(f"{path}: only 8-bit grey, RGB and RGBA without interlacing")
    raw = zlib.decompress(bytes(packed))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise BadPicture(f"{path} is cut short")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        previous = unfilter(raw[start], raw[start + 1:start + 1 + stride], previous, channels)
        rows.append(previous)
    pixels = b"".join(rows)
    if channels == 1:
        pixels = bytes(v for v in pixels for _ in range(3))
    elif channels == 4:
        pixels = b"".join(pixels[i:i + 3] for i in range(0, len(pixels), 4))
    return width, height, pixels


def to_yuv(ffmpeg, width, height, rgb, out_width, out_height):
    """The RGB picture scaled and converted by ffmpeg into 4:2:0 planes of video range."""
    result = subprocess.run(
        [str(ffmpeg), "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
         f"{width}x{height}", "-i", "-", "-vf", f"scale={out_width}:{out_height}:flags=bicubic",
         "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"],
        input=rgb, capture_output=True, check=True)
    return planes(result.stdout, out_width, out_height)


def planes(data, width, height):
    luma = width * height
    chroma = luma // 4
    if len(data) != luma + 2 * chroma:
        raise BadPicture("ffmpeg gave a picture of another size")
    return [data[:luma], data[luma:luma + chroma], data[luma + chroma:]]


def first_picture(y4m):
    """The first picture of a 1280 x 720 4:2:0 Y4M clip, as its three planes."""
    with open(y4m, "rb") as reader:
        header = reader.readline().split()
        if header[:1] != [b"YUV4MPEG2"] or b"W1280" not in header or b"H720" not in header:
            raise BadPicture(f"{y4m} is no 1280 x 720 Y4M clip")
        if any(field.startswith(b"C") and not field.startswith(b"C420") for field in header):
            raise BadPicture(f"{y4m} is not 4:2:0")
        if not reader.readline().startswith(b"FRAME"):
            raise BadPicture(f"{y4m} holds no picture")
        return planes(reader.read(WIDTH * HEIGHT * 3 // 2), WIDTH, HEIGHT)


def paste(background, photo, width, height, x, y):
    """The background's planes with the photo's (width x height at x, y; all even) over them."""
    out = []
    for plane, (frame, picture) in enumerate(zip(background, photo)):
        shift = 0 if plane == 0 else 1
        side, w, h = WIDTH >> shift, width >> shift, height >> shift
        left, top = x >> shift, y >> shift
        rows = bytearray(frame)
        for row in range(h):
            start = (top + row) * side + left
            rows[start:start + w] = picture[row * w:(row + 1) * w]
        out.append(rows)
    return b"".join(out)


def make_clip(ffmpeg, photo, background, out, frames=FRAMES, fps=FPS, scale=SCALE):
    width, height, rgb = read_png(photo)
    scaled_w, scaled_h = width * scale & ~1, height * scale & ~1
    if scaled_w + TRAVEL > WIDTH or scaled_h > HEIGHT:
        raise BadPicture(f"{photo} is too large for the clip")
    moving = to_yuv(ffmpeg, width, height, rgb, scaled_w, scaled_h)
    still = first_picture(background)
    top = (HEIGHT - scaled_h) // 2 & ~1
    with open(out, "wb") as writer:
        writer.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420mpeg2 XCOLORRANGE=LIMITED\n"
                     % (WIDTH, HEIGHT, fps))
        for frame in range(frames):
            x = round(TRAVEL / 2 * (1 - math.cos(2 * math.pi * frame / frames))) & ~1
            writer.write(b"FRAME\n")
            writer.write(paste(still, moving, scaled_w, scaled_h, x, top))


def same_file(a, b):
    """Whether two paths name one file, through links too; False when either does not exist."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(__doc__)
        return 0
    if len(argv) not in (4, 5) or (len(argv) == 5 and not (argv[4].isdigit() and int(argv[4]))):
        print("usage: " + __doc__.split(":")[0], file=sys.stderr)
        return 2
    ffmpeg, photo, background, out = argv[:4]
    # The clip is written as the inputs are read: over one of them it would be lost.
    for name, given in (("FFMPEG", ffmpeg), ("PHOTO", photo), ("BACKGROUND", background)):
        if same_file(out, given):
            print(f"person_clip.py: OUT {out} is the {name} {given}: name another file",
                  file=sys.stderr)
            return 2
    try:
        make_clip(ffmpeg, photo, background, out, scale=int(argv[4]) if len(argv) == 5 else SCALE)
    except (BadPicture, OSError, subprocess.CalledProcessError) as reason:
        print(f"person_clip.py: {reason}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
