#!/usr/bin/env python3
"""Runs every benchmark program of a build, then prints the performance table of the effects engine.

    scripts/bench.py [BUILD_DIR]            runs build/release/bench/bin/*, push_bench.py and
                                            loss_bench.py, times Tavro beside ONNX Runtime, and
                                            prints the tables; NEXO_BENCH_CPUS pins them all
    scripts/bench.py --table [BUILD_DIR]    prints the tables from the results of the last run
    scripts/bench.py --versus-ort [BUILD_DIR] [--only=NET,...] [--cpu=LEVEL]
                                            only times Tavro beside ONNX Runtime (on the nets
                                            named, by their names in scripts/versus_ort.py), at
                                            Tavro's kernel level LEVEL at most (portable, sse2,
                                            avx2, avx2-fma or avx512; NEXO_TAVRO_CPU)

Tavro beside ONNX Runtime: scripts/versus_ort.py says how (synthetic nets and every public network
the build fetched, each engine timed on 1 and 4 threads and its outputs checked against the
other's within the net's own tolerance).

Each program prints its own output as it runs and writes its figures as JSON into
BUILD_DIR/bench/results. Every row of the table stands beside its target or a yardstick measured in
the same run. A program that fails or a benchmark that is missing leaves its rows marked as not
measured; the other rows are still printed. The machine's load average is printed beside the table,
since every figure depends on it. The script exits with 1 when a program or a push failed, or when
a net's outputs stand further from ONNX Runtime's than its tolerance; a comparison left out for
want of node, npm or taskset is only reported.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys

from versus_ort import NETS, load_average, print_versus_ort, run_versus_ort, usable_cpus

# Tavro's kernel levels, for --cpu.
CPU_LEVELS = ("portable", "sse2", "avx2", "avx2-fma", "avx512")
# How long the effects of one frame may take beside the floor of one upload, one pass and one read.
FLOOR_FACTOR = 3.0
# The longest an aai network may take on one core, in milliseconds.
AAI_BUDGET_MS = 10.0
# The Tavro packed multiply against the optimised BLAS, both on one thread.
BLAS_SHARE = 0.4
# The MobileNet-shaped net on 4 threads against 1.
SCALING = 3.0
# The live pushes with effects: their rate, the share of pictures they may drop, and the machine's
# load below which the figure counts.
PUSH_FPS = 30.0
PUSH_DROPPED_PERCENT = 1.0
PUSH_LOAD = 10.0
# The processor time that a recorded picture of each 720p push may cost, in milliseconds, by the
# push's kind; the share of its pictures that a push with effects records alone on its four cores,
# and beside two busy processes; and the share of the camera's pictures that the recording and the
# drops that the push tells of account for, in every push, in percent.
PUSH_CPU_MS = {"Plain": 20.0, "Face": 40.0, "Body": 70.0}
PUSH_RECORDED_PERCENT = (97.0, 80.0)
PUSH_ACCOUNTED_PERCENT = 97.0
# The Tavro packed multiply of a large layer on 8 threads against 1.
LAYER_SCALING = (4.0, 6.0)
# The fixed cost of one Tavro parallel loop, in microseconds.
PARALLEL_FOR_BUDGET_US = 20.0
# Tavro raster block copies against memcpy of the same bytes.
RASTER_FACTOR = 2.0
# The segmentation runtime's own cost per 720p frame, beside the network's, in milliseconds.
RUNTIME_BUDGET_MS = 8.0
# A created, idle engine, in percent of one core.
IDLE_PERCENT = 1.0
# The background blur against a background picture, both behind the person network's mask.
BLUR_FACTOR = 1.3
# The most face shaping alone may add to a frame with one face in view, in milliseconds.
SHAPE_BUDGET_MS = 6.0
# The share of the pictures sent through loss that the real-time server must write, in percent.
LOSS_WRITTEN_PERCENT = 99.0
# What one face retouching or makeup effect may add to the floor, with one face in view, and what
# smoothing, whitening, lipstick, blush, big eyes and thin face may take together, in milliseconds.
FACE_EFFECT_BUDGET_MS = 6.0
SIX_TOGETHER_MS = 25.0
# The face effects of effects_bench, each alone on the portrait, by their benchmark names; the last
# two are not face retouching and stand as figures beside the rest.
FACE_EFFECTS = (
    ("lipstick", "FaceLipstick", True),
    ("blush", "FaceBlush", True),
    ("teeth whitened", "FaceTeeth", True),
    ("eye bags", "FaceEyeBags", True),
    ("nasolabial folds", "FaceFolds", True),
    ("eyes brightened", "FaceEyes", True),
    ("face brightened", "FaceBrighten", True),
    ("makeup of the lips", "FaceMakeupLips", True),
    ("mosaic", "FaceMosaic", True),
    ("smoothing", "FaceSmooth", False),
    ("whitening", "FaceWhite", False),
)

# The face effects of effects_bench that also run with NV12 or I420 in and out.
YUV_FACE_EFFECTS = (
    ("NV12", "lipstick", "FaceLipstick"),
    ("I420", "lipstick", "FaceLipstick"),
    ("NV12", "mosaic", "FaceMosaic"),
    ("NV12", "makeup of the lips", "FaceMakeupLips"),
)

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

def load_results(results_dir):
    """Every benchmark run of every program, by its name without the run options."""
    runs = {}
    for path in sorted(results_dir.glob("*.json")):
        try:
            document = json.loads(path.read_text())
        except (OSError, ValueError):
            continue
        for entry in document.get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration":
                continue
            entry["program"] = path.stem
            runs[entry.get("run_name", entry["name"])] = entry
            runs[entry["name"]] = entry
    return runs


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def find(self, *names):
        """The first of these runs that was measured, or None."""
        for name in names:
            entry = self.runs.get(name)
            if entry is not None and not entry.get("error_occurred"):
                return entry
        return None

    def ms(self, *names):
        entry = self.find(*names)
        if entry is None:
            return None
        return entry["real_time"] * TO_MS.get(entry.get("time_unit", "ns"), 1e-6)

    def counter(self, name, key):
        entry = self.find(name)
        return None if entry is None else entry.get(key)

    def push_run(self, name):
        """A push that push_bench.py measured, or None and why not."""
        entry = self.runs.get(name)
        if entry is None:
            return None, "no push benchmark in this build"
        if entry.get("error_occurred"):
            return None, entry.get("error_message", "the push failed")
        return entry, None

    def add(self, work, measured, target, verdict):
        self.rows.append((work, measured, target, verdict))

    def missing(self, work, target, what):
        self.add(work, "not measured: " + what, target, "-")


def verdict(holds):
    return "meets" if holds else "MISSES"


def effects_rows(table):
    floor = table.ms("UploadDrawReadBack/real_time", "UploadDrawReadBack")
    target = f"<= {FLOOR_FACTOR:g} x floor"
    for layout, names in (
        ("BGRA", ("Effect720p/SmoothWhiteLookup/real_time", "Effect720p/SmoothWhiteLookup")),
        ("NV12", ("Effect720pNv12/SmoothWhiteLookup/real_time", "Effect720pNv12/SmoothWhiteLookup")),
    ):
        work = f"720p smooth + white + lookup, {layout}"
        effects = table.ms(*names)
        if floor is None:
            table.missing(work, target, "no floor benchmark (UploadDrawReadBack)")
        elif effects is None:
            table.missing(work, f"{target} ({floor:.2f} ms)", f"no {layout} benchmark")
        else:
            table.add(work, f"{effects:.2f} ms = {effects / floor:.2f} x floor",
                      f"{target}, floor {floor:.2f} ms", verdict(effects <= FLOOR_FACTOR * floor))


def face_effect_rows(table):
    """The face effects on a portrait in a 720p frame, through the public face networks: each
    against the floor, beside the networks with nothing drawn, and the six together."""
    floor = table.ms("UploadDrawReadBack/real_time", "UploadDrawReadBack")
    networks = table.ms("Effect720p/FaceNetworks/real_time", "Effect720p/FaceNetworks")
    beside = "" if networks is None else f"; the face networks with nothing drawn {networks:.2f} ms"
    for label, name, budgeted in FACE_EFFECTS:
        work = f"720p portrait, {label} alone"
        target = f"<= floor + {FACE_EFFECT_BUDGET_MS:g} ms" if budgeted else "figure"
        ms = table.ms(f"Effect720p/{name}/real_time", f"Effect720p/{name}")
        if floor is None:
            table.missing(work, target, "no floor benchmark (UploadDrawReadBack)")
        elif ms is None:
            table.missing(work, target, f"no {name} (were the face networks fetched?)")
        else:
            table.add(work, f"{ms:.2f} ms = floor + {ms - floor:.2f} ms",
                      f"{target}, floor {floor:.2f} ms{beside}",
                      verdict(ms - floor <= FACE_EFFECT_BUDGET_MS) if budgeted else "-")
    # The same with YUV in and out, beside the BGRA floor: the conversions keep to the faces' boxes.
    for layout, label, name in YUV_FACE_EFFECTS:
        work = f"720p portrait, {label} alone, {layout}"
        ms = table.ms(f"Effect720p{layout.title()}/{name}/real_time",
                      f"Effect720p{layout.title()}/{name}")
        if ms is None:
            table.missing(work, "figure", f"no {layout} {name} (were the face networks fetched?)")
        else:
            table.add(work, f"{ms:.2f} ms", "figure" + beside, "-")
    work = "720p portrait, smoothing, whitening, lipstick, blush, big eyes and thin face"
    target = f"<= {SIX_TOGETHER_MS:g} ms"
    six = table.ms("Effect720p/FaceSixTogether/real_time", "Effect720p/FaceSixTogether")
    four = table.ms("Effect720p/FaceFourTogether/real_time", "Effect720p/FaceFourTogether")
    without = "" if four is None else f" (without the two shapes {four:.2f} ms)"
    if six is None:
        table.missing(work, target, "no FaceSixTogether (were the face networks fetched?)")
    else:
        table.add(work, f"{six:.2f} ms{without}", target + beside, verdict(six <= SIX_TOGETHER_MS))


def shape_rows(table):
    """Face and body shaping of effects_bench on photographs in a 720p frame: each beside the same
    frame with nothing switched on (the floor) and with only the detection it waits on, so that
    the shaping's drawing stands apart from the networks that run on the same thread."""
    def ms(name):
        return table.ms(f"Shape720p/{name}/real_time", f"Shape720p/{name}")

    target = f"<= {SHAPE_BUDGET_MS:g} ms above no effect"
    for frame, name, what in (("Portrait", "BigEyes", "big eyes"),
                              ("Portrait", "ThinFace", "thin face"),
                              ("PortraitNv12", "BigEyes", "big eyes, NV12"),
                              ("PortraitNv12", "ThinFace", "thin face, NV12"),
                              ("PortraitI420", "BigEyes", "big eyes, I420")):
        work = f"720p {what} alone, one face"
        portrait_floor, faces = ms(f"{frame}/NoEffect"), ms(f"{frame}/FacesFound")
        shaped = ms(f"{frame}/{name}")
        if shaped is None or portrait_floor is None or faces is None:
            table.missing(work, target, f"no Shape720p/{frame}/{name} (were the networks fetched?)")
            continue
        table.add(work, f"{shaped:.2f} ms = {shaped - portrait_floor:.2f} ms above no effect "
                  f"({portrait_floor:.2f}), of which the face step {faces - portrait_floor:.2f}",
                  target, verdict(shaped - portrait_floor <= SHAPE_BUDGET_MS))
    work = "720p body shaping, four parts, one body"
    person_floor, bodies = ms("Person/NoEffect"), ms("Person/BodiesFound")
    shaped = ms("Person/FourBodyParts")
    if shaped is None or person_floor is None or bodies is None:
        table.missing(work, "ms", "no Shape720p/Person/FourBodyParts (were the networks fetched?)")
    else:
        table.add(work, f"{shaped:.2f} ms = {shaped - person_floor:.2f} ms above no effect "
                  f"({person_floor:.2f}), of which the body step {bodies - person_floor:.2f}",
                  "drawing beside the body step", "-")


def background_row(table):
    work = "720p background blur, person network"
    target = f"<= {BLUR_FACTOR:g} x a background picture"
    blur = table.ms("Effect720p/BackgroundBlur/real_time", "Effect720p/BackgroundBlur")
    picture = table.ms("Effect720p/BackgroundPicture/real_time", "Effect720p/BackgroundPicture")
    if blur is None or picture is None:
        table.missing(work, target, "no BackgroundBlur or BackgroundPicture (was the network "
                      "fetched?)")
        return
    table.add(work, f"{blur:.2f} ms = {blur / picture:.2f} x picture",
              f"{target} ({picture:.2f} ms)", verdict(blur <= BLUR_FACTOR * picture))


def push_rows(table):
    """The pushes of push_bench.py: each mode once without the effects, as the yardstick of the
    processor time, and once with them; a person's clip with body shaping and gestures and a
    portrait's with the six face effects, each held to 30 frames/s with at most 1 % dropped."""
    target = "no dropped frame at 30 fps"
    live_target = (f"{PUSH_FPS:.1f} frames/s, <= {PUSH_DROPPED_PERCENT:g} % dropped, "
                   f"4 pinned cores, load < {PUSH_LOAD:g}")
    for mode, prefix in (("camera mode", "Push720p/"), ("external mode", "Push720p/External")):
        plain_work = f"720p push without effects, {mode}"
        work = f"720p push with effects, {mode}"
        plain, plain_reason = table.push_run(prefix + "Plain")
        effects, reason = table.push_run(prefix + "Effects")
        if plain is None:
            table.missing(plain_work, target, plain_reason)
        else:
            table.add(plain_work, push_figures(plain), f"{target}; the yardstick below",
                      verdict(plain["dropped"] == 0))
        if effects is None:
            table.missing(work, target, reason)
        else:
            measured = push_figures(effects)
            if plain is not None and plain["cores"] > 0:
                measured += f" = {effects['cores'] / plain['cores']:.1f} x without"
            beside = f"{plain['cores']:.2f} cores without" if plain else "no push without"
            table.add(work, measured, f"{target}; CPU beside {beside}",
                      verdict(effects["dropped"] == 0))
        for kind, what in (("Body", "a person with body shaping of four parts and gestures"),
                           ("Face", "a portrait with the six face effects")):
            live_work = f"720p push of {what}, {mode}"
            run, run_reason = table.push_run(prefix + kind)
            if run is None:
                table.missing(live_work, live_target, run_reason)
                continue
            measured = push_figures(run)
            if plain is not None and plain.get("cpu_ms_per_picture"):
                measured += (f"; {run['cpu_ms_per_picture']:.1f} ms of processor a picture, "
                             f"{plain['cpu_ms_per_picture']:.1f} without effects")
            held = (round(run["fps"], 1) >= PUSH_FPS and
                    run.get("dropped_percent", 100) <= PUSH_DROPPED_PERCENT)
            quiet = run.get("load_average", PUSH_LOAD) < PUSH_LOAD
            table.add(live_work, measured, live_target,
                      verdict(held) if quiet or not held else "not judged: load too high")


def push_target_rows(table):
    """Each push of push_bench.py against the targets of a push that spends its processor on the
    picture: its processor time a recorded picture, the share it records alone on its cores and
    beside two busy processes, with a picture of its last second to see the effects follow, and
    what its recording and its drops account for; from the camera, from the camera as one that
    delivers NV12, and from the application."""
    kinds = (("Plain", "without effects"), ("Face", "of a portrait with the six face effects"),
             ("Body", "of a person with body shaping of four parts and gestures"))
    alone, busy = PUSH_RECORDED_PERCENT
    accounted_target = f"recorded + drops >= {PUSH_ACCOUNTED_PERCENT:g} % of the camera's"

    def accounted_row(work, run):
        if "accounted_percent" in run:
            table.add(work, f"{run['recorded']} recorded + {run['drops']} drops of "
                            f"{run['sent']} = {run['accounted_percent']:.1f} %",
                      accounted_target, verdict(run["accounted_percent"] >= PUSH_ACCOUNTED_PERCENT))
        else:
            table.missing(work, accounted_target, "the push told no drops")

    for mode, prefix in (("camera mode", "Push720p/"), ("NV12 camera mode", "Push720p/Nv12"),
                         ("external mode", "Push720p/External")):
        for kind, what in kinds:
            work = f"720p push {what}, {mode}"
            cpu_target = f"<= {PUSH_CPU_MS[kind]:g} ms of processor a recorded picture"
            recorded_target = f">= {alone:g} % recorded alone on 4 pinned cores"
            run, reason = table.push_run(prefix + kind)
            if run is None:
                table.missing(work, cpu_target, reason)
            else:
                cpu = run["cpu_ms_per_picture"]
                table.add(work, f"{cpu:.1f} ms a picture, load {run.get('load_average', 0):.1f}",
                          cpu_target, verdict(cpu <= PUSH_CPU_MS[kind]))
                if kind != "Plain":
                    recorded = run.get("recorded_percent", 0)
                    quiet = run.get("load_average", PUSH_LOAD) < PUSH_LOAD
                    table.add(work, f"{recorded:.1f} % recorded", recorded_target,
                              verdict(recorded >= alone) if quiet or recorded < alone
                              else "not judged: load too high")
                accounted_row(work, run)
            if kind == "Plain":
                continue
            # The same push beside two busy processes on its own cores.
            busy_work = f"{work}, beside two busy processes"
            busy_target = f">= {busy:g} % recorded beside two busy processes on the same 4 cores"
            run, reason = table.push_run(prefix + "Busy" + kind)
            if run is None:
                table.missing(busy_work, busy_target, reason)
                continue
            recorded = run.get("recorded_percent", 0)
            table.add(busy_work, f"{recorded:.1f} % recorded, {run['cpu_ms_per_picture']:.1f} ms "
                                 f"a picture, load {run.get('load_average', 0):.1f}",
                      busy_target, verdict(recorded >= busy))
            follow_target = ("the effects on the face and the body in a picture of the "
                             "recording's last second")
            if "last_second" in run:
                table.add(busy_work, f"not judged here: {pathlib.Path(run['last_second']).name}, "
                                     "beside the results, is to be looked at", follow_target, "-")
            else:
                table.missing(busy_work, follow_target,
                              run.get("last_second_unkept", "no picture of its last second"))
            accounted_row(busy_work, run)


def push_figures(run):
    figures = (f"{run['fps']:.1f} frames/s, dropped {run['dropped']:g} of {run['sent']:g}, "
               f"{run['cores']:.2f} cores")
    if "load_average" in run:
        figures += f", load {run['load_average']:.1f}"
    if run.get("ffprobe_warnings"):
        figures += f", {run['ffprobe_warnings']:g} ffprobe warnings"
    return figures


def loss_rows(table):
    """The vrtc pushes through loss of loss_bench.py."""
    target = f">= {LOSS_WRITTEN_PERCENT:g} % of the pictures written, each decoding without a message"
    for loss in (10, 20):
        work = f"vrtc push, 640x360 at 800 kbit/s, {loss} % of its RTP lost on the way in"
        run, reason = table.push_run(f"VrtcLoss/{loss}")
        if run is None:
            table.missing(work, target, reason.replace("push benchmark", "loss benchmark"))
            continue
        measured = (f"{run['written']:g} of {run['sent']:g} pictures written, "
                    f"{run['ffprobe_warnings']:g} ffprobe messages; {run['lost_media']:g} media "
                    f"packets lost, back after {run['median_recovery_ms']:.0f} ms (median), "
                    f"{run['longest_recovery_ms']:.0f} ms at most; {run['padding_lost']:g} of "
                    f"{run['padding']:g} padding packets lost")
        holds = (run["written"] * 100 >= run["sent"] * LOSS_WRITTEN_PERCENT and
                 run["ffprobe_warnings"] == 0)
        table.add(work, measured, target, verdict(holds))


def aai_rows(table):
    blas = table.ms("BM_OpenBlasSgemmOneThread/512")
    yardstick = (f"OpenBLAS 512^3 {2 * 512**3 / blas * 1e-6:.1f} GFLOP/s" if blas else
                 "no OpenBLAS figure")
    for work, name, macs_key in (
        ("aai face detector 320 x 240", "FaceDetector320x240/threads:{}/real_time", "Mmacs"),
        ("aai face landmarks", "FaceLandmarks/extended:0/threads:{}/real_time", "Mmacs"),
        ("aai face landmarks, extended", "FaceLandmarks/extended:1/threads:{}/real_time", "Mmacs"),
        ("aai hand keypoints, variant 0", "KeypointNetwork/variant:0/threads:{}/real_time", "MMAC"),
        ("aai hand keypoints, variant 1", "KeypointNetwork/variant:1/threads:{}/real_time", "MMAC"),
        ("aai hand keypoints, variant 2", "KeypointNetwork/variant:2/threads:{}/real_time", "MMAC"),
    ):
        target = f"< {AAI_BUDGET_MS:g} ms on one core"
        one, four = table.ms(name.format(1)), table.ms(name.format(4))
        if one is None:
            table.missing(work, target, f"no {name.format(1)}")
            continue
        macs = table.counter(name.format(1), macs_key) or 0
        rate = table.counter(name.format(1), "GFLOP/s") or 0
        on_four = "-" if four is None else f"{four:.2f}"
        table.add(work, f"{one:.2f} / {on_four} ms on 1 / 4 threads, {macs:.1f} M MACs, "
                  f"{rate:.1f} GFLOP/s on 1", f"{target}; {yardstick}", verdict(one < AAI_BUDGET_MS))


def tavro_rows(table):
    work = "Tavro packed multiply 512^3, 1 thread"
    packed = table.ms("PackedMatMulOneThread")
    blas = table.ms("OpenBlasSgemmOneThread")
    target = f">= {BLAS_SHARE:g} x OpenBLAS"
    if packed is None or blas is None:
        table.missing(work, target, "no PackedMatMulOneThread or OpenBlasSgemmOneThread")
    else:
        table.add(work, f"{packed:.2f} ms = {blas / packed:.2f} x OpenBLAS",
                  f"{target} ({blas:.2f} ms)", verdict(blas / packed >= BLAS_SHARE))

    work = "MobileNet-shaped net 224 x 224"
    one = table.ms("BM_MobileNet/threads:1/min_time:2.000/real_time")
    four = table.ms("BM_MobileNet/threads:4/min_time:2.000/real_time")
    target = f"ms on 1 and 4 threads; scaling >= {SCALING:g}"
    if one is None or four is None:
        table.missing(work, target, "no BM_MobileNet on 1 and 4 threads")
    else:
        table.add(work, f"{one:.1f} ms / {four:.1f} ms, scaling {one / four:.2f}", target,
                  verdict(one / four >= SCALING))

    low, high = LAYER_SCALING
    target = f"{low:g} to {high:g} x its 1-thread speed"
    for work, name in (
        ("Tavro packed multiply 3136 x 256 x 256, 8 threads", "PackedMatMulLargeLayer/{}/real_time"),
        ("Tavro 3x3 convolution 56 x 56 x 128, 8 threads", "BM_LargeConvolution/threads:{}/real_time"),
    ):
        one = table.ms(name.format(1))
        eight = table.ms(name.format(8))
        if one is None or eight is None:
            table.missing(work, target, f"no {name.split('/')[0]} on 1 and 8 threads")
        else:
            table.add(work, f"{one:.2f} ms / {eight:.2f} ms, speed-up {one / eight:.2f}", target,
                      verdict(one / eight >= low))

    work = "Tavro parallelFor, 8 empty calls"
    loop = table.ms("ParallelForEightEmpty/real_time")
    target = f"< {PARALLEL_FOR_BUDGET_US:g} us"
    if loop is None:
        table.missing(work, target, "no ParallelForEightEmpty")
    else:
        table.add(work, f"{loop * 1e3:.2f} us", target,
                  verdict(loop * 1e3 < PARALLEL_FOR_BUDGET_US))

    work = "Tavro raster block copies, 4 MB, 1 thread"
    memcpy = table.ms("BM_Memcpy")
    blocks = table.ms("BM_RasterBlockCopy")
    rows = table.ms("BM_RasterRowCopy")
    target = f"<= {RASTER_FACTOR:g} x memcpy"
    if memcpy is None or blocks is None or rows is None:
        table.missing(work, target, "no BM_Memcpy, BM_RasterBlockCopy or BM_RasterRowCopy")
    else:
        table.add(work, f"planes {blocks / memcpy:.2f} x, rows {rows / memcpy:.2f} x memcpy",
                  f"{target} ({memcpy:.3f} ms)",
                  verdict(max(blocks, rows) <= RASTER_FACTOR * memcpy))

    work = "Tavro execute, MobileNet-shaped net"
    target = "no memory taken by a run"
    taken = [table.counter(f"BM_MobileNet/threads:{n}/min_time:2.000/real_time",
                           "allocations_per_run") for n in (1, 4)]
    if None in taken:
        table.missing(work, target, "no allocations_per_run of BM_MobileNet on 1 and 4 threads")
    else:
        table.add(work, f"{taken[0]:g} / {taken[1]:g} blocks per run on 1 / 4 threads", target,
                  verdict(max(taken) == 0))

    work = "Body step, public pose networks, 720p frame"
    steps = [table.ms(f"BM_BodyStep/threads:{n}/source:0/real_time") for n in (1, 4)]
    if None in steps:
        table.missing(work, "ms on 1 and 4 threads", "no BM_BodyStep (were the networks fetched?)")
    else:
        table.add(work, f"{steps[0]:.1f} / {steps[1]:.1f} ms on 1 / 4 threads (detector and "
                  "landmarks)", "ms on 1 and 4 threads", "-")
    yuv_row(table, "Body step, public pose networks, NV12 720p", "BM_BodyStep/threads:1/source:{}/real_time")

    work = "Body step's stand-in: the colour-key pose network 160 x 256"
    one = table.ms("BM_PoseNetwork/threads:1/real_time")
    four = table.ms("BM_PoseNetwork/threads:4/real_time")
    if one is None or four is None:
        table.missing(work, "ms on 1 and 4 threads", "no BM_PoseNetwork on 1 and 4 threads")
    else:
        table.add(work, f"{one:.2f} / {four:.2f} ms on 1 / 4 threads", "ms on 1 and 4 threads", "-")


def segmentation_row(table):
    work = "Segmentation stand-in, 720p frame"
    step = table.ms("BM_SegmentationFrameStep/skip:0")
    network = table.ms("BM_SegmentationNetwork")
    target = f"runtime's own cost < {RUNTIME_BUDGET_MS:g} ms"
    if step is None or network is None:
        table.missing(work, target, "no BM_SegmentationFrameStep or BM_SegmentationNetwork")
        return
    own = step - network
    table.add(work, f"own {own:.2f} ms beside network {network:.2f} ms", target,
              verdict(own < RUNTIME_BUDGET_MS))


def person_segmentation_row(table):
    work = "Segmentation, converted public network (256 x 256), 720p frame"
    target = f"runtime's own cost < {RUNTIME_BUDGET_MS:g} ms"
    steps = [table.ms(f"BM_PersonSegmentationFrameStep/threads:{n}") for n in (1, 4)]
    networks = [table.ms(f"BM_PersonSegmentationNetwork/threads:{n}") for n in (1, 4)]
    if None in steps or None in networks:
        table.missing(work, target, "no BM_PersonSegmentation runs (was the network fetched?)")
        return
    own = steps[1] - networks[1]
    table.add(work, f"frame step {steps[0]:.1f} / {steps[1]:.1f} ms, network {networks[0]:.1f} / "
              f"{networks[1]:.1f} ms on 1 / 4 threads", target, verdict(own < RUNTIME_BUDGET_MS))


def face_rows(table):
    """The face step of the public face networks, one face on a 720p frame, on 1 and 4 threads:
    found afresh (both detectors and the mesh), followed (the mesh alone), and searching frames
    without a face (a frame's share of the detectors, which run on every third such frame)."""
    for kind, what in (("Found", "detectors + mesh"), ("Followed", "mesh only"),
                       ("Searching", "no face, detectors every 3rd frame")):
        work = f"Face step, public networks, 720p, {what}"
        times = [table.ms(f"BM_FaceStep{kind}/threads:{n}/source:0") for n in (1, 4)]
        if None in times:
            table.missing(work, "ms on 1 and 4 threads", f"no BM_FaceStep{kind} (were the networks fetched?)")
        else:
            table.add(work, f"{times[0]:.2f} / {times[1]:.2f} ms on 1 / 4 threads",
                      "ms on 1 and 4 threads", "-")
        yuv_row(table, f"Face step, NV12 720p, {what}", f"BM_FaceStep{kind}/threads:1/source:{{}}")


def yuv_row(table, work, name):
    """A step on an NV12 frame read in place (source 2) beside the same frame converted whole to
    packed RGB first (source 1), on one thread."""
    through, direct = table.ms(name.format(1)), table.ms(name.format(2))
    if through is None or direct is None:
        table.missing(work, "ms, in place beside through RGB", f"no {name.format('1 or 2')}")
        return
    table.add(work, f"{direct:.2f} ms in place, {through:.2f} ms through RGB",
                "ms, in place beside through RGB", "-")


def hand_step_row(table):
    work = "Hand step (palm detection + hand landmarks, tracking), 720p frame"
    steps = [table.ms(f"BM_HandStep/threads:{n}") for n in (1, 4)]
    if None in steps:
        table.missing(work, "ms on 1 and 4 threads", "no BM_HandStep (were the networks fetched?)")
        return
    table.add(work, f"{steps[0]:.1f} / {steps[1]:.1f} ms on 1 / 4 threads",
              "ms on 1 and 4 threads", "-")


def region_cut_rows(table):
    """The cuts of a 720p frame into a network's input, alone, in each pixel order: a detector's
    letterbox (192 x 192) and a landmark network's turned region (224 x 224 of a 700-pixel
    square), each beside the same cut of packed RGB."""
    orders = ("RGB", "RGBA", "BGRA", "NV12", "I420")
    for name, what in (("BM_Letterbox", "letterbox 192 x 192"),
                       ("BM_TurnedRegion", "turned region 224 x 224")):
        rgb = table.ms(f"{name}/order:0")
        for index, order in enumerate(orders):
            work = f"Region cut, 720p {order}, {what}"
            cut = table.ms(f"{name}/order:{index}")
            if cut is None or rgb is None:
                table.missing(work, "ms, beside RGB", f"no {name}/order:{index}")
                continue
            table.add(work, f"{cut:.2f} ms", "the yardstick" if index == 0 else f"RGB {rgb:.2f} ms",
                      "-")


def idle_rows(table):
    for work, name in (
        ("Engine created and idle", "EngineIdleCreated/iterations:1/manual_time"),
        ("Engine idle after frames", "EngineIdleAfterFrames/iterations:1/manual_time"),
    ):
        target = f"< {IDLE_PERCENT:g} % of a core"
        percent = table.counter(name, "core_percent")
        if percent is None:
            table.missing(work, target, f"no {name.split('/')[0]}")
            continue
        wakeups = table.counter(name, "wakeups_per_s") or 0
        table.add(work, f"{percent:.3f} % of a core, {wakeups:.1f} wake-ups/s", target,
                  verdict(percent < IDLE_PERCENT))


def print_table(results_dir):
    table = Table(load_results(results_dir))
    for rows in (effects_rows, face_effect_rows, shape_rows, background_row, push_rows,
                 push_target_rows, aai_rows,
                 tavro_rows, segmentation_row, person_segmentation_row, face_rows, hand_step_row,
                 region_cut_rows, idle_rows):
        rows(table)
    loss_rows(table)
    header = ("Work", "Measured", "Target / yardstick", "Verdict")
    widths = [max(len(str(row[i])) for row in [header] + table.rows) for i in range(4)]
    line = "+".join("-" * (w + 2) for w in widths)
    print()
    print(f"== Effects engine performance (load average {load_average()}, "
          f"{len(usable_cpus())} of {os.cpu_count()} cores usable)")
    for i, row in enumerate([header] + table.rows):
        print(" | ".join(str(cell).ljust(w) for cell, w in zip(row, widths)).rstrip())
        if i == 0:
            print(line)


def program_pin():
    """What goes before each program of bench/bin: taskset on the cores of NEXO_BENCH_CPUS, as the
    pushes are pinned; nothing without them, and the programs' threads run on every usable core."""
    cpus = os.environ.get("NEXO_BENCH_CPUS")
    if not cpus or shutil.which("taskset") is None:
        return []
    return ["taskset", "-c", cpus]


def run_programs(bench_dir, results_dir):
    results_dir.mkdir(parents=True, exist_ok=True)
    for stale in results_dir.glob("*.json"):
        stale.unlink()
    # What the library keeps of its own, such as its device id, stays in the build tree.
    home = str(results_dir.parent / "home")
    environment = dict(os.environ, HOME=home, XDG_CACHE_HOME=home, XDG_DATA_HOME=home)
    failed = []
    for program in sorted(p for p in bench_dir.iterdir() if p.is_file() and os.access(p, os.X_OK)):
        print(f"== {program.name} (load average {load_average()})", flush=True)
        out = results_dir / f"{program.name}.json"
        code = subprocess.call(
            program_pin() + [str(program), f"--benchmark_out={out}", "--benchmark_out_format=json"],
            env=environment)
        if code != 0:
            failed.append(f"{program.name} (exit {code})")
    return failed


def run_pushes(build, results_dir):
    """The pushes to local servers: with and without the effects, which push_bench.py measures, and
    through loss, which loss_bench.py measures."""
    failed = []
    for name in ("push_bench", "loss_bench"):
        print(f"== {name} (load average {load_average()})", flush=True)
        script = pathlib.Path(__file__).with_name(f"{name}.py")
        code = subprocess.call([sys.executable, str(script), str(build),
                                f"--out={results_dir / (name + '.json')}"])
        if code != 0:
            failed.append(f"{name} (exit {code})")
    return failed


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(__doc__)
        return 0
    table_only = "--table" in argv
    versus_only = "--versus-ort" in argv
    only = [n for a in argv if a.startswith("--only=") for n in a[len("--only="):].split(",")]
    cpu = [a[len("--cpu="):] for a in argv if a.startswith("--cpu=")]
    args = [a for a in argv if a not in ("--table", "--versus-ort") and
            not a.startswith(("--only=", "--cpu="))]
    if cpu:
        if cpu[-1] not in CPU_LEVELS:
            print(f"no kernel level named {cpu[-1]}; the levels are {', '.join(CPU_LEVELS)}",
                  file=sys.stderr)
            return 2
        os.environ["NEXO_TAVRO_CPU"] = cpu[-1]
    unknown = sorted(set(only) - {net.name for net in NETS})
    if unknown:
        print(f"no comparison net named {', '.join(unknown)}; the nets are "
              f"{', '.join(net.name for net in NETS)}", file=sys.stderr)
        return 2
    flags = [a for a in args if a.startswith("-")]
    if flags or len(args) > 1:
        print(f"bench.py: cannot use {' '.join(flags or args[1:])}; run with --help",
              file=sys.stderr)
        return 2
    build = pathlib.Path(args[0] if args else "build/release")
    results_dir = build / "bench" / "results"
    failed = []
    if not table_only and not versus_only:
        failed += run_programs(build / "bench" / "bin", results_dir)
        failed += run_pushes(build, results_dir)
    if not table_only:
        failed += run_versus_ort(build, results_dir, only)
    if not versus_only:
        print_table(results_dir)
    print_versus_ort(results_dir)
    for program in failed:
        print(f"failed: {program}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
