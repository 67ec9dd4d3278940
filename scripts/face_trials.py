#!/usr/bin/env python3
"""Counts the faces that the face road finds afresh turned in the picture's plane, and cut by the
frame's bottom, left or right edge, over faces held apart from the tests.

    scripts/face_trials.py [BUILD_DIR] [--pictures DIR] [--faces FILE] [--half chooses|counts]
                           [--jobs N] [--held FRAMES]

BUILD_DIR (build/release) holds bench/tools/nexo-face-trials (bench/false_finds/face_trials.cc
says how each trial is made and judged). The faces are those scripts/face_trials_faces.txt names
(or FILE, one PICTURE@X,Y a line, as `nexo-face-trials --list` prints them), on pictures under DIR
(build/tools/media, where `scripts/setup.sh --gcompris` puts them); a picture that is one of the
tests' photographs (DIR/photos) is refused. With --half, the faces tried are instead every face
found upright and whole (`nexo-face-trials --list`) on the pictures of people (labelled P, H or A
in scripts/false_finds_labels.txt) of that half of the pictures held apart, halved as
scripts/false_finds.py halves them (the first hex digit of the SHA-256, 0 to 7 the half that
chooses), each picture once, less the tests' photographs and the pictures of FILE's faces. Prints,
for each turn from 60 to 90 degrees either way, each cut of the jaw by 15 to 40 % of the face's
height and each cut of its left or right side by 15 to 40 % of its width, how many of the faces
were found, and of those not found, how many no detector put a detection on (its score fell below
its threshold, which for a box reaching past the frame's bottom edge is lowered by the share of
the box in view) and how many were detected but not taken (the mesh network was not sure enough of
the face on some reading), and over how many frames of a still clip of FRAMES (30) frames with
noise after each trial's the face was held (`nexo-face-trials --held`; a face found once and lost
again is held on few).
A minute or two on three processes.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TURNS = "-90,-85,-80,-75,-70,-65,-60,60,65,70,75,80,85,90"
CUTS = "15,20,25,30,35,40"
# The trials, each the program's mode and values, the kind its lines give and the table's title.
TRIALS = (
    ("--turns", TURNS, "turn", "turned clockwise by (degrees; negative: anticlockwise)"),
    ("--cuts", CUTS, "cut", "jaw cut by the frame's bottom edge by (% of the face's height)"),
    ("--left-cuts", CUTS, "left-cut", "cut by the frame's left edge by (% of the face's width)"),
    ("--right-cuts", CUTS, "right-cut", "cut by the frame's right edge by (% of the face's width)"),
)


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def half_faces(program, media, half, seen):
    """PICTURE@X,Y of every face found upright and whole on the half's pictures of people, of
    pictures whose digests are not in `seen`."""
    labels = ROOT / "scripts/false_finds_labels.txt"
    pictures, seen = [], set(seen)
    for line in labels.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, label = line.split()
        picture = media / name
        if label not in ("P", "H", "A") or not picture.exists():
            continue
        key = digest(picture)
        if key in seen or (int(key[0], 16) < 8) != (half == "chooses"):
            continue
        seen.add(key)
        pictures.append(name)
    if not pictures:
        return []
    out = subprocess.run([str(program), "--list"] + pictures, stdout=subprocess.PIPE, text=True,
                         cwd=media)
    if out.returncode != 0:
        sys.exit(f"face_trials: {program} --list failed")
    rows = [line.split("\t") for line in out.stdout.splitlines()]
    return [f"{row[0]}@{row[2]},{row[3]}" for row in rows if len(row) > 3 and row[1] == "face"]


def run(program, held, mode, values, faces, media):
    out = subprocess.run([str(program), "--held", str(held), mode, values] + faces,
                         stdout=subprocess.PIPE, text=True, cwd=media)
    if out.returncode != 0:
        sys.exit(f"face_trials: {program} failed")
    return [line.split("\t") for line in out.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/release"))
    parser.add_argument("--pictures", default=str(ROOT / "build/tools/media"))
    parser.add_argument("--faces", default=str(ROOT / "scripts/face_trials_faces.txt"))
    parser.add_argument("--half", choices=("chooses", "counts"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--held", type=int, default=30)
    args = parser.parse_args()
    media = pathlib.Path(args.pictures)
    program = pathlib.Path(args.build).resolve() / "bench/tools/nexo-face-trials"
    if not program.exists():
        sys.exit(f"face_trials: {program} is missing (cmake --build ... --target nexo-face-trials)")
    listed = pathlib.Path(args.faces).read_text().splitlines()
    faces = [line.strip() for line in listed if line.strip() and not line.startswith("#")]
    used = {digest(p) for p in media.glob("photos/*.png")}
    for face in faces:
        picture = media / face.rsplit("@", 1)[0]
        if not picture.exists():
            sys.exit(f"face_trials: no {picture} (scripts/setup.sh --gcompris provides it)")
        if digest(picture) in used:
            sys.exit(f"face_trials: {picture} is one of the tests' photographs")
    source = args.faces
    if args.half:
        apart = {digest(media / face.rsplit("@", 1)[0]) for face in faces}
        faces = half_faces(program, media, args.half, used | apart)
        source = f"the half that {args.half}, less the pictures of {pathlib.Path(args.faces).name}"
    # The faces spread over the processes, each doing all the trials of its faces.
    jobs = max(1, args.jobs)
    chunks = [faces[i::jobs] for i in range(jobs)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(
            lambda work: run(program, args.held, *work, media),
            [(mode, values, chunk) for mode, values, _, _ in TRIALS for chunk in chunks if chunk]))
    found = collections.defaultdict(lambda: [0, 0])  # (kind, value): [found, tried]
    held = collections.defaultdict(int)  # (kind, value): frames held, over every face tried
    lost = collections.Counter()  # (kind, value, why)
    missing = []
    for rows in results:
        for row in rows:
            if row[1] == "none":
                missing.append(row[0])
            elif row[1] in [kind for _, _, kind, _ in TRIALS]:
                cell = found[(row[1], int(row[2]))]
                cell[0] += int(row[3])
                cell[1] += 1
                frames = row.pop() if "/" in row[-1] else "0/0"
                held[(row[1], int(row[2]))] += int(frames.split("/")[0])
                if len(row) > 4:
                    lost[(row[1], int(row[2]), row[4])] += 1
    print(f"{len(faces)} faces held apart ({source}); load average {os.getloadavg()[0]:.1f}")
    for _, _, kind, title in TRIALS:
        values = sorted(v for k, v in found if k == kind)
        print(f"\n| {title} | " + " | ".join(str(v) for v in values) + " |")
        print("|---|" + "---|" * len(values))
        print("| faces found | " + " | ".join(f"{found[(kind, v)][0]} of {found[(kind, v)][1]}"
                                            for v in values) + " |")
        for why, what in (("undetected", "not found: no detection on it"),
                          ("unsure", "not found: detected, not taken")):
            print(f"| {what} | " + " | ".join(str(lost[(kind, v, why)]) for v in values) + " |")
        print(f"| frames held, of {args.held} a face | " +
              " | ".join(f"{held[(kind, v)]} of {args.held * found[(kind, v)][1]}"
                         for v in values) + " |")
    if missing:
        print(f"\nnot found upright and whole, so not tried: {', '.join(sorted(set(missing)))}")


if __name__ == "__main__":
    main()
