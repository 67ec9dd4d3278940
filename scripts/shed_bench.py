#!/usr/bin/env python3
"""Measures how much of the face effects builds give up in the same pushes, alternated.

    scripts/shed_bench.py [--rounds N] [--seconds S] [--busy N ...] [--cold] [--out FILE]
                          BUILD_DIR...

Each round pushes the portrait of push_bench.py with its six face effects from the simulated camera
once from each build, in turn (each round starts one build further along the list, so that none is
always first), alone and then beside each count of busy processes of --busy (by default 2) that
only spin on the push's own cores, as push_bench.py measures a push. A build is named in the table
by the folder that holds its build folder (the checkout). The pushes share one home, and with it
the renderer's shader cache, but for the first; with --cold each push has a home of its own, as a
push on a machine that never ran one has, and starts by compiling its programs.

The level at which the effects draw comes from the `shed` field of the push's status lines, one a
second; where the build logs each second of its drawing budget (nexo-push --log-level verbose),
those seconds are counted too, with the pictures drawn and the mean and the most that found others
waiting. Per push it prints the share of seconds at each level, the pictures recorded of those the
camera gave, the drops that the push told and the processor time a recorded picture, and writes
all to FILE (by default the first BUILD_DIR/bench/results/shed_bench.json), which may be no file
that the pushes read. Pin with NEXO_BENCH_CPUS as for push_bench.py. When not one push was
measured, it ends with 1 and a last line on standard error that says why.
"""

import argparse
import json
import os
import pathlib
import re
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import push_bench  # noqa: E402
from push_bench import Unmeasured  # noqa: E402

LEVELS = (0, 1, 2)
# One second of the drawing budget in the library's log at verbose.
BUDGET_SECOND = re.compile(r"drawing budget: (\d+) pictures, ([\d.]+) waiting on average, "
                           r"(\d+) at most.*: level (\d)")


def status_levels(printed):
    """The shedding level of each status line among nexo-push's JSON lines."""
    levels = []
    for line in printed.splitlines():
        try:
            fields = json.loads(line)
        except ValueError:
            continue
        if isinstance(fields, dict) and fields.get("event") == "status":
            levels.append(int(fields.get("shed", 0)))
    return levels


def budget_seconds(log_dir):
    """Each second that the drawing budget logged: pictures, mean and most waiting, level."""
    seconds = []
    for log in sorted(pathlib.Path(log_dir).rglob("*")):
        if not log.is_file():
            continue
        for line in log.read_text(errors="replace").splitlines():
            found = BUDGET_SECOND.search(line)
            if found:
                seconds.append({"pictures": int(found[1]), "mean_waiting": float(found[2]),
                                "most_waiting": int(found[3]), "level": int(found[4]),
                                "line": line[found.start():]})
    return seconds


def shares(levels):
    """The percentage of `levels` at each level."""
    return [100.0 * levels.count(level) / max(len(levels), 1) for level in LEVELS]


def one_push(label, paths, server, clip, seconds, busy, folder, index, cold):
    """One face push of the build and its figures, or why it has none."""
    name = f"Shed/{label}-{f'busy{busy}' if busy else 'alone'}-{index}"
    stream = name.replace("/", "-").lower()
    log_dir = folder / f"{stream}-log"
    log_dir.mkdir()
    home = None
    if cold:
        home = folder / f"{stream}-home"
        home.mkdir()
    extra = ["--log-dir", str(log_dir), "--log-level", "verbose"]
    try:
        figures = push_bench.measure(name, push_bench.CAMERA, "face", paths, server, clip, seconds,
                                     busy, extra=extra, home=home)
    except Unmeasured as reason:
        return {"name": name, "build": label, "busy": busy, "error": str(reason)}
    printed = (server.folder / f"{stream}.out").read_text(errors="replace")
    levels = status_levels(printed)
    logged = budget_seconds(log_dir)
    figures.update(name=name, build=label, status_levels=levels, status_shares=shares(levels),
                   budget_seconds=logged)
    if logged:
        figures["budget_shares"] = shares([second["level"] for second in logged])
    return figures


def summary(run):
    if "error" in run:
        return f"{run['name']}: not measured: {run['error']}"
    levels = "/".join(f"{share:.0f}" for share in run["status_shares"])
    logged = run.get("budget_shares")
    logged = " (log " + "/".join(f"{share:.0f}" for share in logged) + ")" if logged else ""
    return (f"{run['name']}: levels 0/1/2 {levels} %{logged}, {run['recorded_percent']:.1f} % "
            f"recorded, {run.get('drops', '?')} drops, {run['cpu_ms_per_picture']:.1f} ms a "
            f"picture, cores {run['pinned_cpus']}, load {run['load_average']:.1f}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=push_bench.SECONDS)
    parser.add_argument("--busy", type=int, nargs="*", default=[push_bench.BUSY_PROCESSES])
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args(argv)
    builds = [build.resolve() for build in args.builds]
    labels = [build.parent.parent.name for build in builds]
    if len(set(labels)) < len(labels):
        labels = [chr(ord("a") + index) for index in range(len(builds))]
    tools = (builds[0].parent / "tools").resolve()
    out = args.out or builds[0] / "bench" / "results" / "shed_bench.json"
    for build in builds:
        for read in push_bench.read_files(build, tools):
            if push_bench.same_file(out, read):
                parser.error(f"--out {out} is {read}, which the pushes read: name another file")
    runs = []
    with tempfile.TemporaryDirectory(prefix="shed-bench-") as folder:
        folder = pathlib.Path(folder)
        paths = []
        for build in builds:
            found, missing = push_bench.find_paths(build, tools)
            missing += push_bench.find_person_paths(found, tools)
            if missing:
                print(f"{build}: " + ", ".join(missing))
                return 1
            paths.append(found)
        clip = folder / "portrait.y4m"
        try:
            push_bench.retime_clip(paths[0]["clip"], folder / "clip.y4m", push_bench.FPS)
            paths[0]["clip"] = folder / "clip.y4m"
            push_bench.make_person_clip(paths[0], clip, "portrait", 1)
            with push_bench.Nginx(tools, folder) as server:
                for round_index in range(args.rounds):
                    order = [(round_index + index) % len(builds) for index in range(len(builds))]
                    for busy in [0] + args.busy:
                        for which in order:
                            run = one_push(labels[which], paths[which], server, clip,
                                           args.seconds, busy, folder, round_index + 1, args.cold)
                            print(summary(run), flush=True)
                            runs.append(run)
        except Unmeasured as reason:
            print(f"not measured: {reason}")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"load_average": os.getloadavg(), "runs": runs}, indent=1) + "\n")
    if all("error" in run for run in runs):
        reasons = list(dict.fromkeys(run["error"] for run in runs)) or ["no push ran"]
        print(f"shed_bench: nothing was measured: {'; '.join(reasons)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
