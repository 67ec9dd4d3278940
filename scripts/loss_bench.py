#!/usr/bin/env python3
"""Measures vrtc pushes of the real clip through seeded loss on loopback.

    scripts/loss_bench.py [--seconds N] [--out FILE] [BUILD_DIR]

nexo-push sends the clip at 640x360 and 800 kbit/s to nexo-vrtc-peer through a relay of this
script's own, which drops a seeded share of the pusher's RTP datagrams (never its RTCP or
signalling) and notes every RTP datagram that the pusher sent. From those notes come the pictures
sent (the time stamps of the video of every publish, a reconnection's too), the media packets lost
and how long each took to come through in a copy, and the padding lost; and, by the peer's own
rules, what the peer makes of the pictures that got through, which the peer's account at its end
must match.
ffprobe then counts the pictures that the peer wrote, and what it has to say about them.

The figures go to FILE (by default BUILD_DIR/bench/results/loss_bench.json) in the form of the
benchmark programs' JSON, one run a loss, so that bench.py puts them into its table. A missing tool
or a failed push marks its runs as errors with the reason, and the other runs go on; when no run
could be measured, the script ends with 1 and a last line on standard error that says why.
"""

import collections
import pathlib
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import push_bench
from push_bench import Unmeasured, entry

LOSSES = (10, 20)
SECONDS = 12.0
SIZE = "640x360"
BITRATE_KBPS = 800
CLIP = "media/cockatoo.y4m"
SEED = 7

# How long the peer may take to listen, and a push beyond its own length, in seconds.
PEER_PATIENCE_S = 10.0
PUSH_GRACE_S = 60.0
# After the push, for the last resent packets to come through before the peer stops.
SETTLE_S = 2.0
POLL_S = 0.05
RTCP_TYPES = range(192, 224)


# What the peer needs of an RTP packet. `units` are the types of the H.264 units that begin in it;
# `kind` is its payload type, which tells the video of every publish from its sound.
Rtp = collections.namedtuple("Rtp", "ssrc number stamp size marker units kind", defaults=(None,))

STAP_A, FU_A = 24, 28
SEI, SPS, DELIMITER = 6, 7, 9


def unit_types(payload):
    """The types of the H.264 units that begin in a payload: one, several or, past the start of a
    fragmented unit, none."""
    if not payload:
        return ()
    kind = payload[0] & 0x1F
    if kind == FU_A:
        return (payload[1] & 0x1F,) if len(payload) > 1 and payload[1] & 0x80 else ()
    if kind != STAP_A:
        return (kind,)
    types, at = [], 1
    while at + 2 < len(payload):
        types.append(payload[at + 2] & 0x1F)
        at += 2 + struct.unpack_from("!H", payload, at)[0]
    return tuple(types)


def read_rtp(datagram):
    """The fields of an RTP packet (`Rtp`), or None for anything else, RTCP and the signalling that
    it carries included."""
    if len(datagram) < 12 or datagram[0] >> 6 != 2 or datagram[1] in RTCP_TYPES:
        return None
    flags = datagram[0]
    header = 12 + 4 * (flags & 0x0F)
    if flags & 0x10:
        if len(datagram) < header + 4:
            return None
        header += 4 + 4 * struct.unpack_from("!H", datagram, header + 2)[0]
    padding = datagram[-1] if flags & 0x20 else 0
    if header + padding > len(datagram):
        return None
    sequence_number, stamp, ssrc = struct.unpack_from("!HII", datagram, 2)
    payload = datagram[header:len(datagram) - padding]
    return Rtp(ssrc, sequence_number, stamp, len(payload), datagram[1] >= 0x80,
               unit_types(payload), datagram[1] & 0x7F)


def peer_account(records, video):
    """What the peer makes of the video that got through: the pictures of which a packet came, and
    of those the ones it writes, those of which it gives a packet up (what never got through, once
    the push has ended) or whose end never came, and whole ones it leaves out until a key frame.
    It follows the peer's rules: a packet lost between two pictures leaves the next to wait for a
    key frame, as does the start of the push; a key frame starts with its parameter sets."""
    through = {}  # By unwrapped number: the first copy that got through.
    start = highest = None
    for _, dropped, rtp in records:
        if dropped or rtp.ssrc != video or rtp.size == 0:
            continue
        if start is None:
            start = 0 if rtp.number < 256 else rtp.number
            highest = start - 1
        number = highest + (rtp.number - highest + 0x8000) % 0x10000 - 0x8000
        if number >= start:
            through.setdefault(number, rtp)
            highest = max(highest, number)
    account = dict.fromkeys(("received", "written", "incomplete", "behind_a_loss"), 0)
    if start is None:
        return account
    picture = None  # The time stamp of the picture being put together.
    lacks_a_packet = needs_key_frame = has_key_frame = False
    units = []

    def drop_picture():
        nonlocal picture, lacks_a_packet, needs_key_frame
        account["incomplete"] += 1
        picture, lacks_a_packet, needs_key_frame = None, False, True

    for number in range(start, highest + 1):
        rtp = through.get(number)
        if rtp is None:
            lacks_a_packet |= picture is not None
            needs_key_frame = True
            continue
        if picture is not None and picture != rtp.stamp:
            drop_picture()
        if picture is None:
            # A picture whose first packet here continues a unit starts with no unit at all.
            picture, units = rtp.stamp, list(rtp.units) or [None]
            account["received"] += 1
        else:
            units += rtp.units
        if not rtp.marker:
            continue
        picture = None
        if lacks_a_packet:
            account["incomplete"] += 1
            lacks_a_packet = False
            continue
        leading = [kind for kind in units if kind not in (SEI, DELIMITER)]
        key = bool(leading) and leading[0] == SPS
        if needs_key_frame and not key:
            account["behind_a_loss"] += 1
            continue
        needs_key_frame = False
        has_key_frame |= key
        account["written" if has_key_frame else "behind_a_loss"] += 1
    if picture is not None:
        drop_picture()
    return account


def video_streams(records):
    """The video streams, one a publish, in the order they began: the stream that carries the most
    media is video, and so is every stream of its payload type. A reconnection publishes again,
    on streams of its own that start afresh."""
    media_bytes, kinds = {}, {}
    for _, _, rtp in records:
        media_bytes[rtp.ssrc] = media_bytes.get(rtp.ssrc, 0) + rtp.size
        kinds.setdefault(rtp.ssrc, rtp.kind)
    if not media_bytes:
        return []
    kind = kinds[max(media_bytes, key=media_bytes.get)]
    return [ssrc for ssrc in media_bytes if kinds[ssrc] == kind]


def wire_figures(records):
    """What the notes of the relay show: each note is (time in seconds, dropped, RTP fields). Every
    publish of the push counts: its pictures, losses and padding, and what the peer makes of its
    video, which it receives afresh."""
    videos = video_streams(records)
    pictures = set()
    padding = padding_lost = 0
    copies = {}  # By SSRC and number: the time and fate of each copy, in order.
    stamps = {}  # By SSRC and number: the picture's time stamp.
    for at, dropped, (ssrc, number, stamp, size, _, _, _) in records:
        video = ssrc in videos
        if size == 0:
            padding += video
            padding_lost += video and dropped
            continue
        if video:
            pictures.add((ssrc, stamp))
        copies.setdefault((ssrc, number), []).append((at, dropped))
        stamps[ssrc, number] = stamp
    recoveries = []
    unrecovered = 0
    # The pictures of which a packet never got through: the peer cannot write them.
    unrecovered_pictures = set()
    for key, sent in copies.items():
        ssrc = key[0]
        if not sent[0][1]:
            continue
        through = next((at for at, dropped in sent if not dropped), None)
        if through is None:
            unrecovered += 1
            if ssrc in videos:
                unrecovered_pictures.add((ssrc, stamps[key]))
        else:
            recoveries.append((through - sent[0][0]) * 1000)
    recoveries.sort()
    due = dict.fromkeys(("received", "written", "incomplete", "behind_a_loss"), 0)
    for video in videos:
        for name, count in peer_account(records, video).items():
            due[name] += count
    return {
        "sent": len(pictures),
        "padding": padding,
        "padding_lost": padding_lost,
        "lost_media": len(recoveries) + unrecovered,
        "unrecovered": unrecovered,
        "unrecovered_pictures": len(unrecovered_pictures),
        "median_recovery_ms": recoveries[len(recoveries) // 2] if recoveries else 0,
        "longest_recovery_ms": recoveries[-1] if recoveries else 0,
        **{f"due_{name}": count for name, count in due.items()},
    }


class Relay:
    """Stands between the pusher and the peer on loopback and loses a seeded share of what the
    pusher sends of RTP. Runs on a thread of its own until stopped."""

    def __init__(self, peer_port, loss_percent, seed=SEED):
        self.peer = ("127.0.0.1", peer_port)
        self.loss = loss_percent / 100
        self.random = random.Random(seed)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.records = []
        self.pusher = None
        self.start = time.monotonic()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()
        self.front.close()
        self.back.close()

    def _run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.front, self.back], [], [], POLL_S)
            for sock in ready:
                datagram, sender = sock.recvfrom(65536)
                if sock is self.back:
                    if self.pusher is not None:
                        self.front.sendto(datagram, self.pusher)
                    continue
                self.pusher = sender
                rtp = read_rtp(datagram)
                dropped = rtp is not None and self.random.random() < self.loss
                if rtp is not None:
                    self.records.append((time.monotonic() - self.start, dropped, rtp))
                if not dropped:
                    self.back.sendto(datagram, self.peer)


def probe(ffprobe, video):
    """The pictures that ffprobe decodes of the peer's file, and how many lines it complained."""
    result = subprocess.run(
        [str(ffprobe), "-v", "warning", "-count_frames", "-show_entries", "stream=nb_read_frames",
         "-of", "csv=p=0", str(video)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    count = result.stdout.strip()
    if result.returncode != 0 or not count.isdigit():
        raise Unmeasured("ffprobe cannot read what the peer wrote: " + result.stderr.strip()[-200:])
    return int(count), len(result.stderr.splitlines())


def stop(process):
    """Ends a program that this script started, by its own process id."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.communicate(timeout=PEER_PATIENCE_S)[0]
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[0]


def push_through(relay, command, environment, seconds, pictures):
    """Runs a push to its end, or, given `pictures`, until the wire shows that many pictures sent
    (or its length and the grace have passed) and then stops it as Ctrl-C does. Returns its exit
    code and its standard error."""
    with tempfile.TemporaryFile("w+") as err:
        push = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, text=True, env=environment)
        try:
            deadline = time.monotonic() + seconds + PUSH_GRACE_S
            while pictures and push.poll() is None and time.monotonic() < deadline and \
                    wire_figures(list(relay.records))["sent"] < pictures:
                time.sleep(POLL_S)
            if pictures and push.poll() is None:
                push.send_signal(signal.SIGINT)
            push.wait(timeout=max(deadline - time.monotonic(), 0) + PEER_PATIENCE_S)
        finally:
            if push.poll() is None:
                push.kill()
                push.wait()
        err.seek(0)
        return push.returncode, err.read()


def measure(paths, folder, loss_percent, seconds, pictures=None):
    out = folder / f"loss{loss_percent}"
    peer = subprocess.Popen(
        [str(paths["nexo-vrtc-peer"]), "--port", "0", "--out", str(out),
         "--duration", f"{seconds + PUSH_GRACE_S + PEER_PATIENCE_S + SETTLE_S:g}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready, _, _ = select.select([peer.stdout], [], [], PEER_PATIENCE_S)
        line = peer.stdout.readline() if ready else ""
        port = re.search(r"slb_ip=127\.0\.0\.1:(\d+)", line)
        if port is None:
            raise Unmeasured("nexo-vrtc-peer does not listen")
        with Relay(int(port.group(1)), loss_percent) as relay:
            url = f"vrtc://127.0.0.1/live/loss?slb_ip=127.0.0.1:{relay.port}"
            command = [str(paths["nexo-push"]), "--video", str(paths["clip"]), "--size", SIZE,
                       "--bitrate", str(BITRATE_KBPS), "--duration", f"{seconds:g}", url]
            if pictures:
                command[-3:-1] = ["--duration", f"{seconds + PUSH_GRACE_S:g}"]
            started = time.monotonic()
            # What the library keeps of its own, such as its device id, stays in the folder.
            code, err = push_through(relay, command,
                                     push_bench.push_environment(folder, push_bench.CAMERA),
                                     seconds, pictures)
            wall = time.monotonic() - started
            if code != 0:
                complaint = err.strip().splitlines()
                raise Unmeasured(f"nexo-push exit {code}: " + (complaint[-1] if complaint else ""))
            time.sleep(SETTLE_S)
            records = list(relay.records)
        said = stop(peer)
    except subprocess.TimeoutExpired:
        stop(peer)
        raise Unmeasured(f"the push did not end within {seconds + PUSH_GRACE_S:.0f} s")
    except BaseException:
        stop(peer)
        raise
    written = re.search(r"video frames: (\d+)", said)
    account = re.search(r"pictures: (\d+) received, (\d+) written, (\d+) with a packet missing, "
                        r"(\d+) whole but left out until a key frame", said)
    figures = wire_figures(records)
    figures["peer_frames"] = int(written.group(1)) if written else 0
    for name, count in zip(("received", "written", "incomplete", "behind_a_loss"),
                           account.groups() if account else (0, 0, 0, 0)):
        figures[f"peer_{name}"] = int(count)
    figures["written"], figures["ffprobe_warnings"] = probe(paths["ffprobe"], out / "video.h264")
    if figures["sent"] == 0:
        raise Unmeasured("the wire shows no picture")
    return {"real_time": wall * 1e9, "loss_percent": loss_percent, **figures}


def find_paths(build, tools):
    """The programs and files that the pushes need, by the names that say which is missing."""
    return {
        "nexo-push": build / "bin" / "nexo-push",
        "nexo-vrtc-peer": build / "bin" / "nexo-vrtc-peer",
        "ffprobe": tools / "bin" / "ffprobe",
        "clip": tools / CLIP,
    }


def measure_all(build, tools, seconds, losses=LOSSES, pictures=None):
    paths = find_paths(build, tools)
    missing = ", ".join(f"no {name}" for name, path in paths.items() if not path.is_file())
    names = [f"VrtcLoss/{loss}" for loss in losses]
    if missing:
        return [entry(name, reason=missing) for name in names]
    results = []
    with tempfile.TemporaryDirectory(prefix="loss-bench-") as folder:
        for name, loss in zip(names, losses):
            print(f"== {name}: {seconds:g} s, {loss} % of the pusher's RTP lost", flush=True)
            try:
                results.append(
                    entry(name, measure(paths, pathlib.Path(folder), loss, seconds, pictures)))
            except (Unmeasured, OSError) as reason:
                results.append(entry(name, reason=str(reason)))
    return results


def main(argv):
    return push_bench.command_line(
        argv, __doc__.splitlines()[0], "loss_bench.json", measure_all,
        lambda run: f"{run['written']} of {run['sent']} pictures written, {run['ffprobe_warnings']} "
                    f"ffprobe messages, {run['lost_media']} media packets lost, the longest back "
                    f"after {run['longest_recovery_ms']:.0f} ms",
        seconds=SECONDS, reads=lambda build, tools: list(find_paths(build, tools).values()))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
