#!/usr/bin/env python3
"""Counts whether the hand road and the body road find afresh, and then hold, the hands and people
of pictures turned in the picture's plane, cut by each edge, made smaller and larger, mirrored, and
under noise, and prints a table for each road.

    scripts/road_trials.py [BUILD_DIR] [--pictures DIR] [--jobs N] [--noise LEVELS]
                           [--roads hands,bodies] [--trials turn,bottom-cut,...] [--tests-only]

BUILD_DIR (build/release) holds bench/tools/nexo-road-trials (bench/false_finds/road_trials.cc
says how one trial runs). The pictures are those of people that scripts/false_finds_labels.txt
labels H (hands in view) or P (people, hands unseen), less the tests' own photographs, which are
counted apart; they fall in two halves by the first hex digit of their SHA-256 (0 to 7 the half
that chooses, 8 to f the half that counts), as scripts/false_finds.py halves them. Each hand and
person that the road finds upright and whole is tried (a picture's first two hands and two people
at most, the largest first). DIR is build/tools/media, where `scripts/setup.sh --gcompris` puts
the pictures. For each trial value the table gives found of tried, then the frames held of those
found (15 each), and the frames with a find of the road that is none of those found upright.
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
TRIALS = {
    "turn": "-180,-165,-150,-135,-120,-105,-90,-75,-60,-45,-30,-15,0,15,30,45,60,75,90,105,120,"
            "135,150,165",
    "bottom-cut": "0,15,25,40",
    "top-cut": "0,15,25,40",
    "left-cut": "0,15,25,40",
    "right-cut": "0,15,25,40",
    "scale": "100,50,200",
    "mirror": "0,1",
}
HELD = 15
MOST = {"hands": 2, "bodies": 2}


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def run(program, args):
    out = subprocess.run([str(program), *args], stdout=subprocess.PIPE, text=True, check=True)
    return [line.split("\t") for line in out.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "release"))
    parser.add_argument("--pictures", default=str(ROOT / "build" / "tools" / "media"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--noise", type=int, default=2)
    parser.add_argument("--roads", default="hands,bodies")
    parser.add_argument("--trials", default=",".join(TRIALS))
    parser.add_argument("--tests-only", action="store_true")
    args = parser.parse_args()
    program = pathlib.Path(args.build) / "bench" / "tools" / "nexo-road-trials"
    if not program.exists():
        sys.exit(f"road_trials: {program} is missing (cmake --build ... --target nexo-road-trials)")
    media = pathlib.Path(args.pictures)
    labels = {}
    for line in (ROOT / "scripts" / "false_finds_labels.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, label = line.split()
            labels[name] = label
    tests = sorted(str(p) for p in media.glob("photos/*.png"))
    used = {digest(p) for p in tests}
    held, seen = [], set(used)
    if not args.tests_only:
        for name, label in sorted(labels.items()):
            path = media / name
            if label in "HP" and not name.startswith("photos/") and path.exists():
                if (key := digest(path)) not in seen:
                    held.append(str(path))
                    seen.add(key)
    sets = {p: ("chooses" if int(digest(p)[0], 16) < 8 else "counts") for p in held}
    sets.update({p: "tests'" for p in tests})
    pictures = held + tests
    print(f"{len(held)} pictures of people held apart ({sum(v == 'chooses' for v in sets.values())}"
          f" choose), {len(tests)} of the tests'; noise {args.noise}; load average "
          f"{os.getloadavg()[0]:.1f}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        listed = dict(zip(pictures, pool.map(lambda p: run(program, ["--list", p]), pictures)))
    for road in args.roads.split(","):
        kind = "hand" if road == "hands" else "person"
        tried = []  # PICTURE@X,Y
        for picture in pictures:
            finds = [r for r in listed[picture] if len(r) > 4 and r[1] == kind]
            finds.sort(key=lambda r: -float(r[4]))
            tried += [f"{picture}@{r[2]},{r[3]}" for r in finds[:MOST[road]]]
        jobs = []
        for trial in args.trials.split(","):
            for one in tried:
                jobs.append((trial, one))
        results = collections.defaultdict(lambda: [0, 0, 0, 0])  # found, tried, held, false
        misses = collections.defaultdict(list)

        def one_job(job):
            trial, one = job
            return trial, one, run(program, [f"--{road}", trial, TRIALS[trial], "--noise",
                                             str(args.noise), one])

        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for trial, one, rows in pool.map(one_job, jobs):
                picture = one.rsplit("@", 1)[0]
                for row in rows:
                    if len(row) < 6:
                        continue
                    key = (sets[picture], trial, row[2])
                    r = results[key]
                    r[0] += int(row[3])
                    r[1] += 1
                    r[2] += int(row[4])
                    r[3] += int(row[5])
                    if row[3] == "0":
                        misses[(trial, row[2])].append(os.path.relpath(one, media))
        print(f"\n{road}: {len(tried)} tried")
        for trial in args.trials.split(","):
            print(f"\n{road}, {trial}: VALUE | half that chooses | half that counts | tests' "
                  f"(found/tried, held of {HELD} a found, frames with a stray find)")
            for value in TRIALS[trial].split(","):
                cells = []
                for name in ("chooses", "counts", "tests'"):
                    f, t, h, s = results[(name, trial, value)]
                    cells.append(f"{f}/{t}, {h / f if f else 0:.1f}, {s}" if t else "-")
                print(f"| {value} | " + " | ".join(cells) + " |")
        print(f"\n{road}, misses:")
        for (trial, value), names in sorted(misses.items()):
            print(f"  {trial} {value}: {' '.join(names)}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
