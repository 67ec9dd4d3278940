#!/usr/bin/env python3
"""Accounts for the pictures of the push's rarer roads, against what the server kept.

    scripts/push_roads.py [--only NAME[,NAME...]] [BUILD_DIR]

Each road is one nexo-push of media/cockatoo.y4m (1280x720, 20 pictures a second) with a tone, to
an nginx of the build's tools on loopback (RTMP, each connection recorded to a file of its own) or
to nexo-vrtc-peer (vrtc), with something done to it on the way:
  fallback          the vrtc server refuses with 611 and the push falls back to RTMP (--fallback)
  fallback-stop     the same, stopped (SIGINT) as it tells of the fall back
  fallback-first    the same, stopped as its first picture is told sent
  vrtc              a clean vrtc push of 8 s
  vrtc-first        a vrtc push stopped as its first picture is told sent
  vrtc-refused      the vrtc server refuses every publish with 403
  vrtc-back         the vrtc server is killed 3 s in and listens again on its port 2 s later
  vrtc-stop         the vrtc server is killed 3 s in and the push stopped 3 s later
  rtmp-back         nginx is killed 3 s in and listens again on its port 1 s later
  rtmp-stop         nginx is killed 3 s in and the push stopped 2 s later, as it reconnects
  external-fast     the application's own pictures (--external) from a 40 a second clip at --fps 20
  external-slow     the same from a 10 a second clip at --fps 20
For each: the library log's "push ended" count of pictures given, sent and lost (as the transport
settled it once it had stopped, when it did), the last status
line's drops, and the pictures that the server recorded (ffprobe's packets of each recording) or
that the peer wrote (decoded). A road balances when given = sent + lost and the server kept as
many as were sent. Servers are ended by their own process ids.
"""

import argparse
import json
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import push_bench  # noqa: E402

PUSH_LIMIT_S = 120


class Nginx(push_bench.Nginx):
    """push_bench's nginx, with each connection's recording in a file of its own."""

    def _start(self, port):
        (self.folder / "nginx.pid").unlink(missing_ok=True)
        (self.folder / "nginx.conf").write_text(
            f'load_module "{self.module}";\n'
            "daemon off; master_process off; pid nginx.pid; error_log error.log info; events {}\n"
            f"rtmp {{ access_log off; server {{ listen 127.0.0.1:{port}; ping 0; timeout 10m;\n"
            "  application live { live on; record all; record_unique on;\n"
            f'    record_path "{self.folder}"; }}\n'
            "} }\n")
        self.process = subprocess.Popen(
            [str(self.program), "-p", str(self.folder), "-c", "nginx.conf", "-e", "error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listening = lambda: (self.folder / "nginx.pid").exists()
        push_bench.wait_for(lambda: listening() or self.process.poll() is not None,
                            push_bench.SERVER_PATIENCE_S)
        if listening() and self.process.poll() is None:
            self.port = port
            return True
        self.stop()
        return False

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process = None

    def recorded(self, ffprobe):
        return [count(ffprobe, path) for path in sorted(self.folder.glob("*.flv"))]


class Peer:
    """nexo-vrtc-peer on a free loopback port, or on `port`."""

    def __init__(self, program, folder, *extra, port=0):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen(
            [str(program), "--port", str(port), "--out", str(folder), *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.url = line[line.find("vrtc://"):].strip()
        self.port = int(re.search(r":(\d+)", self.url[len("vrtc://"):]).group(1))

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait()

    def pictures(self, ffprobe):
        video = self.folder / "video.h264"
        return count(ffprobe, video, frames=True) if video.exists() else 0


def count(ffprobe, path, frames=False):
    entry = "nb_read_frames" if frames else "nb_read_packets"
    out = subprocess.run(
        [str(ffprobe), "-v", "error", "-select_streams", "v",
         "-count_frames" if frames else "-count_packets", "-show_entries", f"stream={entry}",
         "-of", "csv=p=0", str(path)], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out and out[0].isdigit() else 0


def push(program, args, folder, actions=()):
    """Runs nexo-push; each action (seconds or an event's name, then a function) runs once its
    time has come or the event has been printed."""
    logs = folder / "log"
    logs.mkdir(parents=True, exist_ok=True)
    process = subprocess.Popen([str(program), "--json", "--log-dir", str(logs), *args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    began = time.monotonic()
    printed = []
    reader = threading.Thread(target=lambda: printed.extend(process.stdout))
    reader.start()
    for when, action in actions:
        due = (lambda: time.monotonic() - began >= when) if isinstance(when, (int, float)) else (
            lambda: any(f'"event":"{when}"' in line for line in list(printed)))
        while process.poll() is None and not due():
            time.sleep(0.01)
        action(process)
    try:
        process.wait(timeout=PUSH_LIMIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    reader.join()
    process.stderr.read()
    drops = None
    for line in printed:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "status" and "drops" in event:
            drops = event["drops"]
    ended = []
    for log in sorted(path for path in logs.rglob("*") if path.is_file()):
        for found in re.finditer(
                r"push ended: (?:(\d+) pictures given, )?(\d+) sent, (\d+) lost(, once the "
                r"transport had stopped)?", log.read_text(errors="replace")):
            given, sent, lost, settled = found.groups()
            if settled and ended:
                # The transport's own count once it had stopped replaces the push's.
                ended[-1] = (ended[-1][0], int(sent), int(lost))
            elif given:
                ended.append((int(given), int(sent), int(lost)))
    return {"exit": process.returncode, "drops": drops, "ended": ended}


def stop_push(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)


def run_road(name, paths, folder):
    clip = paths["clip"]
    common = ["--video", str(clip)]
    ffprobe = paths["ffprobe"]
    (folder / "nginx").mkdir()
    with Nginx(paths["tools"], folder / "nginx") as nginx:
        kept = {}
        if name.startswith("fallback") or name.startswith("vrtc"):
            refuse = {"fallback": ["--refuse", "611"], "vrtc-refused": ["--refuse", "403"]}.get(
                name.split("-")[0] if name.startswith("fallback") else name, [])
            peers = [Peer(paths["peer"], folder / "peer0", *refuse)]
            args = common + ["--duration", "14" if name in ("vrtc-back",) else "8"]
            if name.startswith("fallback"):
                args += ["--fallback", nginx.url("fallback")]
            actions = {
                "fallback-stop": [("fallbackToRtmp", stop_push)],
                "fallback-first": [("firstFramePushed", stop_push)],
                "vrtc-first": [("firstFramePushed", stop_push)],
                "vrtc-back": [(3, lambda _: peers[0].stop(signal.SIGKILL)),
                              (5, lambda _: peers.append(Peer(paths["peer"], folder / "peer1",
                                                              port=peers[0].port)))],
                "vrtc-stop": [(3, lambda _: peers[0].stop(signal.SIGKILL)), (6, stop_push)],
            }.get(name, [])
            result = push(paths["nexo-push"], args + [peers[0].url], folder / "push", actions)
            for peer in peers:
                peer.stop()
            kept["peer"] = [peer.pictures(ffprobe) for peer in peers]
        elif name.startswith("rtmp"):
            servers = [nginx]
            port = nginx.port

            def again(_):
                server = Nginx(paths["tools"], folder / "nginx")
                server._start(port)
                servers.append(server)

            actions = [(3, lambda _: nginx.kill())]
            actions += [(4, again)] if name == "rtmp-back" else [(5, stop_push)]
            result = push(paths["nexo-push"], common + ["--duration", "14", nginx.url("road")],
                          folder / "push", actions)
            # The killed server's connection never leaves its log, so idleness cannot be read
            # there: the restarted one is given time to close its recording, then ended.
            time.sleep(2)
            for server in servers[1:]:
                server.stop()
        else:
            fps = 40 if name == "external-fast" else 10
            retimed = folder / f"clip{fps}.y4m"
            push_bench.retime_clip(clip, retimed, fps)
            args = ["--video", str(retimed), "--external", "--fps", "20", "--duration", "8"]
            result = push(paths["nexo-push"], args + [nginx.url("road")], folder / "push")
        if not name.startswith("rtmp"):
            nginx.wait_until_idle()
        if not name.startswith("vrtc"):
            kept["recorded"] = nginx.recorded(ffprobe)
    result.update(kept)
    return result


ROADS = ("fallback", "fallback-stop", "fallback-first", "vrtc", "vrtc-first", "vrtc-refused", "vrtc-back",
         "vrtc-stop", "rtmp-back", "rtmp-stop", "external-fast", "external-slow")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(ROADS))
    parser.add_argument("build", nargs="?", default="build/release")
    options = parser.parse_args(argv)
    build = pathlib.Path(options.build).resolve()
    tools = build.parent / "tools"
    paths = {"nexo-push": build / "bin" / "nexo-push", "peer": build / "bin" / "nexo-vrtc-peer",
             "ffprobe": tools / "bin" / "ffprobe", "tools": tools,
             "clip": tools / "media" / "cockatoo.y4m"}
    needed = dict(paths, nginx=tools / "bin" / "nginx",
                  **{"ngx_rtmp_module.so": tools / "lib" / "ngx_rtmp_module.so"})
    needed.pop("tools")
    missing = [f"no {name} ({path})" for name, path in needed.items() if not path.is_file()]
    if missing:
        sys.exit(f"push_roads: {', '.join(missing)}; make builds the programs and "
                 "scripts/setup.sh provides the tools")
    for name in options.only.split(","):
        if name not in ROADS:
            parser.error(f"no road {name}; the roads are {', '.join(ROADS)}")
        with tempfile.TemporaryDirectory() as folder:
            result = run_road(name, paths, pathlib.Path(folder))
        print(f"{name}: exit {result['exit']}, given/sent/lost {result['ended']}, drops "
              f"{result['drops']}, recorded {result.get('recorded')}, peer {result.get('peer')}",
              flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
