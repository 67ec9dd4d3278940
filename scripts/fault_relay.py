#!/usr/bin/env python3
"""A loopback relay that gives a push the faults of a bad network, for trials by hand.

    scripts/fault_relay.py udp|tcp LISTEN_PORT SERVER_PORT [--delay MS] [--jitter MS]
        [--loss PERCENT] [--duplicate PERCENT] [--burst START,SECONDS]
        [--cap BIT/S,START,SECONDS]... [--stall START,SECONDS] [--reset AT] [--half-close AT]

It listens on 127.0.0.1:LISTEN_PORT and passes what the pusher sends to 127.0.0.1:SERVER_PORT,
and the server's answers back. Times are seconds from the first datagram or connection:

  --delay    holds every datagram, both ways, this many milliseconds (udp)
  --jitter   adds up to this many milliseconds more to each datagram on its way to the server, so
             that datagrams overtake each other (udp; a seeded sequence, the same in every run)
  --loss     drops this share of the datagrams, each way (udp; seeded, the same in every run)
  --duplicate
             sends this share of the datagrams twice, each way (udp; seeded)
  --burst    drops every datagram on its way to the server for that long (udp)
  --cap      lets at most BIT/S through towards the server for that long; a datagram that would
             wait more than a second is dropped, a connection's data waits. Given again, the caps
             follow each other (a bandwidth that changes mid-push)
  --stall    passes nothing either way for that long, then carries on
  --reset    ends every connection open at that time with a reset, both ways (tcp)
  --half-close
             at that time, ends what the server sends on every open connection, as a server that
             shut its side down, and goes on passing what the pusher sends (tcp)

A vrtc push through it, to the peer on port 1106:

    build/release/bin/nexo-vrtc-peer --port 1106 --out build/vrtc --duration 30 &
    scripts/fault_relay.py udp 1107 1106 --cap 600000,4,10 &
    build/release/bin/nexo-push --video build/tools/media/cockatoo.y4m --bitrate 1500 \
      --duration 24 'vrtc://127.0.0.1/live/demo?slb_ip=127.0.0.1:1107'

For RTMP the server is an nginx (as `make run` starts one) and the URL names the relay's port. On
SIGINT or SIGTERM it prints what it dropped and passed, and ends.
"""

import argparse
import heapq
import random
import select
import signal
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
CAP_QUEUE_SECONDS = 1.0


def span(text, fields):
    values = [float(value) for value in text.split(",")] if text else None
    if values is not None and len(values) != fields:
        raise argparse.ArgumentTypeError(f"{text!r} needs {fields} numbers")
    return values


class Schedule:
    def __init__(self, args):
        self.start = None
        self.burst = span(args.burst, 2)
        self.stall = span(args.stall, 2)
        self.caps = [span(cap, 3) for cap in args.cap]

    def begin(self):
        if self.start is None:
            self.start = time.monotonic()

    def within(self, window):
        if not window or self.start is None:
            return False
        elapsed = time.monotonic() - self.start
        return window[0] <= elapsed < window[0] + window[1]

    def cap_bps(self):
        """The cap in force now, 0 for none."""
        for cap in self.caps:
            if self.within(cap[1:]):
                return cap[0]
        return 0

    def at(self, seconds):
        return self.start is not None and time.monotonic() - self.start >= seconds


def relay_udp(args, schedule, counts):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((HOST, args.listen))
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    upstream.bind((HOST, 0))
    rand = random.Random(1)
    pusher = None
    due = []  # (time, order, socket, datagram, address)
    order = 0
    link_free = 0.0
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else 0.5
        readable, _, _ = select.select([listener, upstream], [], [], timeout)
        for sock in readable:
            datagram, address = sock.recvfrom(65536)
            now = time.monotonic()
            if sock is listener:
                schedule.begin()
                pusher = address
                if (schedule.within(schedule.stall) or schedule.within(schedule.burst) or
                        rand.uniform(0, 100) < args.loss):
                    counts["dropped up"] += 1
                    continue
                when = now + (args.delay + rand.uniform(0, args.jitter)) / 1000
                cap_bps = schedule.cap_bps()
                if cap_bps:
                    start = max(link_free, now)
                    if start - now > CAP_QUEUE_SECONDS:
                        counts["dropped up"] += 1
                        continue
                    link_free = start + len(datagram) * 8 / cap_bps
                    when = max(when, link_free + args.delay / 1000)
                target, out, key = (HOST, args.server), upstream, "passed up"
            else:
                if (pusher is None or schedule.within(schedule.stall) or
                        rand.uniform(0, 100) < args.loss):
                    counts["dropped down"] += 1
                    continue
                when = now + args.delay / 1000
                target, out, key = pusher, listener, "passed down"
            copies = 2 if rand.uniform(0, 100) < args.duplicate else 1
            counts[key] += copies
            for _ in range(copies):
                order += 1
                heapq.heappush(due, (when, order, out, datagram, target))
        while due and due[0][0] <= time.monotonic():
            _, _, out, datagram, target = heapq.heappop(due)
            out.sendto(datagram, target)


def pump(source, sink, up, args, schedule, counts, link):
    window_start, window_bits = time.monotonic(), 0
    while True:
        try:
            data = source.recv(4096)
        except OSError:
            break
        if not data:
            break
        while schedule.within(schedule.stall):
            time.sleep(0.01)
        while up and schedule.cap_bps():
            elapsed = time.monotonic() - window_start
            if elapsed > 1:
                window_start, window_bits = time.monotonic(), 0
                continue
            if window_bits + len(data) * 8 <= schedule.cap_bps() * max(elapsed, 0.05):
                break
            time.sleep(0.005)
        if not up and link["half closed"]:
            counts["dropped down"] += len(data)
            continue
        window_bits += len(data) * 8
        try:
            sink.sendall(data)
        except OSError:
            break
        counts["passed up" if up else "passed down"] += len(data)
    for sock in (source, sink):
        try:
            if link["reset"]:
                sock.close()
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def break_links(args, schedule, links, lock):
    """Resets or half-closes the connections open at the times given, once each."""
    reset_done = half_close_done = False
    while not (reset_done or args.reset is None) or not (half_close_done or
                                                          args.half_close is None):
        time.sleep(0.01)
        with lock:
            if not reset_done and args.reset is not None and schedule.at(args.reset):
                reset_done = True
                for link in links:
                    link["reset"] = True
                    for sock in (link["client"], link["server"]):
                        # A linger of 0 makes the close send a reset; the pumps close once
                        # their reads end.
                        try:
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                            struct.pack("ii", 1, 0))
                            sock.shutdown(socket.SHUT_RD)
                        except OSError:
                            pass
                links.clear()
            if (not half_close_done and args.half_close is not None and
                    schedule.at(args.half_close)):
                half_close_done = True
                for link in links:
                    link["half closed"] = True
                    try:
                        link["client"].shutdown(socket.SHUT_WR)
                    except OSError:
                        pass


def relay_tcp(args, schedule, counts):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, args.listen))
    listener.listen(4)
    links, lock = [], threading.Lock()
    threading.Thread(target=break_links, args=(args, schedule, links, lock), daemon=True).start()
    while True:
        client, _ = listener.accept()
        schedule.begin()
        server = socket.create_connection((HOST, args.server))
        link = {"client": client, "server": server, "half closed": False, "reset": False}
        with lock:
            links.append(link)
        for a, b, up in ((client, server, True), (server, client, False)):
            # Small buffers, so that a cap or a stall reaches the pusher's socket soon.
            a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            threading.Thread(target=pump, args=(a, b, up, args, schedule, counts, link),
                             daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("protocol", choices=("udp", "tcp"))
    parser.add_argument("listen", type=int)
    parser.add_argument("server", type=int)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--jitter", type=float, default=0)
    parser.add_argument("--burst", default="")
    parser.add_argument("--loss", type=float, default=0)
    parser.add_argument("--duplicate", type=float, default=0)
    parser.add_argument("--cap", action="append", default=[])
    parser.add_argument("--stall", default="")
    parser.add_argument("--reset", type=float)
    parser.add_argument("--half-close", type=float)
    args = parser.parse_args()
    try:
        schedule = Schedule(args)
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    if args.protocol == "tcp" and (args.delay or args.jitter or args.burst or args.loss or
                                   args.duplicate):
        parser.error("--delay, --jitter, --loss, --duplicate and --burst are for udp")
    if args.protocol == "udp" and (args.reset is not None or args.half_close is not None):
        parser.error("--reset and --half-close are for tcp")
    counts = {"passed up": 0, "dropped up": 0, "passed down": 0, "dropped down": 0}

    def finish(*_):
        unit = "bytes" if args.protocol == "tcp" else "datagrams"
        print(f"{unit}: " + ", ".join(f"{key} {value}" for key, value in counts.items()),
              file=sys.stderr)
        sys.exit(0)

    signal.signal(signal.SIGINT, finish)
    signal.signal(signal.SIGTERM, finish)
    (relay_udp if args.protocol == "udp" else relay_tcp)(args, schedule, counts)


if __name__ == "__main__":
    main()
