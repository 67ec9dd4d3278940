#!/usr/bin/env python3
"""Pushes once through a link that loses, delays, reorders, caps or parts, and counts the pictures.

    sudo scripts/shaped_link.py [BUILD_DIR] --transport rtmp|vrtc [--external]
        [--effects smooth=0.6,white=0.3,lipstick=0.6] [--loss PERCENT] [--delay MS+JITTER]
        [--reorder] [--cap KBPS@FROM-TO] [--partition FROM-TO] [--seconds N] [--fps N] [--slot N]
        [--out FILE]

The link is scripts/falling_link.py's: three private network namespaces, a vde hub and a
wirefilter between the pusher's and the server's, nginx (of the build's tools) recording the RTMP
push and nexo-vrtc-peer taking the vrtc push. Here the wirefilter also takes the delay with its
jitter (--delay 150+60), lets packets overtake each other (--reorder) and caps the link both ways
from FROM to TO seconds after the push went live (--cap 600@5-20, in kbit/s); nftables drops a
share of the packets each way (--loss) or, from FROM to TO seconds, all of them (--partition
8-13). --slot gives the namespaces and addresses of one run, so that runs of other slots may go at the
same time. The clip (media/cockatoo.y4m unless --clip) is pushed at --fps pictures a second: its
pictures, at another rate, are played from a copy whose header says that rate.

Printed, and written to FILE as JSON: the pictures given, sent and lost as the push's log ended
them (after the transport had stopped), the pictures the server kept, the drops of the last
status line and of the drop events, each event but the status lines with its time since the push
went live and its reason, the rate and target under the cap and the targets after it, and when
the first status line with pictures came after the partition.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import falling_link as link_module  # noqa: E402


def span(text):
    begin, end = text.split("-")
    return float(begin), float(end)


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--transport", choices=("rtmp", "vrtc"), required=True)
    parser.add_argument("--external", action="store_true")
    parser.add_argument("--effects")
    parser.add_argument("--loss", type=float, default=0)
    parser.add_argument("--delay", default="1")
    parser.add_argument("--reorder", action="store_true")
    parser.add_argument("--cap")
    parser.add_argument("--partition", type=span)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--bitrate", type=int, default=1500)
    parser.add_argument("--clip")
    parser.add_argument("--slot", type=int, default=1, choices=range(1, 200))
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.cap:
        kbps, window = args.cap.split("@")
        args.cap = (float(kbps), span(window))
    return args


def clip_at(clip, fps, folder):
    """The clip, or a copy whose header gives `fps`."""
    with open(clip, "rb") as source:
        header = source.readline()
        wanted = re.sub(rb" F\d+:\d+", f" F{fps}:1".encode(), header)
        if wanted == header:
            return clip
        copy = folder / "clip.y4m"
        with open(copy, "wb") as out:
            out.write(wanted)
            shutil.copyfileobj(source, out, 1 << 24)
    return copy


class ShapedLink(link_module.Link):
    """falling_link's link, with a wirefilter that can be told a cap while it runs."""

    def __init__(self, folder, delay, reorder):
        super().__init__(folder)
        self.delay, self.reorder = delay, reorder
        self.management = str(folder / "wirefilter.sock")

    def start(self, command, namespace, log, stdin=subprocess.DEVNULL):
        if command[0] == "wirefilter":
            command = ("wirefilter", "-v", command[2], "-d", self.delay, "-M", self.management,
                       "-c", "300000") + (("-N",) if self.reorder else ())
        return super().start(command, namespace, log, stdin)

    def cap(self, kbps):
        """Caps the link both ways; 0 lifts the cap."""
        with socket.socket(socket.AF_UNIX) as management:
            management.connect(self.management)
            management.recv(4096)
            management.sendall(f"bandwidth {int(kbps * 1000 / 8)}\n".encode())
            management.recv(4096)


def push(args, build, clip, folder, url, shape):
    logs = folder / "log"
    logs.mkdir(parents=True, exist_ok=True)
    command = ["ip", "netns", "exec", link_module.CLIENT, str(build / "bin/nexo-push"), "--json",
               "--video", str(clip), "--bitrate", str(args.bitrate), "--duration",
               str(args.seconds), "--log-dir", str(logs)]
    if args.external:
        command.append("--external")
    if args.effects:
        command += ["--effects", args.effects]
    command.append(url)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, began = [], time.monotonic()

    def read():
        for line in process.stdout:
            if line.startswith("{"):
                lines.append(json.loads(line))

    reader = threading.Thread(target=read)
    reader.start()
    live = None
    while process.poll() is None and time.monotonic() - began < args.seconds + 90:
        if live is None and any(line.get("event") == "status" for line in lines):
            live = time.monotonic()
        if live is not None:
            shape(time.monotonic() - live)
        time.sleep(0.1)
    if process.poll() is None:
        process.kill()
    err = process.stderr.read()
    process.wait()
    reader.join()
    text = "".join(path.read_text(errors="replace") for path in sorted(logs.rglob("*"))
                   if path.is_file())
    ended = None
    found = re.search(r"push ended: (\d+) pictures given, (\d+) sent, (\d+) lost", text)
    if found:
        ended = {"given": int(found[1]), "sent": int(found[2]), "lost": int(found[3])}
        for found in re.finditer(r"push ended: (\d+) sent, (\d+) lost, once", text):
            ended.update(sent=int(found[1]), lost=int(found[2]))
    return {"command": " ".join(command), "exit": process.returncode, "lines": lines,
            "ended": ended, "error": err.strip().splitlines()[-1:]}


def summarise(args, pushed, server, marks):
    lines = pushed["lines"]
    # The pusher's own times, from the first status line on, as the link's changes were timed.
    live = next((line["time"] for line in lines if line.get("event") == "status"), 0)
    figures = [line for line in lines if line.get("event") == "status" and "fps" in line]
    quiet = {"status", "adjustBitrate", "connecting", "previewStarted", "pushStarted",
             "firstFramePreviewed", "firstFramePushed", "pushStopped", "previewStopped",
             "packetsDropped"}
    result = {
        "ended": pushed["ended"], "server": server, "exit": pushed["exit"],
        "status_drops": figures[-1]["drops"] if figures else None,
        "drop_events": sum(line.get("video", 0) for line in lines
                           if line.get("event") == "packetsDropped"),
        "events": [[round(line["time"] - live, 1), line["event"], line.get("reason", "")]
                   for line in lines if line.get("event") not in quiet],
        "link": marks}
    if args.cap:
        begin, end = args.cap[1]
        under = [line for line in figures if begin + 3 <= line["time"] - live < end]
        result["cap"] = {
            "kbps_median": statistics.median(line["kbps"] for line in under) if under else None,
            "target_median":
                statistics.median(line["targetKbps"] for line in under) if under else None,
            "targets_after": [[round(line["time"] - live - end), line["targetKbps"]]
                              for line in figures if line["time"] - live > end][::4]}
    if args.partition:
        end = args.partition[1]
        result["first_pictures_after_part_s"] = next(
            (round(line["time"] - live - end, 1) for line in figures
             if line["time"] - live > end and line["fps"] > 0), None)
    return result


def main():
    args = parse()
    build = pathlib.Path(args.build).resolve()
    tools = build.parent / "tools"
    for program in ("nft", "vde_switch", "wirefilter"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing: install nftables, vde-switch and vde-wirefilter")
    link_module.CLIENT, link_module.SERVER, link_module.LINK = (
        f"nexo-shaped-c{args.slot}", f"nexo-shaped-s{args.slot}", f"nexo-shaped-l{args.slot}")
    link_module.CLIENT_IP, link_module.SERVER_IP = f"10.214.{args.slot}.1", f"10.214.{args.slot}.2"
    # The server's namespace is read when the link is shaped, not when the module was loaded.
    nft = link_module.nft
    link_module.nft = lambda script, namespace=None: nft(script, namespace or link_module.SERVER)
    marks = []
    with tempfile.TemporaryDirectory(prefix="shaped-link-") as temp:
        folder = pathlib.Path(temp)
        clip = clip_at(args.clip or tools / "media/cockatoo.y4m", args.fps, folder)
        with ShapedLink(folder, args.delay, args.reorder) as link:
            nginx = link_module.Nginx(link, tools, folder / "nginx")
            link.set_loss(args.loss * 10)
            state = {"capped": False, "parted": False}

            def shape(elapsed):
                if args.cap:
                    begin, end = args.cap[1]
                    if (begin <= elapsed < end) != state["capped"]:
                        state["capped"] = not state["capped"]
                        link.cap(args.cap[0] if state["capped"] else 0)
                        marks.append([round(elapsed, 1), "cap" if state["capped"] else "uncap"])
                if args.partition:
                    begin, end = args.partition
                    if (begin <= elapsed < end) != state["parted"]:
                        state["parted"] = not state["parted"]
                        link.set_loss(args.loss * 10, parted=state["parted"])
                        marks.append([round(elapsed, 1), "part" if state["parted"] else "unpart"])

            if args.transport == "rtmp":
                url = f"rtmp://{link_module.SERVER_IP}:{link_module.RTMP_PORT}/live/shaped"
                pushed = push(args, build, clip, folder, url, shape)
                link.set_loss(0)
                server = link_module.received_rtmp(tools, nginx, "shaped")
            else:
                peer_out = folder / "peer"
                peer = link.start((str(build / "bin/nexo-vrtc-peer"), "--port",
                                   str(link_module.VRTC_PORT), "--out", str(peer_out)),
                                  link_module.SERVER, "peer.log")
                time.sleep(0.5)
                url = (f"vrtc://{link_module.SERVER_IP}/live/shaped?slb_ip="
                       f"{link_module.SERVER_IP}:{link_module.VRTC_PORT}")
                pushed = push(args, build, clip, folder, url, shape)
                link.set_loss(0)
                time.sleep(1)
                os.killpg(peer.pid, signal.SIGTERM)
                peer.wait(10)
                server = link_module.received_vrtc(tools, peer_out)
                server["peer"] = (folder / "peer.log").read_text().strip().splitlines()[-2:]
    result = summarise(args, pushed, server, marks)
    result["command"] = pushed["command"]
    print(json.dumps(result, indent=1))
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
