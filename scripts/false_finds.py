#!/usr/bin/env python3
"""Counts what the hand and body roads take for hands and people over GCompris's pictures and the
photographs of the tests, or with --faces what the face road takes for faces, and prints the table
of false finds.

    scripts/false_finds.py [BUILD_DIR] [--pictures DIR] [--jobs N] [--faces | --body-scales]

BUILD_DIR (build/release) holds bench/tools/nexo-false-finds, which runs the roads on each picture
as a still clip (bench/false_finds/false_finds.cc says how). The pictures are DIR/gcompris/*/*.png
and DIR/photos/*.png, DIR being build/tools/media, where `scripts/setup.sh --gcompris` puts them.
scripts/false_finds_labels.txt says, judged by eye, what each picture found on shows; a find is
counted by what its picture shows, so finds on a picture of people may still miss its hands. Runs
for some minutes on three processes.

With --faces the face road looks at pictures that no test uses, GCompris's and DIR/debian/*/**.png
(from Debian's packages, put there by the same setup) less any that is one of the tests'
photographs, at several least presences that a face just detected must show on every reading of
the mesh network while its region settles; then at the same presences at the tests' photographs,
where the calf, the macaque and the meerkats check the default. The pictures held apart fall in two
halves by their digests: the default is the presence chosen on the first (the fewest false faces
and faces lost), counted on the second and on the tests' photographs, which no choice saw. Each
picture is a still clip long enough for every square of the full-range detector's close search and
every turned look to have its look. Some minutes on three processes.

With --body-scales the hand road with the body networks reads the hands of the bodies it finds at
several region scales, on the photographs of people with hands in view that no test uses (labelled
H below), where the default is chosen (the most hands read, then the surest), and on the tests'
own, which no choice saw.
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
ROADS = [
    ("hands-letterbox", "Hands, the palm detector's letterbox look alone"),
    ("hands", "Hands, the whole road: bodies' hands, letterbox, squares near people"),
    ("bodies", "People, the body networks over a round of their squares"),
]
KINDS = {"N": "no person", "A": "paintings, drawings, statues", "P": "people, hands unseen",
         "H": "people, hands in view"}
# The least presences the face road is counted at: the public networks' own, the default, and
# values about them.
PRESENCES = "0.5,0.6,0.7,0.75,0.8,0.9,0.95"
PUBLISHED_PRESENCE = 0.5
# The region scales that hands are read from bodies at: the palm detector's published crop (2.6
# times the palm's box) and values about the default.
BODY_SCALES = "2.6,3,3.5,4,4.5,5,5.5"
PALM_CROP_SCALE = 2.6
# The tests' pictures of animals that the detector takes for faces.
ANIMALS = ("photos/calf.png", "photos/macaque.png", "photos/meerkats.png")


def read_labels(path):
    labels = {}
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, label = line.split()
            labels[name] = label
    return labels


def run_finder(program, pictures, jobs, options=()):
    chunks = [pictures[i::jobs] for i in range(jobs)]
    processes = [subprocess.Popen([str(program), *options] + chunk, stdout=subprocess.PIPE,
                                  text=True)
                 for chunk in chunks if chunk]
    # Each process's output is read as it comes, so that none waits on a full pipe while another
    # is read to its end.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(processes) or 1) as pool:
        outs = list(pool.map(lambda process: process.communicate()[0], processes))
    rows = []
    for process, out in zip(processes, outs):
        if process.returncode != 0:
            sys.exit(f"false_finds: {program} failed")
        rows += [line.split("\t") for line in out.splitlines()]
    return rows


def span(values):
    return f"{min(values):.2f} to {max(values):.2f}" if values else "-"


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def count_faces(program, media, labels, jobs):
    """The face road's finds at each least presence, on the pictures held apart and the tests'."""
    tests = sorted(str(p) for p in media.glob("photos/*.png"))
    used = {digest(p) for p in tests}
    walked = sorted(str(p) for p in media.glob("gcompris/*/*.png"))
    walked += sorted(str(p) for p in media.glob("debian/*/**/*.png"))
    # A picture found again under another name (GCompris keeps some in two activities) counts once.
    held, seen = [], set(used)
    for picture in walked:
        if (key := digest(picture)) not in seen:
            held.append(picture)
            seen.add(key)
    rows = run_finder(program, held + tests, jobs, ("--faces", PRESENCES))
    default = float(next(row[1] for row in rows if row[0] == "default"))
    finds = collections.defaultdict(list)  # presence: [picture]
    for row in rows:
        if len(row) > 2 and row[1] == "faces":
            finds[float(row[2])].append(os.path.relpath(row[0], media))
    used_names = {os.path.relpath(p, media) for p in tests}
    # The pictures held apart fall in two halves by their digests: the least presence is chosen on
    # the first and counted on the second, which no choice saw, and on the tests' photographs.
    halves = {os.path.relpath(p, media): int(digest(p)[0], 16) < 8 for p in held}
    print(f"{len(held)} pictures held apart ({sum('/gcompris/' in p for p in held)} of GCompris, "
          f"{len(walked) - len(held)} more left out as the tests' own or seen before), "
          f"{sum(halves.values())} of them in the half that chooses; "
          f"load average {os.getloadavg()[0]:.1f}")
    kinds = [("N", "no person"), ("A", "paintings, drawings, statues"),
             ("PH", "photographs of people")]

    def on(presence, kind, first):
        return [p for p in finds.get(presence, []) if p in halves and halves[p] == first
                and labels.get(p, "?") in kind]

    # Chosen: the fewest false faces (on pictures without a person, and on paintings, drawings
    # and statues) and faces lost (those that the presence that takes the most takes beside it) on
    # the first half, the lower presence on a tie.
    most = max(len(on(p, "PH", True)) for p in finds) if finds else 0
    cost = {p: len(on(p, "N", True)) + len(on(p, "A", True)) + most - len(on(p, "PH", True))
            for p in finds}
    chosen = min(sorted(finds), key=lambda p: cost[p]) if finds else None
    for first, title in ((True, "the half that chooses"), (False, "the half that counts")):
        print(f"\n{title}:")
        header = ["least presence"] + [f"faces on {t} (pictures)" for _, t in kinds]
        if not first:
            header += ["calf, macaque, meerkats", "the tests' photographs of people (pictures)"]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for presence in sorted(finds):
            note = " (the public networks')" if presence == PUBLISHED_PRESENCE else ""
            note += " (the default)" if presence == default else ""
            note += " (chosen)" if first and presence == chosen else ""
            cells = [f"{presence:.2f}{note}"]
            for kind, _ in kinds:
                found = on(presence, kind, first)
                cells.append(f"{len(found)} ({len(set(found))})")
            if not first:
                cells.append(str(sum(p in ANIMALS for p in finds[presence])))
                people = [p for p in finds[presence]
                          if p in used_names and labels.get(p, "?") in "PH"]
                cells.append(f"{len(people)} ({len(set(people))})")
            print("| " + " | ".join(cells) + " |")
    if chosen is not None and chosen != default:
        print(f"\nthe half that chooses takes {chosen:.2f}, not the default {default:.2f}")
    unjudged = sorted({p for found in finds.values() for p in found
                       if p not in labels and p not in ANIMALS})
    if unjudged:
        print(f"not judged in scripts/false_finds_labels.txt: {', '.join(unjudged)}")


def count_body_hands(program, media, labels, jobs):
    """The hands read from bodies at each region scale: chosen on photographs of people that no
    test uses, counted on the tests' own."""
    tests = sorted(str(p) for p in media.glob("photos/*.png"))
    used = {digest(p) for p in tests}
    walked = sorted(str(p) for p in media.glob("gcompris/*/*.png"))
    walked += sorted(str(p) for p in media.glob("debian/*/**/*.png"))
    held, seen = [], set(used)
    for picture in walked:
        if labels.get(os.path.relpath(picture, media)) == "H" and (key := digest(picture)) not in seen:
            held.append(picture)
            seen.add(key)
    tests = [p for p in tests if labels.get(os.path.relpath(p, media)) == "H"]
    rows = run_finder(program, held + tests, jobs, ("--body-scales", BODY_SCALES))
    hands = collections.defaultdict(list)  # (scale, held): [presence]
    held_names = set(held)
    for row in rows:
        if len(row) > 5 and row[1] == "body-hands":
            hands[(float(row[2]), row[0] in held_names)].append(float(row[5]))
    scales = sorted({scale for scale, _ in hands} | {float(v) for v in BODY_SCALES.split(",")})

    def mean(values):
        return sum(values) / len(values) if values else 0.0

    # Chosen: the most hands read on the pictures held apart, then the surest.
    chosen = max(scales, key=lambda s: (len(hands[(s, True)]), mean(hands[(s, True)])))
    print(f"{len(held)} photographs of people with hands in view that no test uses, "
          f"{len(tests)} of the tests'; load average {os.getloadavg()[0]:.1f}")
    print("| region scale | hands read, held apart (mean presence) | "
          "hands read, the tests' photographs (mean presence) |")
    print("|---|---|---|")
    for scale in scales:
        note = " (chosen)" if scale == chosen else ""
        note += " (the palm's published crop)" if scale == PALM_CROP_SCALE else ""
        print(f"| {scale:.2f}{note} | {len(hands[(scale, True)])} ({mean(hands[(scale, True)]):.2f})"
              f" | {len(hands[(scale, False)])} ({mean(hands[(scale, False)]):.2f}) |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build/release"))
    parser.add_argument("--pictures", default=str(ROOT / "build/tools/media"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--faces", action="store_true", help="count the face road's finds")
    parser.add_argument("--body-scales", action="store_true",
                        help="count the hands read from bodies at several region scales")
    args = parser.parse_args()
    media = pathlib.Path(args.pictures)
    if not (media / "gcompris").is_dir():
        sys.exit(f"false_finds: no pictures under {media}/gcompris (scripts/setup.sh --gcompris provides them)")
    program = pathlib.Path(args.build) / "bench/tools/nexo-false-finds"
    if not program.exists():
        sys.exit(f"false_finds: {program} is missing (cmake --build ... --target nexo-false-finds)")
    labels = read_labels(ROOT / "scripts/false_finds_labels.txt")
    if args.faces:
        count_faces(program, media, labels, max(1, args.jobs))
        return
    if args.body_scales:
        count_body_hands(program, media, labels, max(1, args.jobs))
        return
    pictures = sorted(str(p) for p in media.glob("gcompris/*/*.png"))
    pictures += sorted(str(p) for p in media.glob("photos/*.png"))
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
