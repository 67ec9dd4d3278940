#!/usr/bin/env python3
"""Accounts for every picture of a 720p push: those recorded and those the push counted as dropped.

    scripts/push_accounting.py [--seconds N] [--busy K] [--cold] [--out FILE] [BUILD_DIR]

nexo-push plays the clip at 30 pictures a second to a local nginx, from the simulated camera, from
the same as a camera that delivers NV12 (NEXO_FILE_CAMERA_NV12=1) and as an application's own
pictures (--external), each once as it is and once with the six face effects on a portrait, pinned with taskset to PUSH_CORES cores (NEXO_BENCH_CPUS chooses them).
With --busy K, K processes that only spin share those cores, so that pictures are really lost.
With --cold each push starts with an empty cache folder, and so with none of the shaders that
the software renderer compiled for an earlier push, as on a machine's first push; otherwise the
pushes of one run share it.
ffprobe counts the recording's pictures against those that its span holds at that rate, or those
of the push's length where the recording stops short of it (the pictures the camera gave), and the
push's last status line, after its end, gives its "drops"; the recording and the
drops together should account for every picture the camera gave. The figures go to FILE (by
default BUILD_DIR/bench/results/push_accounting.json) as push_bench.py writes them.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import push_bench  # noqa: E402

SECONDS = 12.0
RUNS = (
    ("Accounting720p/Camera", push_bench.CAMERA, None),
    ("Accounting720p/Nv12Camera", push_bench.NV12_CAMERA, None),
    ("Accounting720p/External", push_bench.EXTERNAL, None),
    ("Accounting720p/CameraFace", push_bench.CAMERA, "face"),
    ("Accounting720p/Nv12CameraFace", push_bench.NV12_CAMERA, "face"),
    ("Accounting720p/ExternalFace", push_bench.EXTERNAL, "face"),
)
SPIN = "while True: pass"


def last_drops(out):
    """The drops of the push's last status line, or None without one."""
    drops = None
    for line in out.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "status" and "drops" in event:
            drops = event["drops"]
    return drops


def measure(name, source, effects, paths, server, clip, seconds, busy, cold=False):
    command = [str(paths["nexo-push"]), "--json", "--video", str(clip), "--duration",
               f"{seconds:g}", "--fps", str(push_bench.FPS), "--bitrate",
               str(push_bench.BITRATE_KBPS)]
    if source == push_bench.EXTERNAL:
        command.append("--external")
    if effects:
        command += ["--effects", push_bench.EFFECTS[effects]]
    command.append(server.url(name.replace("/", "-").lower()))
    command, cpus = push_bench.pinned(command)
    spinners = [subprocess.Popen(["taskset", "-c", cpus, sys.executable, "-c", SPIN])
                for _ in range(busy if cpus else 0)]
    try:
        load = os.getloadavg()[0]
        environment = push_bench.push_environment(server.folder, source)
        if cold:
            cache = pathlib.Path(tempfile.mkdtemp(prefix="cache-", dir=server.folder))
            environment["XDG_CACHE_HOME"] = str(cache)
        result = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True,
                                timeout=seconds + push_bench.PUSH_GRACE_S)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    if result.returncode != 0:
        raise push_bench.Unmeasured(f"nexo-push exit {result.returncode}: {result.stderr[-200:]}")
    if not server.wait_until_idle():
        raise push_bench.Unmeasured("nginx still holds the push open")
    recording = server.folder / (name.replace("/", "-").lower() + ".flv")
    decoded, stamps, _ = push_bench.probe(paths["ffprobe"], recording)
    figures = push_bench.count_frames(decoded, stamps, push_bench.FPS, seconds)
    drops = last_drops(result.stdout)
    if drops is None:
        raise push_bench.Unmeasured("the push printed no status line")
    figures["drops"] = drops
    figures["accounted_percent"] = 100 * (figures["recorded"] + drops) / figures["sent"]
    figures.update(pinned_cpus=cpus or "none", busy=busy, load_average=load)
    return figures


def measure_all(build, tools, seconds, busy, cold=False):
    paths, missing = push_bench.find_paths(build, tools)
    missing += push_bench.find_person_paths(paths, tools)
    if missing:
        return [push_bench.entry(name, reason=", ".join(missing)) for name, _, _ in RUNS]
    results = []
    with tempfile.TemporaryDirectory(prefix="push-accounting-") as folder:
        folder = pathlib.Path(folder)
        clips = {None: folder / "clip.y4m", "face": folder / "portrait.y4m"}
        try:
            push_bench.retime_clip(paths["clip"], clips[None], push_bench.FPS)
            push_bench.make_person_clip(paths, clips["face"], "portrait", 1)
            with push_bench.Nginx(tools, folder) as server:
                for name, source, effects in RUNS:
                    print(f"== {name}: {seconds:g} s, {busy} busy", flush=True)
                    try:
                        figures = measure(name, source, effects, paths, server,
                                          clips[effects], seconds, busy, cold)
                        results.append(push_bench.entry(name, figures))
                    except (push_bench.Unmeasured, subprocess.TimeoutExpired) as reason:
                        results.append(push_bench.entry(name, reason=str(reason)))
        except (push_bench.Unmeasured, OSError) as reason:
            done = {run["name"] for run in results}
            results += [push_bench.entry(name, reason=str(reason))
                        for name, _, _ in RUNS if name not in done]
    return results


def main(argv):
    busy = 0
    if "--busy" in argv:
        at = argv.index("--busy")
        busy = int(argv[at + 1])
        del argv[at:at + 2]
    cold = "--cold" in argv
    if cold:
        argv.remove("--cold")
    return push_bench.command_line(
        argv, __doc__.splitlines()[0], "push_accounting.json",
        lambda build, tools, seconds: measure_all(build, tools, seconds, busy, cold),
        lambda run: f"{run['recorded']} recorded + {run['drops']} drops of {run['sent']}: "
                    f"{run['accounted_percent']:.1f} %, on cores {run['pinned_cpus']} with "
                    f"{run['busy']} busy at load {run['load_average']:.1f}",
        seconds=SECONDS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
