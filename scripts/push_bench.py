#!/usr/bin/env python3
"""Measures a 720p push of the real clip to a local nginx, with and without the beauty effects.

    scripts/push_bench.py [--seconds N] [--out FILE] [BUILD_DIR]

nexo-push plays the clip at 30 pictures a second, from the simulated camera and then as an
application's own pictures (--external), each once as it is and once through smoothing, whitening,
a lookup and sharpening. Then it plays a clip of a real person in full body, the footballer of the
photographs slid over a background (person_clip.py makes it), from both again with body shaping of
four parts and the hands' gestures on, and a clip of a portrait made the same way from the
astronaut's photograph with the six face effects (smoothing, whitening, lipstick, blush, big eyes
and a thin face). The simulated camera then plays the plain clip, the person and the portrait once
more as a camera that delivers NV12 does (NEXO_FILE_CAMERA_NV12=1), as most real cameras do. Last,
the person and the portrait from each of the three again, each beside BUSY_PROCESSES processes that
only spin on the push's own cores; of each of these a picture from the middle of the recording's
last second is kept (BUILD_DIR/bench/results/NAME-last-second.png), to see that the effects still
follow the face and the body. Each push is pinned with taskset to the idlest PUSH_CORES cores
(NEXO_BENCH_CPUS chooses them instead). nginx listens on loopback on a free port and records every
push into a temporary folder; ffprobe then counts the pictures of each recording against those
that the recording's span should hold at that rate. The push's processor time comes from the operating
system's accounting of the finished program, over its whole run, start and end included, and is
given for each picture recorded; the pictures that the push says it dropped come from the last
status line that it printed (--json), the one after its end, so that the recording and the drops
together can be held against what the camera gave: the pictures of the recording's span, or of
the push's length where the push ended behind the camera.

The figures go to FILE (by default BUILD_DIR/bench/results/push_bench.json) in the form of the
benchmark programs' JSON, one run a push, so that bench.py puts them into its table. A missing tool
or a failed push marks its runs as errors with the reason, and the other runs go on; when no run
could be measured, the script ends with 1 and a last line on standard error that says why.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import person_clip  # noqa: E402
from versus_ort import versus_cpus  # noqa: E402

FPS = 30
SECONDS = 20.0
# Where the clip starts again its first picture follows its last, a cut that no camera makes, and at
# the usual 720p rates the encoder skips a few pictures there to keep to the rate. With this much
# it skips none, so that the pictures missing are those that the push could not keep up with.
BITRATE_KBPS = 3000
# The effects of each kind of run, and the clip that it plays.
EFFECTS = {
    "beauty": "smooth=0.6,white=0.3,lut={lookup},sharpen=0.2",
    "body": "body=0.5,legs=0.4,waist=0.6,arms=0.5,gestures=on",
    "face": "smooth=0.6,white=0.3,lipstick=0.6,blush=0.5,big_eyes=0.4,thin_face=0.4",
}
# The clip of each kind of run: the scene, or a person's clip made from a photograph.
CLIP_OF = {None: "scene", "beauty": "scene", "body": "person", "face": "portrait"}
LOOKUP = "bellis_res/lookups/identity.png"
CLIP = "media/cockatoo.y4m"
# The person's clip is made from this photograph over the first picture of CLIP, and the portrait's
# from the other, at its own size.
PERSON = "media/photos/footballer.png"
PORTRAIT = "media/photos/astronaut.png"
# The cores a push may use, as the targets count them.
PUSH_CORES = 4
# How long the cores are watched for the idlest, in seconds.
IDLE_WATCH_S = 1.0

# Where a push's pictures come from: the simulated camera in I420, the same as an NV12 camera, or
# the application (--external).
CAMERA, NV12_CAMERA, EXTERNAL = "camera", "NV12 camera", "external"
# The processes that only spin on the push's own cores in the runs that share them, so that the
# push is short of processor as on a busy device.
BUSY_PROCESSES = 2
SPIN = "while True: pass"
# Each run: its name in the table, where its pictures come from, the kind of its effects (None for
# none; CLIP_OF tells which clip it plays) and how many busy processes share its cores.
RUNS = (
    ("Push720p/Plain", CAMERA, None, 0),
    ("Push720p/Effects", CAMERA, "beauty", 0),
    ("Push720p/ExternalPlain", EXTERNAL, None, 0),
    ("Push720p/ExternalEffects", EXTERNAL, "beauty", 0),
    ("Push720p/Body", CAMERA, "body", 0),
    ("Push720p/ExternalBody", EXTERNAL, "body", 0),
    ("Push720p/Face", CAMERA, "face", 0),
    ("Push720p/ExternalFace", EXTERNAL, "face", 0),
    ("Push720p/Nv12Plain", NV12_CAMERA, None, 0),
    ("Push720p/Nv12Body", NV12_CAMERA, "body", 0),
    ("Push720p/Nv12Face", NV12_CAMERA, "face", 0),
    ("Push720p/BusyBody", CAMERA, "body", BUSY_PROCESSES),
    ("Push720p/BusyFace", CAMERA, "face", BUSY_PROCESSES),
    ("Push720p/Nv12BusyBody", NV12_CAMERA, "body", BUSY_PROCESSES),
    ("Push720p/Nv12BusyFace", NV12_CAMERA, "face", BUSY_PROCESSES),
    ("Push720p/ExternalBusyBody", EXTERNAL, "body", BUSY_PROCESSES),
    ("Push720p/ExternalBusyFace", EXTERNAL, "face", BUSY_PROCESSES),
)
# Where the recording's last second starts, from its end, for the picture kept of each push with
# effects beside busy processes, in seconds.
LAST_SECOND_S = 1.0

# How long nginx may take to listen or to stop, and a push beyond its own length, in seconds.
SERVER_PATIENCE_S = 10.0
PUSH_GRACE_S = 60.0
# Ports that nginx may find taken, as another program can take a free port before nginx binds it.
PORT_ATTEMPTS = 5
POLL_S = 0.05


class Unmeasured(Exception):
    """Why a run has no figures; the reason ends up in the table."""


def free_port():
    """A loopback port that nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, patience_s):
    """Whether `condition` came true within the patience."""
    deadline = time.monotonic() + patience_s
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(POLL_S)
    return True


class Nginx:
    """An nginx that records every stream of application "live" into its folder, stopped on exit."""

    def __init__(self, tools, folder):
        self.program = tools / "bin" / "nginx"
        self.module = tools / "lib" / "ngx_rtmp_module.so"
        self.folder = folder
        self.process = None
        self.port = None

    def __enter__(self):
        for _ in range(PORT_ATTEMPTS):
            if self._start(free_port()):
                return self
        raise Unmeasured("nginx does not start: " + self.log()[-300:].strip())

    def __exit__(self, *_):
        self.stop()

    def _start(self, port):
        (self.folder / "nginx.pid").unlink(missing_ok=True)
        (self.folder / "nginx.conf").write_text(
            f'load_module "{self.module}";\n'
            "daemon off; master_process off; pid nginx.pid; error_log error.log info; events {}\n"
            f"rtmp {{ access_log off; server {{ listen 127.0.0.1:{port}; ping 0; timeout 10m;\n"
            f'  application live {{ live on; record all; record_path "{self.folder}"; }}\n'
            "} }\n")
        self.process = subprocess.Popen(
            [str(self.program), "-p", str(self.folder), "-c", "nginx.conf", "-e", "error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # It writes its process id once it listens, and ends at once if the port is taken.
        listening = lambda: (self.folder / "nginx.pid").exists()
        wait_for(lambda: listening() or self.process.poll() is not None, SERVER_PATIENCE_S)
        if listening() and self.process.poll() is None:
            self.port = port
            return True
        self.stop()
        return False

    def url(self, stream):
        return f"rtmp://127.0.0.1:{self.port}/live/{stream}"

    def log(self):
        try:
            return (self.folder / "error.log").read_text(errors="replace")
        except OSError:
            return ""

    def wait_until_idle(self):
        """Waits for every client to have left, when their recordings are closed."""
        return wait_for(lambda: count_clients(self.log()) == 0, SERVER_PATIENCE_S)

    def stop(self):
        """Ends this nginx by its own process id. SIGTERM lets it close a recording whole; nginx
        misses a signal that comes just before it waits for events, so it is repeated."""
        process, self.process = self.process, None
        if process is None:
            return
        if not wait_for(lambda: terminate(process), SERVER_PATIENCE_S):
            process.kill()
        process.wait()


def terminate(process):
    """Asks the process to end; whether it has."""
    if process.poll() is not None:
        return True
    process.send_signal(signal.SIGTERM)
    return process.poll() is not None


def count_clients(log):
    """The clients that nginx's log shows connected and not yet gone."""
    return log.count("client connected") - log.count(" disconnect, client")


def retime_clip(source, destination, fps):
    """Copies a Y4M file with its frame rate changed, so that a camera plays it at `fps`."""
    with open(source, "rb") as reader, open(destination, "wb") as writer:
        header = reader.readline()
        if not header.startswith(b"YUV4MPEG2 ") or not header.endswith(b"\n"):
            raise Unmeasured(f"{source.name} is no Y4M file")
        writer.write(with_frame_rate(header, fps))
        while block := reader.read(1 << 22):
            writer.write(block)


def with_frame_rate(header, fps):
    """The Y4M stream header with its F parameter, added if missing, set to `fps` a second."""
    rate = b"F%d:1" % fps
    fields = header.rstrip(b"\n").split(b" ")
    if any(field.startswith(b"F") for field in fields):
        fields = [rate if field.startswith(b"F") else field for field in fields]
    else:
        fields.append(rate)
    return b" ".join(fields) + b"\n"


def parse_probe(text):
    """The decoded picture count and the time stamps of the video packets, in seconds, from
    ffprobe's compact output of the stream's nb_read_frames and each packet's pts_time."""
    decoded = None
    stamps = []
    for line in text.splitlines():
        key, _, value = line.strip().partition("=")
        if key == "nb_read_frames" and value.isdigit():
            decoded = int(value)
        elif key == "pts_time":
            try:
                stamps.append(float(value))
            except ValueError:
                pass
    return decoded, sorted(stamps)


def count_frames(decoded, stamps, fps, seconds=0.0):
    """What a recording shows at a steady rate of `fps`: the pictures that the camera gave (those
    that its span should hold, or those of the push's `seconds` where the push ended behind the
    camera and the recording stops short of its end), those that it holds, the rate that it plays
    at, and the pictures missing."""
    if not decoded or len(stamps) < 2 or stamps[-1] <= stamps[0]:
        raise Unmeasured("the recording holds no pictures")
    span = stamps[-1] - stamps[0]
    expected = max(round(span * fps) + 1, round(seconds * fps))
    return {
        "sent": expected,
        "recorded": decoded,
        "fps": (decoded - 1) / span,
        "dropped": max(0, expected - decoded),
    }


def probe(ffprobe, recording):
    """Counts the recording's pictures; ffprobe's own complaints come back beside them."""
    result = subprocess.run(
        [str(ffprobe), "-v", "warning", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames:packet=pts_time", "-of", "compact=p=0:nk=0:s=\\n",
         str(recording)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise Unmeasured("ffprobe cannot read the recording: " + result.stderr.strip()[-200:])
    decoded, stamps = parse_probe(result.stdout)
    return decoded, stamps, len(result.stderr.splitlines())


def run_push(command, environment, errors, limit_s, output=os.devnull):
    """Runs one push to its end, its complaints going to the file `errors` and what it prints to
    `output`, and returns its wall time and its processor time, with that of all its threads, in
    seconds."""
    started = time.monotonic()
    with open(errors, "wb") as sink, open(output, "wb") as printed:
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=printed, stderr=sink)
    try:
        status, usage = reap(process, started + limit_s)
    except BaseException:
        # Interrupted: the push does not outlive the measurement.
        process.kill()
        os.waitpid(process.pid, 0)
        process.returncode = -signal.SIGKILL
        raise
    wall = time.monotonic() - started
    if status is None:
        raise Unmeasured(f"the push did not end within {limit_s:.0f} s")
    if status != 0:
        reason = pathlib.Path(errors).read_text(errors="replace").strip().splitlines()
        raise Unmeasured(f"nexo-push exit {status}: " + (reason[-1] if reason else ""))
    return wall, usage.ru_utime + usage.ru_stime


def reap(process, deadline):
    """Waits for the child to end, killed by its process id at the deadline; its exit status (None
    if it was killed) and its resource use. The operating system's accounting of a child is
    complete only once the child is reaped, which os.wait4 does and reports in one step."""
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage
        if time.monotonic() >= deadline:
            process.kill()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            return None, usage
        time.sleep(POLL_S)


def last_drops(printed):
    """The `drops` of the last status line among nexo-push's JSON lines, or None."""
    drops = None
    for line in printed.splitlines():
        try:
            fields = json.loads(line)
        except ValueError:
            continue
        if isinstance(fields, dict) and fields.get("event") == "status" and "drops" in fields:
            drops = fields["drops"]
    return drops


def pinned(command):
    """The command under taskset on the idlest PUSH_CORES cores, and their list; as it is, and
    None, without taskset."""
    if shutil.which("taskset") is None:
        return command, None
    cpus = versus_cpus(PUSH_CORES, IDLE_WATCH_S)
    return ["taskset", "-c", cpus] + command, cpus


def push_environment(folder, source):
    """The environment of a push from `source`: what the library keeps of its own, such as its
    device id, stays in the temporary folder."""
    home = str(folder)
    environment = dict(os.environ, HOME=home, XDG_CACHE_HOME=home, XDG_DATA_HOME=home)
    environment.pop("NEXO_FILE_CAMERA_NV12", None)
    if source == NV12_CAMERA:
        environment["NEXO_FILE_CAMERA_NV12"] = "1"
    return environment


def spinners(count, cpus):
    """`count` processes that only spin, pinned to the cores `cpus` (a taskset list)."""
    return [subprocess.Popen(["taskset", "-c", cpus, sys.executable, "-c", SPIN],
                             stdin=subprocess.DEVNULL) for _ in range(count)]


def stop(processes):
    """Ends each process by its own id and reaps it."""
    for process in processes:
        process.kill()
        process.wait()


def keep_last_second(ffmpeg, recording, stamps, picture):
    """Writes the recording's picture from the middle of its last second to `picture` (PNG), so
    that where the effects drew can be seen; why not, or None."""
    at = max(0.0, stamps[-1] - stamps[0] - LAST_SECOND_S / 2)
    picture.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([str(ffmpeg), "-nostdin", "-v", "error", "-i", str(recording), "-ss",
                           f"{at:.3f}", "-frames:v", "1", "-y", str(picture)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0 or not picture.is_file():
        picture.unlink(missing_ok=True)
        return "ffmpeg cannot take a picture of it: " + done.stderr.strip()[-200:]
    return None


def measure(name, source, effects, paths, server, clip, seconds, busy=0, keep=None, extra=(),
            home=None):
    """One push and its figures; with `busy`, that many processes that only spin share its cores,
    and a picture of its last second goes into the folder `keep`. `extra` are more of nexo-push's
    options, such as where it keeps its log; `home` is the folder of what the library keeps of its
    own (by default the server's, which every push shares)."""
    program, ffprobe, lookup = paths["nexo-push"], paths["ffprobe"], paths["lookup"]
    stream = name.replace("/", "-").lower()
    command = [str(program), "--video", str(clip), "--duration", f"{seconds:g}", "--fps", str(FPS),
               "--bitrate", str(BITRATE_KBPS), "--json"]
    if source == EXTERNAL:
        command.append("--external")
    if effects:
        command += ["--effects", EFFECTS[effects].format(lookup=lookup)]
    command += list(extra)
    command.append(server.url(stream))
    command, cpus = pinned(command)
    if busy and cpus is None:
        raise Unmeasured("no taskset, to share the push's cores with busy processes")
    environment = push_environment(home or server.folder, source)
    errors = server.folder / f"{stream}.err"
    printed = server.folder / f"{stream}.out"
    picture = keep / f"{stream}-last-second.png" if busy and effects and keep else None
    if picture is not None:
        picture.unlink(missing_ok=True)
    started = spinners(busy, cpus) if busy else []
    try:
        load = os.getloadavg()[0]
        wall, processor = run_push(command, environment, errors, seconds + PUSH_GRACE_S, printed)
    finally:
        stop(started)
    if not server.wait_until_idle():
        raise Unmeasured("nginx still holds the push open")
    recording = server.folder / f"{stream}.flv"
    if not recording.is_file():
        raise Unmeasured("nginx recorded nothing")
    decoded, stamps, complaints = probe(ffprobe, recording)
    figures = count_frames(decoded, stamps, FPS, seconds)
    figures["cores"] = processor / wall
    figures["cpu_percent"] = 100 * processor / wall
    # Processor time a picture sent, start and end of the program included.
    figures["cpu_ms_per_picture"] = 1000 * processor / max(figures["recorded"], 1)
    figures["dropped_percent"] = 100 * figures["dropped"] / max(figures["sent"], 1)
    figures["recorded_percent"] = 100 * min(figures["recorded"], figures["sent"]) / max(
        figures["sent"], 1)
    drops = last_drops(printed.read_text(errors="replace"))
    if drops is not None:
        figures["drops"] = drops
        figures["accounted_percent"] = 100 * min(figures["recorded"] + drops, figures["sent"]) / max(
            figures["sent"], 1)
    figures["ffprobe_warnings"] = complaints
    figures["pinned_cpus"] = cpus or "none"
    figures["load_average"] = load
    figures["busy"] = busy
    if picture is not None:
        why = keep_last_second(paths["ffmpeg"], recording, stamps, picture)
        figures.update({"last_second_unkept": why} if why else {"last_second": str(picture)})
    return {"real_time": wall * 1e9, "cpu_time": processor * 1e9, **figures}


def entry(name, figures=None, reason=None):
    """One run in the shape of a benchmark program's JSON."""
    run = {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
           "real_time": 0, "cpu_time": 0, "time_unit": "ns"}
    if reason is not None:
        run.update(error_occurred=True, error_message=reason)
    run.update(figures or {})
    return run


def make_person_clip(paths, clip, photograph="photograph", scale=person_clip.SCALE):
    """The footballer (or another photograph) slid over the scene's first picture, at FPS."""
    try:
        person_clip.make_clip(paths["ffmpeg"], paths[photograph], paths["clip"], clip, fps=FPS,
                              scale=scale)
    except (person_clip.BadPicture, subprocess.CalledProcessError) as reason:
        raise Unmeasured(f"no clip of {photograph}: {reason}") from reason


def find_paths(build, tools):
    """The programs and files that the pushes need; each missing one is named in the result."""
    paths = {
        "nexo-push": build / "bin" / "nexo-push",
        "ffprobe": tools / "bin" / "ffprobe",
        "nginx": tools / "bin" / "nginx",
        "ngx_rtmp_module.so": tools / "lib" / "ngx_rtmp_module.so",
        "clip": tools / CLIP,
        "lookup": build / LOOKUP,
    }
    missing = [f"no {name}" for name, path in paths.items() if not path.is_file()]
    return paths, missing


def find_person_paths(paths, tools):
    """Adds what the person's clip is made from; what is missing is named in the result."""
    person = {"photograph": tools / PERSON, "portrait": tools / PORTRAIT,
              "ffmpeg": tools / "bin" / "ffmpeg"}
    paths.update(person)
    return [f"no {name}" for name, path in person.items() if not path.is_file()]


def measure_all(build, tools, seconds, runs=RUNS, keep=None):
    """Every run's figures, or why it has none; the pictures of the pushes beside busy processes
    go into the folder `keep` (by default BUILD/bench/results)."""
    keep = keep or build / "bench" / "results"
    paths, missing = find_paths(build, tools)
    if missing:
        return [entry(run[0], reason=", ".join(missing)) for run in runs]
    results = []
    with tempfile.TemporaryDirectory(prefix="push-bench-") as folder:
        folder = pathlib.Path(folder)
        try:
            clips = {"scene": folder / "clip.y4m", "person": folder / "person.y4m",
                     "portrait": folder / "portrait.y4m"}
            retime_clip(paths["clip"], clips["scene"], FPS)
            # Without a person's clip only the runs that play it go unmeasured.
            unmade = {}
            wanted = {CLIP_OF[effects] for _, _, effects, _ in runs} - {"scene"}
            if wanted:
                missing = ", ".join(find_person_paths(paths, tools))
                for kind in wanted:
                    try:
                        if missing:
                            raise Unmeasured(missing)
                        if kind == "person":
                            make_person_clip(paths, clips["person"])
                        else:
                            make_person_clip(paths, clips["portrait"], "portrait", 1)
                    except Unmeasured as reason:
                        unmade[kind] = str(reason)
            with Nginx(tools, folder) as server:
                for name, source, effects, busy in runs:
                    beside = f", beside {busy} busy processes" if busy else ""
                    print(f"== {name}: {seconds:g} s at {FPS} frames/s{beside}", flush=True)
                    clip = clips[CLIP_OF[effects]]
                    try:
                        if CLIP_OF[effects] in unmade:
                            raise Unmeasured(unmade[CLIP_OF[effects]])
                        figures = measure(name, source, effects, paths, server, clip, seconds,
                                          busy, keep)
                        results.append(entry(name, figures))
                    except Unmeasured as reason:
                        results.append(entry(name, reason=str(reason)))
        except (Unmeasured, OSError) as reason:
            done = {run["name"] for run in results}
            results += [entry(run[0], reason=str(reason)) for run in runs if run[0] not in done]
    return results


def read_files(build, tools):
    """Every file that the pushes read, the person's and the portrait's too."""
    paths, _ = find_paths(build, tools)
    find_person_paths(paths, tools)
    return list(paths.values())


def same_file(a, b):
    """Whether two paths name one file, through links too; False when either does not exist."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def command_line(argv, description, results_file, measure_all, summary, seconds=SECONDS,
                 reads=read_files):
    """What a push measurement does as a program: measures the build's runs, writes them to --out
    (by default BUILD_DIR/bench/results/`results_file`) and prints a line for each. An --out that
    is a file the runs read (`reads` of the build and tools folders) is refused before anything
    runs, with 2. Ends with 1, after a line that says why, when not one run was measured; else
    with 0."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("build", nargs="?", default="build/release", type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=seconds)
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args(argv)
    out = args.out or args.build / "bench" / "results" / results_file
    tools = args.build.parent / "tools"
    for read in reads(args.build.resolve(), tools.resolve()):
        if same_file(out, read):
            parser.error(f"--out {out} is {read}, which the pushes read: name another file")
    results = measure_all(args.build.resolve(), tools.resolve(), args.seconds)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"context": {"load_average": os.getloadavg()},
                               "benchmarks": results}, indent=1) + "\n")
    for run in results:
        if run.get("error_occurred"):
            print(f"{run['name']}: not measured: {run['error_message']}")
        else:
            print(f"{run['name']}: {summary(run)}")
    if not results or all(run.get("error_occurred") for run in results):
        reasons = list(dict.fromkeys(run["error_message"] for run in results)) or ["no run"]
        print(f"{pathlib.Path(results_file).stem}: nothing was measured: {'; '.join(reasons)}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    return command_line(
        argv, __doc__.splitlines()[0], "push_bench.json", measure_all,
        lambda run: f"{run['fps']:.1f} frames/s, {run['dropped']} of {run['sent']} dropped, "
                    f"{run.get('drops', '?')} drops told, "
                    f"{run['cores']:.2f} cores, {run['cpu_ms_per_picture']:.1f} ms of processor "
                    f"a picture, on cores {run['pinned_cpus']} at load {run['load_average']:.1f}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
