#!/usr/bin/env python3
"""Connection-capacity probe for a server on loopback.

Opens IDLE kept-alive connections (each after one answered request) and
TRICKLE connections that send their request header one byte at a time, then,
while the tricklers keep sending, measures fresh requests (a new connection,
GET, reply) and samples the server's RSS. Bounded in count and time; loopback
only. Prints one JSON object.

  connection_probe.py PORT PID [--idle N] [--trickle N] [--seconds S]
"""
import argparse
import json
import os
import socket
import time

REQUEST = b"GET /registry/status HTTP/1.1\r\nHost: probe\r\n\r\n"
TRICKLE_HEAD = b"GET /registry/status HTTP/1.1\r\nHost: probe\r\nX-Trickle: "


def rss_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values


def read_reply(sock, deadline):
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return head.split(b"\r\n")[0].decode()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--trickle", type=int, default=5000)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()

    result = {"idle_asked": args.idle, "trickle_asked": args.trickle}
    start = time.monotonic()
    idle, refused, failed = [], 0, 0
    for _ in range(args.idle):
        try:
            sock = connect(args.port)
            sock.sendall(REQUEST)
            status = read_reply(sock, time.monotonic() + 10)
            if " 503 " in status + " ":
                refused += 1
                sock.close()
            else:
                idle.append(sock)
        except OSError:
            failed += 1
    trickling = []
    for _ in range(args.trickle):
        try:
            sock = connect(args.port)
            sock.sendall(TRICKLE_HEAD)
            sock.setblocking(False)
            trickling.append(sock)
        except OSError:
            failed += 1
    result["open_seconds"] = round(time.monotonic() - start, 2)
    result["idle_open"] = len(idle)
    result["trickle_open"] = len(trickling)
    result["refused_503"] = refused
    result["connect_failed"] = failed
    result["server_after_open"] = rss_kib(args.pid)

    # Fresh requests while the tricklers go on (one byte each, every second).
    latencies, errors = [], 0
    end = time.monotonic() + args.seconds
    next_trickle = time.monotonic()
    dropped = 0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_trickle:
            alive = []
            for sock in trickling:
                try:
                    sock.send(b"a")
                    alive.append(sock)
                except OSError:
                    dropped += 1
                    sock.close()
            trickling = alive
            next_trickle = now + 1.0
        t0 = time.monotonic()
        try:
            sock = connect(args.port)
            sock.sendall(REQUEST)
            status = read_reply(sock, t0 + 5)
            sock.close()
            if " 200 " not in status + " ":
                errors += 1
            else:
                latencies.append((time.monotonic() - t0) * 1000)
        except OSError:
            errors += 1
        time.sleep(0.005)
    result["fresh_requests"] = len(latencies)
    result["fresh_errors"] = errors
    if latencies:
        result["fresh_ms_p50"] = round(percentile(latencies, 0.50), 3)
        result["fresh_ms_p99"] = round(percentile(latencies, 0.99), 3)
        result["fresh_ms_max"] = round(max(latencies), 3)
    result["trickle_dropped_during_measure"] = dropped
    result["server_end"] = rss_kib(args.pid)

    # The kept-alive connections still answer.
    sample = idle[:: max(1, len(idle) // 50)]
    still = 0
    for sock in sample:
        try:
            sock.settimeout(5)
            sock.sendall(REQUEST)
            if " 200 " in read_reply(sock, time.monotonic() + 5) + " ":
                still += 1
        except OSError:
            pass
    result["idle_sample_answered"] = f"{still}/{len(sample)}"
    for sock in idle + trickling:
        sock.close()
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
