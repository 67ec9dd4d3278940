#!/usr/bin/env python3
"""Tavro on three and on four threads beside a busy process, for one or more builds side by side.

Each round runs nexo-infer from every build on every network, at niceness 0 and at niceness 10
(as the effects engine runs its networks), on 3 and on 4 threads, pinned with taskset to four
cores (NEXO_BENCH_CPUS, default 11-14) while `yes` keeps the last of them busy. The builds and the
thread counts take turns in each round, so that none always meets the others' heat. Prints, for
each build, network and niceness, the medians of the rounds and four threads' time over three's.

    scripts/threads_beside_busy.py [--rounds 24] [--runs 30] BUILD_DIR [BUILD_DIR ...]

A build directory is a release tree (build/release): its bin/nexo-infer, its converted public
networks and the MobileNetV2-like network that `bench/tools/tavro_versus_ort write` gives.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

NETWORKS = ("pose_landmark_full", "hand_landmark_full", "mobilenet_v2")
NICENESS = (0, 10)
THREADS = (3, 4)


def cores():
    text = os.environ.get("NEXO_BENCH_CPUS", "11-14")
    first, _, last = text.partition("-")
    return text, int(last or first)


def network_path(build, name, scratch):
    if name == "mobilenet_v2":
        path = scratch / "mobilenet_v2.tavro"
        if not path.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([str(build / "bench" / "tools" / "tavro_versus_ort"), "write",
                            str(path.parent)], check=True, stdout=subprocess.DEVNULL)
        return path
    return build / "bellis_res" / "models" / "public" / f"{name}.tavro"


def run_ms(build, model, threads, niceness, pin):
    command = ["nice", "-n", str(niceness), "taskset", "-c", pin, str(build / "bin" / "nexo-infer"),
               str(model), "--random-inputs", "1", "--threads", str(threads), "--runs",
               str(ARGS.runs)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["run_ms"]


def main():
    builds = [pathlib.Path(b).resolve() for b in ARGS.builds]
    pin, busy = cores()
    results, loads = {}, []
    with tempfile.TemporaryDirectory() as scratch:
        models = {(b, n): network_path(b, n, pathlib.Path(scratch) / str(i))
                  for i, b in enumerate(builds) for n in NETWORKS}
        yes = subprocess.Popen(["taskset", "-c", str(busy), "yes"], stdout=subprocess.DEVNULL)
        try:
            for r in range(ARGS.rounds):
                loads.append(pathlib.Path("/proc/loadavg").read_text().split()[0])
                order = builds if r % 2 == 0 else builds[::-1]
                for name in NETWORKS:
                    for niceness in NICENESS:
                        for threads in THREADS if r % 2 == 0 else THREADS[::-1]:
                            for b in order:
                                results.setdefault((b, name, niceness, threads), []).append(
                                    run_ms(b, models[(b, name)], threads, niceness, pin))
        finally:
            yes.kill()
            yes.wait()
    print(f"cores {pin}, `yes` on {busy}; {ARGS.rounds} rounds of {ARGS.runs} runs; load "
          f"{min(loads)} to {max(loads)}")
    for name in NETWORKS:
        for niceness in NICENESS:
            for b in builds:
                three = results[(b, name, niceness, 3)]
                four = results[(b, name, niceness, 4)]
                m3, m4 = statistics.median(three), statistics.median(four)
                print(f"{name:20s} niceness {niceness:2d} {str(b):40s} 3 threads {m3:6.2f} ms, "
                      f"4 threads {m4:6.2f} ms, 4/3 {m4 / m3:4.2f}")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=24)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("builds", nargs="+")
    ARGS = parser.parse_args()
    sys.exit(main())
