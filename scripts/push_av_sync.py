#!/usr/bin/env python3
"""Measures how far a push's picture lies from its sound in the recording, on both roads in.

    scripts/push_av_sync.py [--size WxH] [--effects LIST] [--busy K] [BUILD_DIR]

A 320x180 clip (or one of --size) at 30 pictures a second flashes white every 2 s, and a sound
file beeps at 1 kHz at the same instants. nexo-push plays both for 9 s to a local nginx, once from
the simulated camera and microphone and once as an application's own media (--external), pinned
with taskset to the cores in NEXO_BENCH_CPUS (by default 12-14), with nexo-push's --effects LIST if
given, and beside K processes that only spin on the same cores with --busy K. ffmpeg decodes the
recording; each flash's time minus the nearest beep's onset is printed in milliseconds (positive:
the picture is late).
"""

import argparse
import math
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import push_bench  # noqa: E402

WIDTH, HEIGHT, FPS, LOOP_S, RATE = 320, 180, 30, 2, 48000
CLIP_S = 4
BEEP_S = 0.06
LOUD = 4000  # A sample above this is the beep.
SILENT_BEFORE_BEEP = RATE // 10
PUSH_S = 9


def write_clip(path, width, height):
    with open(path, "wb") as clip:
        clip.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n"
                   % (width, height, FPS))
        for number in range(FPS * CLIP_S):
            luma = 255 if number % (LOOP_S * FPS) == 0 else 0
            clip.write(b"FRAME\n" + bytes([luma]) * (width * height)
                       + bytes([128]) * (width * height // 2))


def write_sound(path):
    samples = bytearray()
    for index in range(RATE * CLIP_S):
        time = (index % (LOOP_S * RATE)) / RATE
        value = int(12000 * math.sin(2 * math.pi * 1000 * time)) if time < BEEP_S else 0
        samples += struct.pack("<h", value)
    header = (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
              + b"data" + struct.pack("<I", len(samples)))
    pathlib.Path(path).write_bytes(header + samples)


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, check=True)


def flashes(tools, recording, width, height):
    times = [float(line) for line in run(
        tools / "bin" / "ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
        "frame=pts_time", "-of", "csv=p=0", recording).stdout.split()]
    luma = run(tools / "bin" / "ffmpeg", "-v", "error", "-i", recording, "-fps_mode",
               "passthrough", "-pix_fmt", "gray", "-f", "rawvideo", "-").stdout
    size = width * height
    bright = [luma[i * size + size // 2] > 128 for i in range(len(times))]
    return [times[i] for i in range(len(times)) if bright[i] and (i == 0 or not bright[i - 1])]


def beeps(tools, recording):
    first = run(tools / "bin" / "ffprobe", "-v", "error", "-select_streams", "a",
                "-show_entries", "packet=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0",
                recording).stdout.split()[0].strip(b",")
    pcm = run(tools / "bin" / "ffmpeg", "-v", "error", "-i", recording, "-map", "0:a", "-ac",
              "1", "-ar", str(RATE), "-f", "s16le", "-").stdout
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    onsets, quiet = [], 0
    for index, value in enumerate(samples):
        if abs(value) <= LOUD:
            quiet += 1
            continue
        if quiet > SILENT_BEFORE_BEEP:
            onsets.append(float(first) + index / RATE)
        quiet = 0
    return onsets


def size_of(text):
    """WIDTH and HEIGHT from "WxH", both even and positive."""
    width, _, height = text.partition("x")
    if not (width.isdigit() and height.isdigit()) or int(width) % 2 or int(height) % 2 \
            or not int(width) or not int(height):
        raise argparse.ArgumentTypeError(f"{text} is no even WIDTHxHEIGHT")
    return int(width), int(height)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default=f"{WIDTH}x{HEIGHT}", type=size_of,
                        help="the clip's width and height, even, such as 1280x720")
    parser.add_argument("--effects", help="nexo-push's --effects, such as smooth=0.6,white=0.3")
    parser.add_argument("--busy", default=0, type=int, metavar="K",
                        help="processes that only spin on the push's cores meanwhile")
    parser.add_argument("build", nargs="?", default="build/release", type=pathlib.Path)
    arguments = parser.parse_args(argv)
    build = arguments.build.resolve()
    width, height = arguments.size
    tools = (build.parent / "tools").resolve()
    needed = {"nexo-push": build / "bin" / "nexo-push", "nginx": tools / "bin" / "nginx",
              "ngx_rtmp_module.so": tools / "lib" / "ngx_rtmp_module.so",
              "ffmpeg": tools / "bin" / "ffmpeg", "ffprobe": tools / "bin" / "ffprobe"}
    missing = [f"no {name} ({path})" for name, path in needed.items() if not path.is_file()]
    if missing:
        sys.exit(f"push_av_sync: {', '.join(missing)}; make builds the programs and "
                 "scripts/setup.sh provides the tools")
    cpus = os.environ.get("NEXO_BENCH_CPUS", "12-14")
    with tempfile.TemporaryDirectory(prefix="push-av-sync-") as folder:
        folder = pathlib.Path(folder)
        write_clip(folder / "flash.y4m", width, height)
        write_sound(folder / "beep.wav")
        with push_bench.Nginx(tools, folder) as server:
            for road in ("camera", "external"):
                command = ["taskset", "-c", cpus, str(build / "bin" / "nexo-push"), "--video",
                           str(folder / "flash.y4m"), "--audio", str(folder / "beep.wav"),
                           "--duration", str(PUSH_S)]
                if road == "external":
                    command.append("--external")
                if arguments.effects:
                    command += ["--effects", arguments.effects]
                spinners = push_bench.spinners(arguments.busy, cpus)
                try:
                    subprocess.run(command + [server.url(road)], capture_output=True, check=True,
                                   env=dict(os.environ, HOME=str(folder)))
                finally:
                    push_bench.stop(spinners)
                server.wait_until_idle()
                recording = folder / f"{road}.flv"
                sound = beeps(tools, recording)
                nearest = [flash - min(sound, key=lambda beep: abs(beep - flash))
                           for flash in flashes(tools, recording, width, height) if sound]
                # A flash before the sound's first beep has none of its own.
                offsets = [round(1000 * gap, 1) for gap in nearest if abs(gap) < LOOP_S / 2]
                # A flash is one picture: one that the push lost leaves its beep unmatched.
                print(f"{road}: picture minus sound, ms: {offsets} "
                      f"({len(offsets)} of {len(sound)} beeps met their flash)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
