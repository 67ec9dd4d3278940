#!/usr/bin/env python3
"""Pushes over a real link between two network namespaces that loses, delays, falls and parts.

    sudo scripts/falling_link.py [--seconds N] [--only rtmp|vrtc] [--out FILE] [BUILD_DIR]

Needs root, nftables (loss and partitions) and vde-switch with vde-wirefilter (delay and jitter,
as the kernel may lack netem). Three namespaces are made and taken down again at the end: the
pusher's, the server's, and the link's between them, in which a vde hub and a wirefilter carry
every frame from one bridge to the other, 40 ms later each way with up to 10 ms of jitter. The
server's namespace drops a share of what crosses the link in either direction with nftables, or
all of it for a partition. nginx (of the build's tools) records the RTMP push; nexo-vrtc-peer,
which listens on its own loopback, takes the vrtc push through a DNAT rule.

For each transport nexo-push plays media/cockatoo.y4m (1280x720, 20 pictures a second, up to
2000 kbit/s) with a tone:
  - through a steady loss of 1, 5, 10 and 20 %, --seconds each;
  - through a link whose loss rises from 0 to 30 % over a minute, then parts for 5 s, comes back
    clean for 20 s, parts for 20 s, and comes back clean for 30 s.
From each push: its status lines (pictures a second, kbit/s, target, drops), its events
(reconnections), its library log's "push ended" count of pictures given, sent and lost, and its
memory, threads and processor time sampled each second; from the server, the pictures and sound
frames that it recorded or received. The figures go to FILE (by default
BUILD_DIR/bench/results/falling_link.json) and a summary to standard output.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLIENT, SERVER, LINK = "nexo-trial-c", "nexo-trial-s", "nexo-trial-l"
CLIENT_IP, SERVER_IP = "10.213.0.1", "10.213.0.2"
DELAY = "40+10"
RTMP_PORT = 1935
VRTC_PORT = 47000
LOSSES = (1, 5, 10, 20)
ECHO = """import socket
s = socket.create_server(("{ip}", {port}))
while True:
    s.accept()[0].close()
"""
CONNECTS = """import socket, time
for _ in range({tries}):
    began = time.monotonic()
    socket.create_connection(("{ip}", {port}), timeout=5).close()
    print(round((time.monotonic() - began) * 1000, 1))
    time.sleep(0.1)
"""


def run(*command, check=True, namespace=None):
    if namespace:
        command = ("ip", "netns", "exec", namespace) + command
    return subprocess.run(command, check=check, capture_output=True, text=True)


def nft(script, namespace=SERVER):
    subprocess.run(("ip", "netns", "exec", namespace, "nft", "-f", "-"), input=script, text=True,
                   check=True, capture_output=True)


class Link:
    """The three namespaces and what joins them."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []

    def __enter__(self):
        self.close()
        try:
            self.make()
        except BaseException:
            self.close()
            raise
        return self

    def make(self):
        for name in (CLIENT, SERVER, LINK):
            run("ip", "netns", "add", name)
            run("ip", "link", "set", "lo", "up", namespace=name)
        run("ip", "link", "add", "c0", "netns", CLIENT, "type", "veth", "peer", "name", "cl",
            "netns", LINK)
        run("ip", "link", "add", "s0", "netns", SERVER, "type", "veth", "peer", "name", "sl",
            "netns", LINK)
        for bridge, port, tap in (("brc", "cl", "ta"), ("brs", "sl", "tb")):
            run("ip", "link", "add", bridge, "type", "bridge", namespace=LINK)
            run("ip", "tuntap", "add", tap, "mode", "tap", namespace=LINK)
            for device in (port, tap):
                run("ip", "link", "set", device, "master", bridge, "up", namespace=LINK)
            run("ip", "link", "set", bridge, "up", namespace=LINK)
        for name, device, address in ((CLIENT, "c0", CLIENT_IP), (SERVER, "s0", SERVER_IP)):
            run("ip", "addr", "add", address + "/24", "dev", device, namespace=name)
            run("ip", "link", "set", device, "up", namespace=name)
        hub = str(self.folder / "hub")
        # Each ends at the end of its standard input, which is kept open.
        self.start(("vde_switch", "--hub", "--tap", "ta", "--sock", hub), LINK, "hub.log",
                   stdin=subprocess.PIPE)
        self.await_path(pathlib.Path(hub) / "ctl")
        self.start(("wirefilter", "-v", hub + ":tap://tb", "-d", DELAY), LINK, "wirefilter.log",
                   stdin=subprocess.PIPE)
        # The peer listens on its own loopback.
        run("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1", namespace=SERVER)
        nft(f"""table ip trial_nat {{
  chain pre {{
    type nat hook prerouting priority -100; udp dport {VRTC_PORT} dnat to 127.0.0.1:{VRTC_PORT};
  }}
}}""")
        self.set_loss(0)

    def start(self, command, namespace, log, stdin=subprocess.DEVNULL):
        out = open(self.folder / log, "w")
        process = subprocess.Popen(("ip", "netns", "exec", namespace) + tuple(command),
                                   stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    @staticmethod
    def await_path(path):
        for _ in range(100):
            if path.exists():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{path} never came")

    def set_loss(self, per_mille, parted=False):
        """Drops `per_mille` of the packets each way, or all of them."""
        verdict = "drop" if parted else f"numgen random mod 1000 < {int(per_mille)} drop"
        nft(f"""table inet trial
delete table inet trial
table inet trial {{
  chain in {{ type filter hook input priority 0; ip saddr {CLIENT_IP} {verdict}; }}
  chain out {{ type filter hook output priority 0; ip daddr {CLIENT_IP} {verdict}; }}
}}""")

    def round_trip_ms(self, port=9000, tries=10):
        """TCP connects from the pusher's side: each takes one round trip."""
        listener = self.start(("python3", "-c", ECHO.format(ip=SERVER_IP, port=port)), SERVER,
                              "listener.log")
        time.sleep(0.5)
        out = run("python3", "-c", CONNECTS.format(ip=SERVER_IP, port=port, tries=tries),
                  check=False, namespace=CLIENT).stdout.split()
        os.killpg(listener.pid, signal.SIGTERM)
        listener.wait()
        times = sorted(float(value) for value in out)
        return {"min": times[0], "median": times[len(times) // 2], "max": times[-1]} \
            if times else None

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.processes = []
        for name in (CLIENT, SERVER, LINK):
            run("ip", "netns", "del", name, check=False)

    def __exit__(self, *_):
        self.close()


def sample(pid, samples, stop):
    """Resident memory, threads and processor time of `pid` each second."""
    tick = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    while not stop.wait(1.0):
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return
        rss = int(re.search(r"VmRSS:\s+(\d+)", status)[1])
        threads = int(re.search(r"Threads:\s+(\d+)", status)[1])
        cpu = (int(fields[11]) + int(fields[12])) / tick
        samples.append({"t": round(time.monotonic() - start, 1), "rss_kb": rss,
                        "threads": threads, "cpu_s": cpu})


def push(build, tools, folder, url, seconds, shape=None):
    """Runs one push; `shape(elapsed)` may change the link while it runs."""
    logs = folder / "log"
    logs.mkdir(parents=True, exist_ok=True)
    command = ("ip", "netns", "exec", CLIENT, str(build / "bin/nexo-push"), "--json",
               "--video", str(tools / "media/cockatoo.y4m"), "--bitrate", "2000",
               "--duration", str(seconds), "--log-dir", str(logs), url)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The program runs as the child of `ip netns exec`, which execs it: the same process.
    samples, stop = [], threading.Event()
    sampler = threading.Thread(target=sample, args=(process.pid, samples, stop))
    sampler.start()
    began = time.monotonic()
    if shape:
        while process.poll() is None and time.monotonic() - began < seconds + 60:
            shape(time.monotonic() - began)
            time.sleep(0.5)
    out, err = process.communicate(timeout=seconds + 120)
    stop.set()
    sampler.join()
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    ended = None
    for log in sorted(path for path in logs.rglob("*") if path.is_file()):
        for found in re.finditer(r"push ended: (\d+) pictures given, (\d+) sent, (\d+) lost",
                                 log.read_text(errors="replace")):
            ended = {"given": int(found[1]), "sent": int(found[2]), "lost": int(found[3])}
    statuses = [line for line in lines if line.get("event") == "status"]
    events = [(line["time"], line["event"]) for line in lines if line.get("event") != "status"]
    return {"exit": process.returncode, "statuses": statuses, "events": events, "ended": ended,
            "last_error": err.strip().splitlines()[-1:] if err.strip() else [],
            "samples": samples}


def ffprobe_count(tools, path, stream, entry="nb_read_packets"):
    flag = "-count_packets" if entry == "nb_read_packets" else "-count_frames"
    out = subprocess.run((str(tools / "bin/ffprobe"), "-v", "error", "-select_streams", stream,
                          flag, "-show_entries", f"stream={entry}", "-of", "csv=p=0", str(path)),
                         capture_output=True, text=True).stdout.strip()
    return int(out.splitlines()[0]) if out and out.splitlines()[0].isdigit() else 0


def first_and_last_times(tools, path, stream):
    out = subprocess.run((str(tools / "bin/ffprobe"), "-v", "error", "-select_streams", stream,
                          "-show_entries", "packet=pts_time", "-of", "csv=p=0", str(path)),
                         capture_output=True, text=True).stdout.split()
    times = [float(value) for value in out if value.replace(".", "").isdigit()]
    return (times[0], times[-1]) if times else None


class Nginx:
    def __init__(self, link, tools, folder):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "nginx.conf").write_text(
            f"load_module {tools / 'lib/ngx_rtmp_module.so'};\n"
            "daemon off; master_process off; pid nginx.pid; error_log error.log info; events {}\n"
            f"rtmp {{ access_log off; server {{ listen {SERVER_IP}:{RTMP_PORT};\n"
            "  ping 0; timeout 10m; max_message 8M;\n"
            f"  application live {{ live on; record all; record_unique on; record_path {folder}; }}"
            "\n} }\n")
        link.start((str(tools / "bin/nginx"), "-p", str(folder), "-c", "nginx.conf", "-e",
                    "error.log"), SERVER, "nginx.log")
        for _ in range(100):
            if (folder / "nginx.pid").exists():
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def recordings(self, stream):
        return sorted(self.folder.glob(f"{stream}-*.flv"))


def received_rtmp(tools, nginx, stream):
    time.sleep(2)  # nginx closes the recording once the client has gone.
    files = nginx.recordings(stream)
    pictures = sum(ffprobe_count(tools, path, "v") for path in files)
    sound = sum(ffprobe_count(tools, path, "a") for path in files)
    result = {"recordings": len(files), "pictures": pictures, "sound_frames": sound}
    if files:
        video = first_and_last_times(tools, files[-1], "v")
        audio = first_and_last_times(tools, files[-1], "a")
        if video and audio:
            # Picture against sound in the last connection's recording: where each starts and
            # ends, in its own stamps.
            result["last_recording_ms"] = {
                "video_first": round(video[0] * 1000), "audio_first": round(audio[0] * 1000),
                "video_last": round(video[1] * 1000), "audio_last": round(audio[1] * 1000)}
    return result


def received_vrtc(tools, folder):
    return {"pictures": ffprobe_count(tools, folder / "video.h264", "v", "nb_read_frames"),
            "sound_frames": ffprobe_count(tools, folder / "audio.aac", "a")}


def summary(name, result):
    statuses = result["push"]["statuses"]
    fps = [status.get("fps", 0) for status in statuses]
    kbps = [status.get("kbps", 0) for status in statuses]
    drops = statuses[-1]["drops"] if statuses else None
    samples = result["push"]["samples"]
    rss = [s["rss_kb"] for s in samples]
    threads = [s["threads"] for s in samples]
    print(f"{name}: exit {result['push']['exit']}, events "
          f"{', '.join(f'{name} {when:.0f} s' for when, name in result['push']['events'] if name != 'adjustBitrate')}")
    print(f"  fps min/median/max {min(fps, default=0)}/{sorted(fps)[len(fps) // 2] if fps else 0}"
          f"/{max(fps, default=0)}, kbps {min(kbps, default=0)}/"
          f"{sorted(kbps)[len(kbps) // 2] if kbps else 0}/{max(kbps, default=0)}, last drops "
          f"{drops}")
    print(f"  push ended {result['push']['ended']}; server {result['server']}")
    if rss:
        print(f"  resident {rss[0]}..{max(rss)}..{rss[-1]} kB, threads {min(threads)}.."
              f"{max(threads)}, processor {samples[-1]['cpu_s']:.1f} s over {samples[-1]['t']} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--only", choices=("rtmp", "vrtc"))
    parser.add_argument("--out")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    tools = build.parent / "tools"
    out = pathlib.Path(args.out) if args.out else build / "bench/results/falling_link.json"
    # The figures are written at the end: over a file the pushes read, it would be lost.
    for read in (build / "bin/nexo-push", build / "bin/nexo-vrtc-peer", tools / "bin/ffprobe",
                 tools / "bin/nginx", tools / "lib/ngx_rtmp_module.so",
                 tools / "media/cockatoo.y4m"):
        try:
            same = os.path.samefile(out, read)
        except OSError:
            same = False
        if same:
            parser.error(f"--out {out} is {read}, which the pushes read: name another file")
    for program in ("nft", "vde_switch", "wirefilter"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing: install nftables, vde-switch and vde-wirefilter")
    results = {"delay": DELAY, "runs": {}}
    with tempfile.TemporaryDirectory(prefix="falling-link-") as temp, Link(pathlib.Path(temp)) \
            as link:
        folder = pathlib.Path(temp)
        results["round_trip_ms"] = link.round_trip_ms()
        print(f"round trip over the link: {results['round_trip_ms']}")
        nginx = Nginx(link, tools, folder / "nginx")
        transports = [args.only] if args.only else ["rtmp", "vrtc"]

        def falling(elapsed):
            if elapsed < 60:
                link.set_loss(elapsed / 60 * 300)
            elif elapsed < 65:
                link.set_loss(0, parted=True)
            elif elapsed < 85:
                link.set_loss(0)
            elif elapsed < 105:
                link.set_loss(0, parted=True)
            else:
                link.set_loss(0)

        plans = [(f"loss{loss}", args.seconds, loss * 10, None) for loss in LOSSES]
        plans.append(("falling", 135, 0, falling))
        for transport in transports:
            for name, seconds, per_mille, shape in plans:
                run_name = f"{transport}/{name}"
                link.set_loss(per_mille)
                stream = f"{transport}_{name}"
                if transport == "rtmp":
                    url = f"rtmp://{SERVER_IP}:{RTMP_PORT}/live/{stream}"
                    pushed = push(build, tools, folder / run_name, url, seconds, shape)
                    link.set_loss(0)
                    server = received_rtmp(tools, nginx, stream)
                else:
                    peer_out = folder / run_name / "peer"
                    peer = link.start((str(build / "bin/nexo-vrtc-peer"), "--port",
                                       str(VRTC_PORT), "--out", str(peer_out)), SERVER,
                                      f"peer_{name}.log")
                    time.sleep(0.5)
                    url = (f"vrtc://{SERVER_IP}/live/{stream}?slb_ip={SERVER_IP}:{VRTC_PORT}")
                    pushed = push(build, tools, folder / run_name, url, seconds, shape)
                    link.set_loss(0)
                    time.sleep(1)
                    os.killpg(peer.pid, signal.SIGTERM)
                    peer.wait(10)
                    server = received_vrtc(tools, peer_out)
                result = {"loss_per_mille": per_mille, "push": pushed, "server": server}
                results["runs"][run_name] = result
                summary(run_name, result)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=1))
    print(f"figures in {out}")


if __name__ == "__main__":
    main()
