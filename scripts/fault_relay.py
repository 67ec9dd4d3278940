#!/usr/bin/env python3
"""A loopback relay that gives a push the faults of a bad network, for trials by hand.

    scripts/fault_relay.py udp|tcp LISTEN_PORT SERVER_PORT [--delay MS] [--jitter MS]
        [--burst START,SECONDS] [--cap BIT/S,START,SECONDS] [--stall START,SECONDS]

It listens on 127.0.0.1:LISTEN_PORT and passes what the pusher sends to 127.0.0.1:SERVER_PORT,
and the server's answers back. Times are seconds from the first datagram or connection:

  --delay    holds every datagram, both ways, this many milliseconds (udp)
  --jitter   adds up to this many milliseconds more to each datagram on its way to the server, so
             that datagrams overtake each other (udp; a seeded sequence, the same in every run)
  --burst    drops every datagram on its way to the server for that long (udp)
  --cap      lets at most BIT/S through towards the server for that long; a datagram that would
             wait more than a second is dropped, a connection's data waits
  --stall    passes nothing either way for that long, then carries on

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
        cap = span(args.cap, 3)
        self.cap_bps, self.cap = (cap[0], cap[1:]) if cap else (0, None)

    def begin(self):
        if self.start is None:
            self.start = time.monotonic()

    def within(self, window):
        if not window or self.start is None:
            return False
        elapsed = time.monotonic() - self.start
        return window[0] <= elapsed < window[0] + window[1]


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
                if schedule.within(schedule.stall) or schedule.within(schedule.burst):
                    counts["dropped up"] += 1
                    continue
                when = now + (args.delay + rand.uniform(0, args.jitter)) / 1000
                if schedule.within(schedule.cap):
                    start = max(link_free, now)
                    if start - now > CAP_QUEUE_SECONDS:
                        counts["dropped up"] += 1
                        continue
                    link_free = start + len(datagram) * 8 / schedule.cap_bps
                    when = max(when, link_free + args.delay / 1000)
                target, out, key = (HOST, args.server), upstream, "passed up"
            else:
                if pusher is None or schedule.within(schedule.stall):
                    counts["dropped down"] += 1
                    continue
                when = now + args.delay / 1000
                target, out, key = pusher, listener, "passed down"
            counts[key] += 1
            order += 1
            heapq.heappush(due, (when, order, out, datagram, target))
        while due and due[0][0] <= time.monotonic():
            _, _, out, datagram, target = heapq.heappop(due)
            out.sendto(datagram, target)


def pump(source, sink, up, args, schedule, counts):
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
        while up and schedule.within(schedule.cap):
            elapsed = time.monotonic() - window_start
            if elapsed > 1:
                window_start, window_bits = time.monotonic(), 0
                continue
            if window_bits + len(data) * 8 <= schedule.cap_bps * max(elapsed, 0.05):
                break
            time.sleep(0.005)
        window_bits += len(data) * 8
        try:
            sink.sendall(data)
        except OSError:
            break
        counts["passed up" if up else "passed down"] += len(data)
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay_tcp(args, schedule, counts):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, args.listen))
    listener.listen(4)
    while True:
        client, _ = listener.accept()
        schedule.begin()
        server = socket.create_connection((HOST, args.server))
        for a, b, up in ((client, server, True), (server, client, False)):
            # Small buffers, so that a cap or a stall reaches the pusher's socket soon.
            a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            threading.Thread(target=pump, args=(a, b, up, args, schedule, counts),
                             daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("protocol", choices=("udp", "tcp"))
    parser.add_argument("listen", type=int)
    parser.add_argument("server", type=int)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--jitter", type=float, default=0)
    parser.add_argument("--burst", default="")
    parser.add_argument("--cap", default="")
    parser.add_argument("--stall", default="")
    args = parser.parse_args()
    try:
        schedule = Schedule(args)
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    if args.protocol == "tcp" and (args.delay or args.jitter or args.burst):
        parser.error("--delay, --jitter and --burst are for udp")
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
