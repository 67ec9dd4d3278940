#!/usr/bin/env python3
"""Counts what the hand and body roads take for hands and people over GCompris's pictures and the
photographs of the tests, and prints the table of false finds.

    scripts/false_finds.py [BUILD_DIR] [--pictures DIR] [--jobs N]

BUILD_DIR (build/release) holds bench/bin/nexo-false-finds, which runs the roads on each picture
as a still clip (bench/false_finds/false_finds.cc says how). The pictures are DIR/gcompris/*/*.png
and DIR/photos/*.png, DIR being build/tools/media, where `scripts/setup.sh --gcompris` puts them.
scripts/false_finds_labels.txt says, judged by eye, what each picture found on shows; a find is
counted by what its picture shows, so finds on a picture of people may still miss its hands. Runs
for some minutes on three processes.
"""

import argparse
import collections
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROADS = [
    ("hands-letterbox", "Hands, the palm detector's letterbox look alone"),
    ("hands", "Hands, the whole road: bodies' hands, letterbox, squares near people"),
    ("bodies", "People, the body networks over a round of their squares"),
]
KINDS = {"N": "no person", "A": "paintings, drawings, statues", "P": "people, hands unseen",
         "H": "people, hands in view"}


def read_labels(path):
    labels = {}
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, label = line.split()
            labels[name] = label
    return labels


def run_finder(program, pictures, jobs):
    chunks = [pictures[i::jobs] for i in range(jobs)]
    processes = [subprocess.Popen([str(program)] + chunk, stdout=subprocess.PIPE, text=True)
                 for chunk in chunks if chunk]
    rows = []
    for process in processes:
        out, _ = process.communicate()
        if process.returncode != 0:
            sys.exit(f"false_finds: {program} failed")
        rows += [line.split("\t") for line in out.splitlines()]
    return rows


def span(values):
    return f"{min(values):.2f} to {max(values):.2f}" if values else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/release"))
    parser.add_argument("--pictures", default=str(ROOT / "build/tools/media"))
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    media = pathlib.Path(args.pictures)
    pictures = sorted(str(p) for p in media.glob("gcompris/*/*.png"))
    pictures += sorted(str(p) for p in media.glob("photos/*.png"))
    if not any("/gcompris/" in p for p in pictures):
        sys.exit(f"false_finds: no pictures under {media}/gcompris (scripts/setup.sh --gcompris provides them)")
    program = pathlib.Path(args.build) / "bench/bin/nexo-false-finds"
    if not program.exists():
        sys.exit(f"false_finds: {program} is missing (cmake --build ... --target nexo-false-finds)")
    labels = read_labels(ROOT / "scripts/false_finds_labels.txt")
    rows = run_finder(program, pictures, max(1, args.jobs))

    def name(path):
        return os.path.relpath(path, media)

    finds = collections.defaultdict(list)  # road: [(picture, presence)]
    for row in rows:
        if row[1] != "size":
            finds[row[1]].append((name(row[0]), float(row[5]) if len(row) > 5 else None))
    unjudged = sorted({p for road in finds.values() for p, _ in road if p not in labels})
    print(f"{len(pictures)} pictures ({sum('/gcompris/' in p for p in pictures)} of GCompris); "
          f"load average {os.getloadavg()[0]:.1f}")
    header = ["road", "pictures with finds"] + [f"finds on {KINDS[k]} (pictures)" for k in KINDS]
    header += ["presence, no person", "presence, hands in view"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for road, title in ROADS:
        found = finds.get(road, [])
        cells = [title, str(len({p for p, _ in found}))]
        for kind in KINDS:
            on = [(p, v) for p, v in found if labels.get(p) == kind]
            cells.append(f"{len(on)} ({len({p for p, _ in on})})")
        for kind in ("N", "H"):
            cells.append(span([v for p, v in found if labels.get(p) == kind and v is not None]))
        print("| " + " | ".join(cells) + " |")
    if unjudged:
        print(f"not judged in scripts/false_finds_labels.txt: {', '.join(unjudged)}")


if __name__ == "__main__":
    main()
