#!/usr/bin/env python3
"""Writes the makeup meshes and eyebrow styles of the effects engine into OUT_DIR.

All files are text, one record a line of at most 255 characters, numbers separated by single
spaces (or by the commas and colons named below).

Standard face, mask/stdface_normalized_280.txt
    The 280 landmarks of a frontal standard face in 0..1 of its picture (y down): the count 280
    on the first line, then one "x y" line a landmark. Landmarks: 0-32 the jaw from the left
    temple over the chin to the right one, 33-42 and 64-71 the eyebrows, 43-51 and 78-83 the
    nose (44 its bridge), 52-63 and 72-77 the eyes, 84-103 the lips, 104-105 the pupils; then
    the eyes 106-127 and 128-149 (upper lid, then lower lid, each from the same corner), the
    eyebrows 150-162 and 163-175 (upper edge, then lower edge back), the lips 176-239 (outer
    upper, inner upper, inner lower, outer lower) and the irises 240-259 and 260-279 (19
    outline points, then the centre).

Mesh kinds 0 whole face, 1 highlight, 2 eyeball, 3 mouth, 4 eyebrow; for each KIND of
whole, highlight, eyeball, mouth and eye_brow:

mask/stdface_element_KIND.txt
    The triangles of one face's mesh: their count on the first line, then "a b c" a line, the
    numbers of the vertices in the order the fitter emits them (contour points element by
    element and range by range, each contour element followed by its three eye rings where
    the kind has them, then the eight points of every patch element).

res/resource_std/KIND.txt
    Five lines, each a count, a colon and that many items separated by colons; an item is a
    list of numbers separated by commas:
      0  texture scale w,h of each contour element (texture = (standard - origin) * 1027 / scale)
      1  landmark ranges a,b,c,d,... of each contour element: [a, b), [c, d), ...
      2  landmark ranges of each patch element
      3  texture rectangle x,y,w,h of each patch element
      4  texture origin x,y of each contour element
    The whole face, highlight and eyebrow kinds use the standard face's own picture as texture
    space; the mouth maps its lips onto 0..1, and the eyeball each eye's box.

eyebrow/STYLE.half.txt and eyebrow/STYLE.whole.txt, for STYLE natural, arched and straight
    An eyebrow style: 26 lines "u v", the eyebrow points 150-175 as they should lie in the whole
    face's texture space, then 26 lines each holding the number of the whole-face triangle that
    holds that point. "natural" is the standard face's own eyebrows; the half files move the
    points half as far as the whole ones.

The triangles are a Delaunay triangulation of each kind's texture points, without those that
lie inside the eyes or the open mouth where the kind should not paint.
"""
import math
import sys
from pathlib import Path

TEXTURE_FACTOR = 1027.0


def standard_face():
    p = [None] * 280

    def put(i, x, y):
        p[i] = (round(x, 6), round(y, 6))

    for k in range(33):
        phi = math.pi * (1 - k / 32)
        put(k, 0.5 + 0.38 * math.cos(phi), 0.40 + 0.55 * math.sin(phi))
    # Basic eyebrows: upper edges 33-37 and 38-42, lower edges 64-67 and 68-71, a little inside
    # the extended outlines.
    for j in range(5):
        s = j / 4
        put(33 + j, 0.185 + 0.25 * s, 0.304 - 0.03 * math.sin(math.pi * s))
        put(38 + j, 0.565 + 0.25 * s, 0.304 - 0.03 * math.sin(math.pi * s))
    for j in range(4):
        s = (j + 0.5) / 4
        put(64 + j, 0.44 - 0.26 * s, 0.33 - 0.02 * math.sin(math.pi * s))
        put(68 + j, 0.82 - 0.26 * s, 0.33 - 0.02 * math.sin(math.pi * s))
    for j in range(4):
        put(43 + j, 0.5, 0.42 + 0.05 * j)
    for j in range(5):
        put(47 + j, 0.44 + 0.03 * j, 0.62 + 0.015 * (1 - abs(j - 2) / 2))
    for j in range(3):
        put(78 + j, 0.45, 0.48 + 0.04 * j)
        put(81 + j, 0.55, 0.48 + 0.04 * j)
    eyes = ((0.20, 0.42), (0.58, 0.80))
    for e, (x0, x1) in enumerate(eyes):
        cy = 0.42
        for j in range(6):
            a = 2 * math.pi * j / 6
            put(52 + 6 * e + j, (x0 + x1) / 2 - 0.11 * math.cos(a), cy - 0.03 * math.sin(a))
        for j in range(3):
            put(72 + 3 * e + j, (x0 + x1) / 2 + 0.05 * (j - 1), cy + 0.02)
        put(104 + e, (x0 + x1) / 2, cy)
        base = 106 + 22 * e
        for j in range(11):
            s = j / 10
            put(base + j, x0 + (x1 - x0) * s, cy - 0.04 * math.sin(math.pi * s))
            put(base + 11 + j, x0 + (x1 - x0) * s, cy + 0.03 * math.sin(math.pi * s))
        # The inner corners of the lower lid sit a hair off the upper lid's, as detected lids do.
        put(base + 11, x0 + 0.002, cy + 0.001)
        put(base + 21, x1 - 0.002, cy + 0.001)
        iris = 240 + 20 * e
        for j in range(19):
            a = 2 * math.pi * j / 19
            put(iris + j, (x0 + x1) / 2 + 0.035 * math.cos(a), cy + 0.035 * math.sin(a))
        put(iris + 19, (x0 + x1) / 2, cy)
    brows = ((0.18, 0.44), (0.56, 0.82))
    for b, (x0, x1) in enumerate(brows):
        base = 150 + 13 * b
        for j in range(7):
            s = j / 6
            put(base + j, x0 + (x1 - x0) * s, 0.30 - 0.03 * math.sin(math.pi * s))
        for j in range(6):
            s = 1 - (j + 0.5) / 6
            put(base + 7 + j, x0 + (x1 - x0) * s, 0.33 - 0.02 * math.sin(math.pi * s))
    for j in range(12):
        a = 2 * math.pi * j / 12
        put(84 + j, 0.5 - 0.12 * math.cos(a), 0.75 - 0.045 * math.sin(a))
    for j in range(8):
        a = 2 * math.pi * j / 8
        put(96 + j, 0.5 - 0.08 * math.cos(a), 0.75 - 0.012 * math.sin(a))
    for j in range(17):
        s = j / 16
        put(176 + j, 0.38 + 0.24 * s, 0.75 - 0.045 * math.sin(math.pi * s))
        put(193 + j, 0.40 + 0.20 * s, 0.75 - 0.012 * math.sin(math.pi * s))
    for j in range(15):
        s = (j + 1) / 16
        put(210 + j, 0.40 + 0.20 * s, 0.75 + 0.012 * math.sin(math.pi * s))
        put(225 + j, 0.38 + 0.24 * s, 0.75 + 0.05 * math.sin(math.pi * s))
    assert all(q is not None for q in p)
    return p


def box(points):
    xs = [q[0] for q in points]
    ys = [q[1] for q in points]
    return min(xs), min(ys), max(xs), max(ys)


def points_of(std, ranges):
    out = []
    for a, b in zip(ranges[0::2], ranges[1::2]):
        out += [std[k] for k in range(a, b)]
    return out


def centroid(poly):
    area = cx = cy = 0.0
    for i, p in enumerate(poly):
        q = poly[(i + 1) % len(poly)]
        cross = p[0] * q[1] - q[0] * p[1]
        area += cross
        cx += (p[0] + q[0]) * cross
        cy += (p[1] + q[1]) * cross
    area /= 2
    if area == 0:
        return (-1.0, -1.0)
    return (cx / (6 * area), cy / (6 * area))


def ring_numbers(element):
    base = 106 if element == 0 else 128
    return [base + i for i in range(8, -1, -1)] + [base + i for i in range(13, 21)]


def patch_fractions(kind, e, count):
    if kind == 1:
        return 1 / 3, 0.1
    if kind == 2:
        return 0.0, 0.0
    if kind in (0, 4):
        if e < 2:
            return 1 / 3, 1 / 15
        if e == 2:
            return 0.125, 0.1
        return (1 / 3 if e == count - 1 else 0.1), 0.1
    return 0.1, 0.1


def patch_box(std, kind, e, count, ranges):
    """The top-left corner and size of a patch on the upright standard face."""
    x0, y0, x1, y1 = box(points_of(std, ranges))
    ww, hh = x1 - x0, y1 - y0
    fy, fx = patch_fractions(kind, e, count)
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    if kind == 0 and e == count - 1:
        fx0, fy0, fx1, fy1 = box(std)
        cx, cy = (fx0 + fx1) / 2, (fy0 + fy1) / 2
    x, y = cx - ww / 2, cy - hh / 2
    if kind == 1:
        y -= hh * fy * 1.8
    elif kind in (0, 4) and e < 2:
        y -= hh * fy * 0.6
    else:
        y -= fy * hh
    if kind == 0 and e == 0:
        x -= 1.2 * fx * ww
    elif kind == 0 and e == 1:
        x -= 0.8 * fx * ww
    else:
        x -= fx * ww
    return x, y, ww * (1 + 2 * fx), hh * (1 + 2 * fy)


def rect_points(x, y, w, h):
    return [(x, y), (x + w, y), (x, y + h), (x + w, y + h), (x + w / 2, y), (x, y + h / 2),
            (x + w, y + h / 2), (x + w / 2, y + h)]


class Kind:
    def __init__(self, number, name, contours, patches, origins=None, scales=None, groups=None,
                 holes=()):
        self.number, self.name = number, name
        self.contours, self.patches = contours, patches
        self.origins = origins or [(0.0, 0.0)] * len(contours)
        self.scales = scales or [(TEXTURE_FACTOR, TEXTURE_FACTOR)] * len(contours)
        self.groups = groups  # Contour elements triangulated apart; None: one mesh.
        self.holes = holes

    def has_rings(self, e):
        return e < 2 and (self.number == 4 or (self.number == 0 and e < 2))

    def texture(self, std, e, point):
        (ox, oy), (w, h) = self.origins[e], self.scales[e]
        return ((point[0] - ox) * TEXTURE_FACTOR / w, (point[1] - oy) * TEXTURE_FACTOR / h)

    def emit(self, std):
        """The texture points of one face's vertices, with the group each belongs to."""
        vertices = []
        for e, ranges in enumerate(self.contours):
            group = e if self.groups else 0
            for q in points_of(std, ranges):
                vertices.append((self.texture(std, e, q), group))
            if self.has_rings(e):
                ring = [self.texture(std, e, std[k]) for k in ring_numbers(e)]
                c = centroid(ring)
                for m in (1.8, 2.1, 2.4):
                    sx, sy = m * 0.7, m * 0.8
                    for q in ring:
                        vertices.append(((c[0] + (q[0] - c[0]) * sx, c[1] + (q[1] - c[1]) * sy),
                                         group))
        self.rects = []
        for e, ranges in enumerate(self.patches):
            x, y, w, h = patch_box(std, self.number, e, len(self.patches), ranges)
            # Patches live in the texture space of the first contour element.
            (x, y) = self.texture(std, 0, (x, y))
            w *= TEXTURE_FACTOR / self.scales[0][0]
            h *= TEXTURE_FACTOR / self.scales[0][1]
            self.rects.append((x, y, w, h))
            if self.number != 2:
                for q in rect_points(x, y, w, h):
                    vertices.append((q, 0))
        return vertices


def circumcircle(a, b, c):
    d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]))
    if abs(d) < 1e-15:
        return None
    ux = ((a[0] ** 2 + a[1] ** 2) * (b[1] - c[1]) + (b[0] ** 2 + b[1] ** 2) * (c[1] - a[1]) +
          (c[0] ** 2 + c[1] ** 2) * (a[1] - b[1])) / d
    uy = ((a[0] ** 2 + a[1] ** 2) * (c[0] - b[0]) + (b[0] ** 2 + b[1] ** 2) * (a[0] - c[0]) +
          (c[0] ** 2 + c[1] ** 2) * (b[0] - a[0])) / d
    return ux, uy, (a[0] - ux) ** 2 + (a[1] - uy) ** 2


def delaunay(points):
    """Bowyer-Watson over distinct points; triangles as index triples, counter-clockwise."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    span = max(max(xs) - min(xs), max(ys) - min(ys), 1e-6) * 100
    mx, my = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2
    pts = list(points) + [(mx - span, my - span), (mx + span, my - span), (mx, my + span)]
    n = len(points)
    triangles = {(n, n + 1, n + 2): circumcircle(*pts[n:n + 3])}
    for i in range(n):
        p = pts[i]
        bad = [t for t, cc in triangles.items()
               if cc is not None and (p[0] - cc[0]) ** 2 + (p[1] - cc[1]) ** 2 < cc[2] * (1 - 1e-12)]
        edges = {}
        for t in bad:
            for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                key = tuple(sorted(e))
                edges[key] = edges.get(key, 0) + 1
            del triangles[t]
        for (a, b), count in edges.items():
            if count == 1:
                t = (a, b, i)
                triangles[t] = circumcircle(pts[a], pts[b], pts[i])
    out = []
    for t in triangles:
        if max(t) >= n:
            continue
        a, b, c = (pts[k] for k in t)
        area = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])
        if abs(area) < 1e-12:
            continue
        out.append(t if area > 0 else (t[0], t[2], t[1]))
    return sorted(out)


def inside(poly, p):
    hit = False
    for i, a in enumerate(poly):
        b = poly[(i + 1) % len(poly)]
        if (a[1] > p[1]) != (b[1] > p[1]):
            x = a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1])
            if p[0] < x:
                hit = not hit
    return hit


def triangulate(kind, std):
    vertices = kind.emit(std)
    holes = [[kind.texture(std, 0, std[k]) for k in hole] for hole in kind.holes]
    triangles = []
    for group in sorted({g for _, g in vertices}):
        numbers, seen = [], {}
        for v, (q, g) in enumerate(vertices):
            key = (round(q[0], 6), round(q[1], 6))
            if g == group and key not in seen:
                seen[key] = v
                numbers.append(v)
        for t in delaunay([vertices[v][0] for v in numbers]):
            corners = [vertices[numbers[k]][0] for k in t]
            middle = (sum(q[0] for q in corners) / 3, sum(q[1] for q in corners) / 3)
            if any(inside(h, middle) for h in holes):
                continue
            triangles.append(tuple(numbers[k] for k in t))
    return vertices, triangles


def fmt(v):
    return ("%.6f" % v).rstrip("0").rstrip(".") if v != 0 else "0"


def element_lines(kind):
    def items(values):
        return ":".join(",".join(fmt(v) if isinstance(v, float) else str(v) for v in item)
                        for item in values)
    lines = []
    for values in (kind.scales, kind.contours, kind.patches, kind.rects, kind.origins):
        lines.append("%d:%s" % (len(values), items(values)) if values else "0:")
    return lines


def containing_triangle(point, vertices, triangles, vertex_number=None):
    """The first triangle with the landmark's vertex as a corner, else the first that holds it."""
    if vertex_number is not None:
        for i, t in enumerate(triangles):
            if vertex_number in t:
                return i
    for i, t in enumerate(triangles):
        if inside([vertices[k][0] for k in t], point):
            return i
    raise SystemExit("no whole-face triangle holds %r" % (point,))


def styles(std):
    brows = [std[150 + k] for k in range(26)]

    def arched(k, p):
        s = (k % 13) / 6 if k % 13 < 7 else (13 - k % 13) / 6.5
        lift = 0.015 * math.sin(math.pi * min(s, 1.0))
        return (p[0], p[1] - lift)

    def straight(k, p):
        return (p[0], 0.30 if k % 13 < 7 else 0.325)

    return {"natural": lambda k, p: p, "arched": arched, "straight": straight}, brows


def write(path, lines):
    for line in lines:
        assert len(line) <= 255, (path, line)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n")


def main():
    out = Path(sys.argv[1])
    std = standard_face()
    eye1 = list(range(106, 117)) + list(range(127, 116, -1))
    eye2 = list(range(138, 127, -1)) + list(range(139, 150))
    mouth_inner = list(range(193, 210)) + list(range(224, 209, -1))
    lx0, ly0, lx1, ly1 = box([std[k] for k in range(176, 240)])
    e1 = box([std[k] for k in range(106, 128)] + [std[k] for k in range(240, 260)])
    e2 = box([std[k] for k in range(128, 150)] + [std[k] for k in range(260, 280)])
    kinds = [
        Kind(0, "whole", [[106, 128], [128, 150], [0, 106, 150, 240]],
             [[106, 128], [128, 150], [0, 43]], holes=(eye1, eye2, mouth_inner)),
        Kind(1, "highlight", [[0, 33, 43, 52, 78, 84]], [[52, 58, 4, 8], [58, 64, 25, 29]]),
        Kind(2, "eyeball", [[240, 260, 106, 128], [260, 280, 128, 150]], [],
             origins=[(e1[0], e1[1]), (e2[0], e2[1])],
             scales=[((e1[2] - e1[0]) * TEXTURE_FACTOR, (e1[3] - e1[1]) * TEXTURE_FACTOR),
                     ((e2[2] - e2[0]) * TEXTURE_FACTOR, (e2[3] - e2[1]) * TEXTURE_FACTOR)],
             groups=True),
        Kind(3, "mouth", [[176, 240]], [[176, 240]], origins=[(lx0, ly0)],
             scales=[((lx1 - lx0) * TEXTURE_FACTOR, (ly1 - ly0) * TEXTURE_FACTOR)],
             holes=(mouth_inner,)),
        Kind(4, "eye_brow", [[150, 163], [163, 176]], [[150, 163], [163, 176]]),
    ]
    write(out / "mask" / "stdface_normalized_280.txt",
          ["280"] + ["%s %s" % (fmt(x), fmt(y)) for x, y in std])
    whole = None
    for kind in kinds:
        vertices, triangles = triangulate(kind, std)
        if kind.number == 0:
            whole = (vertices, triangles)
        write(out / "mask" / ("stdface_element_%s.txt" % kind.name),
              [str(len(triangles))] + ["%d %d %d" % t for t in triangles])
        write(out / "res" / "resource_std" / ("%s.txt" % kind.name), element_lines(kind))

    vertices, triangles = whole
    # The eyebrow landmarks' vertex numbers in the whole-face mesh: its third contour element
    # starts after the two eyes (22 points and 51 ring points each) and runs 0-105, then 150-239.
    brow_vertex = {150 + k: 2 * (22 + 51) + 106 + k for k in range(26)}
    rules, brows = styles(std)
    for name, rule in rules.items():
        for suffix, strength in (("half", 0.5), ("whole", 1.0)):
            lines, numbers = [], []
            for k, p in enumerate(brows):
                q = rule(k, p)
                u = p[0] + (q[0] - p[0]) * strength
                v = p[1] + (q[1] - p[1]) * strength
                lines.append("%s %s" % (fmt(u), fmt(v)))
                moved = (u, v) != p
                numbers.append(str(containing_triangle(
                    (u, v), vertices, triangles, None if moved else brow_vertex[150 + k])))
            write(out / "eyebrow" / ("%s.%s.txt" % (name, suffix)), lines + numbers)


if __name__ == "__main__":
    main()
