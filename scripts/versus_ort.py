"""Tavro beside ONNX Runtime, for scripts/bench.py --versus-ort.

bench/tools/tavro_versus_ort writes each synthetic comparison net as a Tavro model and as an ONNX
graph from the same seeded weights, and each public network (the person segmentation, face, hand
and body networks that the build fetched) as an ONNX graph of its TensorFlow Lite file, through the
one ONNX writer of bench/inference/tavro_ort; Tavro runs the build's own conversion of that file.
The CPU build of the npm package onnxruntime-node is installed into BUILD_DIR/bench/onnxruntime
(for this comparison only: the library and the tests never use it) and run by
bench/inference/tavro_ort/ort_run.js with graph optimisation "all" and one inter-op thread. Each
net runs on 1 and 4 threads, pinned with taskset to the same cores for both engines (the last
of the cores this process may run on that were idlest just before, or NEXO_BENCH_CPUS, e.g.
"8-11").

On a shared machine one run says little: another program may take a core for some milliseconds
and stall every layer that waits for it. So each net runs in many rounds; a round is one process
of each engine (first one, then the other, the order turning round by round) on the same cores,
each giving the median of its runs, and its figure is the ratio of the two. The table gives the
median of the rounds' ratios with the lowest and highest beside it, and each engine's median over
the rounds: a burst of load falls on one round, and moves the median only when it lasts for most
of them. Each run also counts the time that other programs took on its cores meanwhile (from
/proc/stat and the run's own processor time); when enough rounds had their cores to themselves,
only those count, and the table says how many did. The cores outside the pin count too: a
program busy there shares the cache, the memory and the package's power with the run, so a round
is clean only when the rest of the machine was nearly idle as well. The table names the processor
(its model from /proc/cpuinfo) and the kernel level Tavro ran at: the processor's highest, or the
one NEXO_TAVRO_CPU caps it to (scripts/bench.py --cpu=LEVEL). Every net's outputs are checked against ONNX Runtime's, each output's largest difference
over its largest value, against the net's own tolerance; a net over it counts as failed (a
comparison left out for want of node, npm, taskset or a network the build could not fetch is only
reported).
"""

import json
import os
import pathlib
import resource
import shutil
import struct
import subprocess
import statistics
import sys
import time

ORT_PACKAGE = "onnxruntime-node@1.31.1"
# How long npm may wait for one answer of the registry, in milliseconds, and take for the whole
# install, in seconds.
NPM_FETCH_TIMEOUT_MS = 30000
NPM_INSTALL_TIMEOUT_S = 600
VERSUS_THREADS = (1, 4)
VERSUS_ROUNDS = 9
VERSUS_RUNS = 10
# How long the cores' idle time is watched before a round picks its cores, in seconds.
IDLE_WATCH_S = 0.1
# A run during which other programs took more than this share of its cores' time is contended;
# the figures come from the rounds without a contended run when there are this many of them.
CONTENDED_SHARE = 0.1
# The most that other programs may keep busy on the cores outside the pin during a clean run, in
# cores.
BUSY_ELSEWHERE_CORES = 1.0
MIN_CLEAN_ROUNDS = 3
# The most that Tavro's time may be of ONNX Runtime's, by the threads of the run, on each public
# network and the MobileNetV2-like net; the other synthetic nets stand as figures.
VERSUS_TARGETS = {1: 1.0, 4: 0.8}

ROOT = pathlib.Path(__file__).resolve().parent.parent
ORT_RUN = ROOT / "bench/inference/tavro_ort/ort_run.js"


class Net:
    """One comparison net: its title, the tolerance of its outputs beside ONNX Runtime's (the
    largest difference over the output's largest value), where given a bound on the root mean
    square of those differences over the same scale, and for a public network the TensorFlow Lite
    file, Tavro's conversion of it (under the build tree) and its input range."""

    def __init__(self, name, title, tolerance, network=None, converted=None, input_range=(0, 1),
                 reversed_input=False, rms_tolerance=None, targeted=True):
        self.name, self.title, self.tolerance = name, title, tolerance
        self.targeted = targeted
        self.rms_tolerance = rms_tolerance
        self.network, self.converted = network, converted
        self.input_range, self.reversed_input = input_range, reversed_input


def public(name, title, input_range, tolerance=1e-4):
    return Net(name, title, tolerance, f"public_networks/{name}.tflite",
               f"bellis_res/models/public/{name}.tavro", input_range)


# Tolerances: float32 engines on either side. The 3x3 stack runs through Winograd's 6 x 6 tiles,
# whose outputs in a tile's last row and column pass through the largest coefficients of the
# destination transform (3^5 = 243 on each side): there the error beside double precision has a
# root mean square of 1.24e-4 of the largest output (1.25e-4 with fused multiply-add in the
# products; eight times the tile centre's 1.5e-5), and the rounding order only draws it anew: one
# output moved from -1.4e-4 to +1.1e-3, another from -7.2e-4 to -1.3e-4. The largest of those
# 5,184 outputs landed 5.8 and 9.0 root mean squares out, so the largest difference is held to
# 12 of them, 1.5e-3 (1e-3 was 8, within that spread), and the root mean square over all outputs,
# 4.7e-5 in either order, to 1e-4, which a wrong tap or tile would pass many times over. The
# segmentation network's logistic
# takes the engine's polynomial exponential (about 1.5e-3 of a probability); the pose landmark
# networks' segmentation logits cancel large terms (a plain float32 evaluation of their graph
# departs from double precision by 6e-4 and 1e-3 of their largest value).
NETS = (
    Net("mobilenet_v2", "MobileNetV2-like 224 x 224, stem + 8 inverted residuals + pool + FC 1000",
        1e-4),
    Net("conv3x3_stack", "four 3x3 convolutions 64 to 64 at 56 x 56, ReLU", 1.5e-3,
        rms_tolerance=1e-4, targeted=False),
    Net("conv1x1_stack", "four 1x1 convolutions 256 to 256 at 28 x 28", 1e-4, targeted=False),
    Net("person_segmentation", "trained person segmentation 256 x 256", 2e-3,
        "public_networks/selfie_segmentation.tflite", "public_networks/bokeh_l.tavro", (0, 1),
        reversed_input=True),
    Net("person_segmentation_landscape", "trained person segmentation, landscape 256 x 144", 2e-3,
        "public_networks/selfie_segmentation_landscape.tflite", "public_networks/bokeh_b.tavro",
        (0, 1), reversed_input=True),
    public("face_detection_short_range", "face detection, short range 128 x 128", (-1, 1)),
    public("face_detection_full_range", "face detection, full range 192 x 192", (-1, 1)),
    public("face_landmark", "face landmarks 192 x 192", (0, 1)),
    public("palm_detection_lite", "palm detection, lite 192 x 192", (0, 1)),
    public("palm_detection_full", "palm detection, full 192 x 192", (0, 1)),
    public("hand_landmark_lite", "hand landmarks, lite 224 x 224", (0, 1)),
    public("hand_landmark_full", "hand landmarks, full 224 x 224", (0, 1)),
    public("pose_detection", "pose detection 224 x 224", (-1, 1)),
    public("pose_landmark_lite", "pose landmarks, lite 256 x 256", (0, 1), 1e-3),
    public("pose_landmark_full", "pose landmarks, full 256 x 256", (0, 1), 1e-3),
)


def load_average():
    try:
        return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


def read_floats(path, kind="f"):
    data = path.read_bytes()
    size = struct.calcsize(kind)
    return struct.unpack(f"<{len(data) // size}{kind}", data)


def largest_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b)) if len(a) == len(b) and a else float("inf")


def relative_error(values, reference):
    """The largest difference from the reference, over its largest magnitude."""
    scale = max(abs(r) for r in reference)
    return largest_difference(values, reference) / scale if scale else float("inf")


def usable_cpus():
    """The cores this process may run on, in order: under taskset or a container's limit, fewer
    than the machine has."""
    return sorted(os.sched_getaffinity(0))


def cpu_ticks():
    """Each core's idle and busy time so far, in clock ticks, from /proc/stat; empty when it cannot
    be read. Idle counts waiting for input or output; busy every other state, time the host took
    from the machine ("steal") among them."""
    ticks = {}
    try:
        lines = pathlib.Path("/proc/stat").read_text().splitlines()
    except OSError:
        return ticks
    for line in lines:
        name, *fields = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and len(fields) >= 8:
            values = [int(f) for f in fields[:8]]
            idle = values[3] + values[4]
            ticks[int(name[3:])] = (idle, sum(values) - idle)
    return ticks


def processor_model():
    """The processor's model name, family and model numbers and core count, as /proc/cpuinfo gives
    them (a virtual machine may give a short name); "unknown" when it cannot be read."""
    try:
        fields = {}
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    except OSError:
        return "unknown"
    if "model name" not in fields:
        return "unknown"
    return (f"{fields['model name']} (family {fields.get('cpu family', '?')}, model "
            f"{fields.get('model', '?')}, {os.cpu_count()} cores)")


def idle_times():
    """Each core's idle time so far, in clock ticks; empty when it cannot be read."""
    return {cpu: idle for cpu, (idle, _) in cpu_ticks().items()}


def others_share(cpus, before, after, wall_s, own_s):
    """The share of the time of the cores `cpus` (a taskset list) that other programs took while a
    run of ours used `own_s` seconds of processor time in `wall_s` seconds, from two readings of
    cpu_ticks; None when unknown."""
    cores = [int(c) for c in cpus.split(",")]
    if wall_s <= 0 or any(c not in before or c not in after for c in cores):
        return None
    busy = sum(after[c][1] - before[c][1] for c in cores) / os.sysconf("SC_CLK_TCK")
    return max(0.0, busy - own_s) / (len(cores) * wall_s)


def busy_elsewhere(cpus, before, after, wall_s):
    """How many cores' worth of time programs took on the cores outside `cpus` (a taskset list)
    over `wall_s` seconds, from two readings of cpu_ticks; None when unknown."""
    pinned = {int(c) for c in cpus.split(",")}
    cores = [c for c in after if c not in pinned and c in before]
    if wall_s <= 0 or not cores:
        return None
    busy = sum(after[c][1] - before[c][1] for c in cores) / os.sysconf("SC_CLK_TCK")
    return max(0.0, busy) / wall_s


def idlest_cpus(count, before, after):
    """The `count` usable cores that were idle longest between two readings of idle_times, in
    order; among equally idle ones the last, so that an idle machine always gives the same."""
    cores = usable_cpus()
    if not before or not after:
        return cores[-count:]
    ranked = sorted(cores, key=lambda c: (after.get(c, 0) - before.get(c, 0), c), reverse=True)
    return sorted(ranked[:count])


def versus_cpus(threads, watch=None):
    """The cores a run on `threads` threads is pinned to, the same for both engines of a round:
    NEXO_BENCH_CPUS, else the idlest of the usable cores over `watch` seconds (none: the last
    ones)."""
    chosen = os.environ.get("NEXO_BENCH_CPUS")
    if chosen:
        cores = []
        for part in chosen.split(","):
            low, _, high = part.partition("-")
            cores += range(int(low), int(high or low) + 1)
    elif watch:
        before = idle_times()
        time.sleep(watch)
        cores = idlest_cpus(threads, before, idle_times())
    else:
        cores = usable_cpus()[-max(VERSUS_THREADS):]
    return ",".join(str(c) for c in cores[:threads])


def install_onnx_runtime(build):
    """node_modules holding ONNX Runtime's CPU build, installed once per build tree; None and why
    not when it cannot be."""
    root = build / "bench" / "onnxruntime"
    modules = root / "node_modules"
    if (modules / "onnxruntime-node" / "package.json").exists():
        return modules, None
    if shutil.which("node") is None or shutil.which("npm") is None:
        return None, "no node and npm on this machine"
    root.mkdir(parents=True, exist_ok=True)
    (root / "package.json").write_text('{"private": true}\n')
    # Its install script only fetches GPU providers; the CPU build ships in the package itself.
    # npm keeps what it fetched in a cache of the build tree's own, gone once installed, as the
    # build's fetch of the public networks does, so that nothing is left outside the build tree.
    cache = (root / "npm-cache").resolve()
    env = dict(os.environ, npm_config_cache=str(cache), npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false")
    try:
        code = subprocess.call(["npm", "install", "--ignore-scripts", "--loglevel=error",
                                "--fetch-retries=0", f"--fetch-timeout={NPM_FETCH_TIMEOUT_MS}",
                                ORT_PACKAGE], cwd=root, env=env, stdin=subprocess.DEVNULL,
                               timeout=NPM_INSTALL_TIMEOUT_S)
        why = f"exit {code}"
    except subprocess.TimeoutExpired:
        code, why = None, f"no end within {NPM_INSTALL_TIMEOUT_S} s"
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    if code != 0:
        return None, f"npm install {ORT_PACKAGE} failed ({why})"
    return modules, None


def ort_environment(modules):
    """The environment of ONNX Runtime's runs: its package from `modules`, and its telemetry off,
    which would otherwise leave a session file in the temporary folder on every run."""
    return dict(os.environ, NODE_PATH=str(modules), ORT_DISABLE_TELEMETRY="1")


def timed_run(command, env=None, cpus=None):
    """The JSON line a run prints, or None. Run on the cores `cpus`, it also holds under "others"
    the share of their time that other programs took meanwhile (see others_share)."""
    before, start = cpu_ticks(), time.monotonic()
    own_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    own_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall_s, after = time.monotonic() - start, cpu_ticks()
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return None
    lines = done.stdout.strip().splitlines()
    try:
        result = json.loads(lines[-1])
    except (IndexError, ValueError):
        result = None
    # Every run of either engine ends with its figures; whatever else it printed, a run without
    # them failed.
    if not isinstance(result, dict) or "median_ms" not in result:
        sys.stderr.write(f"no figures at the end of what {' '.join(command)} printed\n")
        return None
    if cpus is not None:
        own_s = (own_after.ru_utime - own_before.ru_utime + own_after.ru_stime -
                 own_before.ru_stime)
        result["others"] = others_share(cpus, before, after, wall_s, own_s)
        result["busy_elsewhere"] = busy_elsewhere(cpus, before, after, wall_s)
    return result


def prepare_public(tool, build, net, base):
    """Writes a public network as ONNX beside Tavro's conversion of it and the two inputs; "" or
    why it cannot be compared."""
    source, converted = build / net.network, build / net.converted
    if not source.exists() or not converted.exists():
        return "the build did not fetch and convert the public network"
    command = [str(tool), "onnx", str(source), str(net.input_range[0]), str(net.input_range[1]),
               str(base)] + (["reversed"] if net.reversed_input else [])
    if subprocess.call(command) != 0:
        return "tavro_versus_ort could not write it as ONNX"
    shutil.copyfile(converted, base.with_suffix(".tavro"))
    return ""


def rms_difference(values, reference):
    """The root mean square of the differences from the reference, over its largest magnitude."""
    scale = max(abs(r) for r in reference)
    if len(values) != len(reference) or not scale:
        return float("inf")
    return (sum((x - y) ** 2 for x, y in zip(values, reference)) / len(values)) ** 0.5 / scale


def output_differences(net, description, tavro_out, ort_out, measure=relative_error):
    """Each output's largest difference over its largest value (or `measure` of it). The
    segmentation runtime's conversion gives the background before the person, the network only
    the person."""
    tavro, ort = read_floats(tavro_out), read_floats(ort_out)
    if net.reversed_input and len(tavro) == 2 * len(ort):
        tavro = tavro[len(ort):]
    if len(tavro) != len(ort):
        return [float("inf")]
    differences, start = [], 0
    for dims in description["output_dims"]:
        count = 1
        for d in dims:
            count *= d
        differences.append(measure(tavro[start:start + count], ort[start:start + count]))
        start += count
    return differences


def time_net(tool, base, env, threads, rounds=VERSUS_ROUNDS):
    """Both engines' runs on `threads` threads, round by round: each round pins both to the cores
    idlest just before it and turns which engine goes first, so that neither always meets the
    other's heat. The rounds as (cores, Tavro's run, ONNX Runtime's run); a run that failed is
    None."""
    ort_input = base.with_suffix(".ort_input")
    if not ort_input.exists():
        ort_input = base.with_suffix(".input")
    tavro_args = [str(tool), "run", str(base.with_suffix(".tavro")), str(base.with_suffix(".input")),
                  str(threads), str(VERSUS_RUNS), str(base.with_suffix(".tavro_out"))]
    ort_args = ["node", str(ORT_RUN), str(base.with_suffix(".onnx")), str(ort_input),
                str(base.with_suffix(".json")), str(threads), str(VERSUS_RUNS),
                str(base.with_suffix(".ort_out"))]
    results = []
    for round_index in range(rounds):
        cpus = versus_cpus(threads, IDLE_WATCH_S)
        pin = ["taskset", "-c", cpus]
        tavro = ort = None
        if round_index % 2 == 0:
            tavro = timed_run(pin + tavro_args, cpus=cpus)
            ort = timed_run(pin + ort_args, env, cpus)
        else:
            ort = timed_run(pin + ort_args, env, cpus)
            tavro = timed_run(pin + tavro_args, cpus=cpus)
        results.append((cpus, tavro, ort))
    return tavro_args, results


def clean(run):
    """Whether other programs left a run's cores alone and kept at most BUSY_ELSEWHERE_CORES busy
    on the others (unknown counts as alone)."""
    return ((run.get("others") or 0.0) <= CONTENDED_SHARE and
            (run.get("busy_elsewhere") or 0.0) <= BUSY_ELSEWHERE_CORES)


def summarise_rounds(results):
    """The figures of a net's rounds: each engine's median over the rounds of its runs' medians,
    and the median, lowest and highest of the rounds' ratios, Tavro's time over ONNX Runtime's.
    They come from the clean rounds, in which other programs took at most CONTENDED_SHARE of the
    cores' time during either run, when there are MIN_CLEAN_ROUNDS of them, else from every round;
    "clean_rounds" says how many were. None when a run failed."""
    if not results or any(tavro is None or ort is None for _, tavro, ort in results):
        return None
    spotless = [r for r in results if clean(r[1]) and clean(r[2])]
    chosen = spotless if len(spotless) >= MIN_CLEAN_ROUNDS else results
    ratios = [tavro["median_ms"] / ort["median_ms"] for _, tavro, ort in chosen]
    return {
        "tavro_ms": statistics.median(tavro["median_ms"] for _, tavro, _ in chosen),
        "ort_ms": statistics.median(ort["median_ms"] for _, _, ort in chosen),
        "ratio": statistics.median(ratios),
        "ratio_low": min(ratios),
        "ratio_high": max(ratios),
        "rounds": len(results),
        "clean_rounds": len(spotless),
        "tavro_load_ms": min(tavro["load_ms"] for _, tavro, _ in results),
        "ort_load_ms": min(ort["load_ms"] for _, _, ort in results),
        "cpus": sorted({cpus for cpus, _, _ in results}),
        "level": results[0][1].get("cpu", "unknown"),
        "busy_elsewhere": statistics.median(
            run.get("busy_elsewhere") or 0.0 for _, tavro, ort in chosen for run in (tavro, ort)),
        "others": statistics.median(
            run.get("others") or 0.0 for _, tavro, ort in chosen for run in (tavro, ort)),
    }


def run_versus_ort(build, results_dir, only=None):
    """Times every comparison net on both engines (or those named in `only`) and writes
    versus_ort.json; the nets that failed or whose outputs are over their tolerance."""
    print(f"== Tavro beside ONNX Runtime (load average {load_average()})", flush=True)
    out = results_dir / "versus_ort.json"
    results_dir.mkdir(parents=True, exist_ok=True)
    document = {"nets": {}, "load_before": load_average(), "processor": processor_model(),
                "cpu_cap": os.environ.get("NEXO_TAVRO_CPU", "")}
    tool = build / "bench" / "tools" / "tavro_versus_ort"
    modules, reason = install_onnx_runtime(build)
    if modules is None or not tool.exists() or shutil.which("taskset") is None:
        document["missing"] = reason or "no tavro_versus_ort or taskset"
        out.write_text(json.dumps(document, indent=1))
        print(f"not measured: versus_ort ({document['missing']})")
        return []
    nets_dir = build / "bench" / "versus_ort"
    nets_dir.mkdir(parents=True, exist_ok=True)
    if subprocess.call([str(tool), "write", str(nets_dir)]) != 0:
        document["missing"] = "tavro_versus_ort could not write the nets"
        out.write_text(json.dumps(document, indent=1))
        return ["versus_ort (write)"]
    env = ort_environment(modules)
    failed = []
    for net in NETS:
        if only and net.name not in only:
            continue
        base = nets_dir / net.name
        if net.network is not None:
            missing = prepare_public(tool, build, net, base)
            if missing:
                # Reported in the table, as a comparison left out for want of its tools is.
                document["nets"][net.name] = {"missing": missing}
                continue
        description = json.loads(base.with_suffix(".json").read_text())
        entry_of_net = {"multiply_adds": description["multiply_adds"]}
        for threads in VERSUS_THREADS:
            tavro_cmd, results = time_net(tool, base, env, threads)
            entry = summarise_rounds(results)
            if entry is None:
                failed.append(f"versus_ort {net.name} on {threads} threads")
                continue
            differences = output_differences(net, description, base.with_suffix(".tavro_out"),
                                             base.with_suffix(".ort_out"))
            entry["difference"] = max(differences)
            if entry["difference"] > net.tolerance:
                failed.append(f"versus_ort {net.name} on {threads} threads: outputs "
                              f"{entry['difference']:.1e} apart, over {net.tolerance:g}")
            if net.rms_tolerance is not None:
                entry["rms_difference"] = max(output_differences(
                    net, description, base.with_suffix(".tavro_out"),
                    base.with_suffix(".ort_out"), rms_difference))
                if entry["rms_difference"] > net.rms_tolerance:
                    failed.append(f"versus_ort {net.name} on {threads} threads: outputs "
                                  f"{entry['rms_difference']:.1e} apart in root mean square, over "
                                  f"{net.rms_tolerance:g}")
            reference = base.with_suffix(".reference")
            if reference.exists():
                exact = read_floats(reference, "d")
                entry["tavro_error"] = relative_error(read_floats(base.with_suffix(".tavro_out")),
                                                      exact)
                entry["ort_error"] = relative_error(read_floats(base.with_suffix(".ort_out")),
                                                    exact)
                if threads == 1:
                    pin = ["taskset", "-c", versus_cpus(threads, IDLE_WATCH_S)]
                    low = timed_run(pin + tavro_cmd + ["low-memory"])
                    if low is not None:
                        entry["tavro_low_memory_ms"] = low["median_ms"]
                        entry["tavro_low_memory_error"] = relative_error(
                            read_floats(base.with_suffix(".tavro_out")), exact)
            entry_of_net[str(threads)] = entry
        document["nets"][net.name] = entry_of_net
    document["load_after"] = load_average()
    out.write_text(json.dumps(document, indent=1))
    return failed


def target_verdict(net, measured):
    """Whether a net's median ratios on each number of threads keep to VERSUS_TARGETS."""
    if not net.targeted:
        return "figure"
    verdicts = []
    for threads, ratio in VERSUS_TARGETS.items():
        e = measured.get(str(threads))
        verdicts.append("not measured" if e is None else
                        "meets" if e["ratio"] <= ratio else "MISSES")
    return " / ".join(verdicts)


def print_versus_ort(results_dir):
    path = results_dir / "versus_ort.json"
    print()
    if not path.exists():
        print("== Tavro beside ONNX Runtime: not measured")
        return
    document = json.loads(path.read_text())
    print(f"== Tavro beside ONNX Runtime {ORT_PACKAGE.split('@')[1]} (CPU, graph optimisation "
          f"\"all\", 1 inter-op thread); load average {document.get('load_before', '?')} before, "
          f"{document.get('load_after', '?')} after")
    levels = sorted({e.get("level", "unknown") for net in document["nets"].values()
                     for k, e in net.items() if k.isdigit()})
    print(f"Processor: {document.get('processor', 'unknown')}; Tavro's kernel level: "
          f"{', '.join(levels) or 'unknown'}"
          + (f" (capped by NEXO_TAVRO_CPU={document['cpu_cap']})" if document.get("cpu_cap") else ""))
    if "missing" in document:
        print(f"not measured: {document['missing']}")
        return
    header = ["net (multiply-adds)"]
    for threads in VERSUS_THREADS:
        header.append(f"{threads} thread{'s' if threads > 1 else ''}: Tavro / ORT")
    header.append("target: " + ", ".join(f"<= {ratio:g}x on {threads}"
                                         for threads, ratio in VERSUS_TARGETS.items()))
    header += ["outputs' largest difference (of the largest value)", "model load: Tavro / ORT"]
    rows = [header]
    notes = []
    for net in NETS:
        measured = document["nets"].get(net.name)
        if measured is None or "missing" in measured:
            why = "not measured" + (f": {measured['missing']}" if measured else "")
            rows.append([net.title, why] + [""] * (len(header) - 2))
            continue
        row = [f"{net.title} ({measured['multiply_adds'] / 1e6:.0f} M)"]
        for threads in VERSUS_THREADS:
            e = measured.get(str(threads))
            row.append("not measured" if e is None else
                       f"{e['tavro_ms']:.1f} / {e['ort_ms']:.1f} ms: {e['ratio']:.2f}x "
                       f"({e['ratio_low']:.2f}-{e['ratio_high']:.2f}, "
                       f"{e.get('clean_rounds', 0)}/{e['rounds']} clean)")
        row.append(target_verdict(net, measured))
        first = measured.get(str(VERSUS_THREADS[0]))
        if first is None:
            row += ["-", "-"]
        else:
            worst = max(measured[str(t)]["difference"] for t in VERSUS_THREADS
                        if str(t) in measured)
            cell = f"{worst:.1e} ({'within' if worst <= net.tolerance else 'OVER'} " \
                   f"{net.tolerance:g})"
            if net.rms_tolerance is not None:
                rms = max(measured[str(t)].get("rms_difference", float("inf"))
                          for t in VERSUS_THREADS if str(t) in measured)
                cell += (f", rms {rms:.1e} ({'within' if rms <= net.rms_tolerance else 'OVER'} "
                         f"{net.rms_tolerance:g})")
            row.append(cell)
            row.append(f"{first['tavro_load_ms']:.0f} / {first['ort_load_ms']:.0f} ms")
            if "tavro_error" in first:
                notes.append(
                    f"{net.title}: error relative to double precision, Tavro {first['tavro_error']:.1e}"
                    f" (Winograd), ONNX Runtime {first['ort_error']:.1e}")
            if "tavro_low_memory_ms" in first:
                notes.append(
                    f"  Tavro's low-memory mode (no Winograd), 1 thread: "
                    f"{first['tavro_low_memory_ms']:.1f} ms, error {first['tavro_low_memory_error']:.1e}")
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print(" | ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if i == 0:
            print("+".join("-" * (w + 2) for w in widths))
    for note in notes:
        print(note)
    rounds = max((e["rounds"] for net in document["nets"].values()
                  for k, e in net.items() if k.isdigit()), default=VERSUS_ROUNDS)
    cpus = sorted({int(c) for net in document["nets"].values() for k, e in net.items()
                   if k.isdigit() for pinned in e["cpus"] for c in pinned.split(",")})
    loads = sorted(e["busy_elsewhere"] for net in document["nets"].values()
                   for k, e in net.items() if k.isdigit() and e.get("busy_elsewhere") is not None)
    elsewhere = f"{statistics.median(loads):.1f}" if loads else "unknown"
    shares = sorted(e["others"] for net in document["nets"].values()
                    for k, e in net.items() if k.isdigit() and e.get("others") is not None)
    pinned = f"{statistics.median(shares):.0%}" if shares else "unknown"
    print(f"Times: each engine's median over {rounds} rounds of the median of {VERSUS_RUNS} runs; "
          f"the ratio is the median of the rounds' ratios, the lowest and highest in brackets. "
          f"Both engines of a round pinned with taskset to the same cores, the idlest just "
          f"before it (here among cpus {', '.join(map(str, cpus))}). A round is clean when other "
          f"programs took at most {CONTENDED_SHARE:.0%} of those cores' time during either run "
          f"and kept at most {BUSY_ELSEWHERE_CORES:g} of the other cores busy; with "
          f"{MIN_CLEAN_ROUNDS} clean rounds or more the figures are theirs alone. Busy cores "
          f"elsewhere during the rounds counted, median over the nets: {elsewhere}; other "
          f"programs' share of the pinned cores' time, median: {pinned} (a program pinned to "
          f"those cores keeps every round unclean however idle the rest of the machine is).")
