#!/usr/bin/env python3
"""Writes the face-shape template store into OUT_DIR.

  faceshape.emb   1188 x 64 float32: each template's shape descriptor
  faceshape.lms   1188 x 106 x (x, y) float32: its landmarks, pixels of a 512 x 512 frame
  faceshape.pose  1188 x 3 float32: yaw, an angle that is not read (0), pitch; radians

Raw little-endian floats, no header. The faces are drawn, not measured: 12 shapes (three face
widths, two chin lengths, two eye sizes) of one standard face, each at 99 head poses (yaw -0.10 to
0.10 in steps of 0.02, pitch -0.064 to 0.064 in steps of 0.016), the nose shifted with the pose.

A descriptor is what the stand-in descriptor network gives for the face: the positions of the 32
landmarks of DESCRIPTOR_LANDMARKS, measured from landmark 43 in units of the distance from
landmark 0 to landmark 32. The two must choose the same landmarks.
"""
import math
import struct
import sys
from pathlib import Path

DESCRIPTOR_LANDMARKS = [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                        32, 52, 55, 58, 61, 33, 37, 38, 42, 46, 49, 84, 90, 87, 93, 98]
FRAME = 512.0
CENTRE = (256.0, 240.0)
SIDE = 300.0  # pixels for one unit of the standard face
YAWS = [-0.10 + 0.02 * i for i in range(11)]
PITCHES = [-0.064 + 0.016 * i for i in range(9)]
NOSE = set(range(43, 52)) | set(range(78, 84))
NOSE_DEPTH = 0.15


def arc(count, cx, cy, rx, ry, start, end):
    """count points on an ellipse from angle start to end (y grows downwards)."""
    if count == 1:
        return [(cx + rx * math.cos(start), cy + ry * math.sin(start))]
    return [(cx + rx * math.cos(start + (end - start) * i / (count - 1)),
             cy + ry * math.sin(start + (end - start) * i / (count - 1))) for i in range(count)]


def eye(cx, width, height):
    """Six points: the left corner, two upper, the right corner, two lower."""
    left, right = cx - width / 2, cx + width / 2
    y = -0.08
    upper = [(cx - width / 4, y - height), (cx + width / 4, y - height)]
    lower = [(cx + width / 4, y + height), (cx - width / 4, y + height)]
    return [(left, y)] + upper + [(right, y)] + lower


def standard_face(width=1.0, chin=1.0, eyes=1.0):
    """106 (x, y) points of the standard face in face units, origin near the nose bridge."""
    p = [None] * 106
    # Contour 0..32: from the left temple down round the chin (16) to the right temple.
    for i in range(33):
        a = math.pi * (1.0 - i / 32.0)
        p[i] = (0.42 * width * math.cos(a), -0.05 + 0.5 * chin * math.sin(a))
    # Brows: 33..37 left upper, 38..42 right upper, 64..67 left lower, 68..71 right lower.
    p[33:38] = arc(5, -0.18, -0.16, 0.1, 0.03, math.pi, 2 * math.pi)
    p[38:43] = arc(5, 0.18, -0.16, 0.1, 0.03, math.pi, 2 * math.pi)
    p[64:68] = arc(4, -0.18, -0.14, 0.09, 0.015, 1.8 * math.pi, 1.1 * math.pi)
    p[68:72] = arc(4, 0.18, -0.14, 0.09, 0.015, 1.9 * math.pi, 1.2 * math.pi)
    # Nose: 43..46 down the bridge, 47..51 along its base, 78..83 its sides and wings.
    p[43:47] = [(0.0, -0.1 + 0.06 * i) for i in range(4)]
    p[47:52] = [(-0.07 + 0.035 * i, 0.1 + 0.01 * (1 - abs(i - 2) / 2)) for i in range(5)]
    p[78:84] = [(-0.04, -0.02), (0.04, -0.02), (-0.06, 0.07), (0.06, 0.07), (-0.08, 0.09),
                (0.08, 0.09)]
    # Eyes: 52..57 left (outer corner 52, inner 55), 58..63 right (inner 58, outer 61).
    ew, eh = 0.16 * eyes, 0.022 * eyes
    p[52:58] = eye(-0.17, ew, eh)
    p[58:64] = eye(0.17, ew, eh)
    # 72..77: the eyes' top, bottom and middle points.
    p[72:75] = [(-0.17, -0.08 - eh * 1.2), (-0.17, -0.08 + eh * 1.2), (-0.17, -0.08)]
    p[75:78] = [(0.17, -0.08 - eh * 1.2), (0.17, -0.08 + eh * 1.2), (0.17, -0.08)]
    # Lips: 84..95 outer (corners 84 and 90), 96..103 inner (middles 98 and 102).
    p[84:91] = arc(7, 0.0, 0.24, 0.12, 0.05, math.pi, 2 * math.pi)
    p[91:96] = arc(5, 0.0, 0.24, 0.12, 0.05, math.pi / 6, 5 * math.pi / 6)
    p[96:101] = arc(5, 0.0, 0.24, 0.08, 0.015, math.pi, 2 * math.pi)
    p[101:104] = arc(3, 0.0, 0.24, 0.08, 0.015, math.pi / 4, 3 * math.pi / 4)
    # Pupils.
    p[104] = (-0.17, -0.08)
    p[105] = (0.17, -0.08)
    return p


def place(face, yaw, pitch):
    out = []
    for i, (x, y) in enumerate(face):
        if i in NOSE:
            x += NOSE_DEPTH * math.sin(yaw)
            y += NOSE_DEPTH * math.sin(pitch)
        out.append((CENTRE[0] + SIDE * x, CENTRE[1] + SIDE * y))
    return out


def descriptor(points):
    (x0, y0), (x32, y32), (ox, oy) = points[0], points[32], points[43]
    scale = math.hypot(x32 - x0, y32 - y0)
    values = []
    for l in DESCRIPTOR_LANDMARKS:
        values += [(points[l][0] - ox) / scale, (points[l][1] - oy) / scale]
    return values


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    emb, lms, pose = bytearray(), bytearray(), bytearray()
    count = 0
    for width in (0.9, 1.0, 1.1):
        for chin in (0.92, 1.08):
            for eyes in (0.9, 1.1):
                face = standard_face(width, chin, eyes)
                for yaw in YAWS:
                    for pitch in PITCHES:
                        points = place(face, yaw, pitch)
                        emb += struct.pack("<64f", *descriptor(points))
                        lms += struct.pack("<212f", *[v for p in points for v in p])
                        pose += struct.pack("<3f", yaw, 0.0, pitch)
                        count += 1
    assert count == 1188
    for name, data in (("faceshape.emb", emb), ("faceshape.lms", lms), ("faceshape.pose", pose)):
        partial = out / (name + ".partial")
        partial.write_bytes(bytes(data))
        partial.replace(out / name)


if __name__ == "__main__":
    main()
