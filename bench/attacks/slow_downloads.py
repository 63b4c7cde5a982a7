#!/usr/bin/python3
"""Downloads that read slowly: COUNT downloads of PATH for SECONDS.

  plain  HTTP/1.1 connections, a receive buffer of --rcvbuf bytes set before
         connecting, --read bytes read from each every --every seconds;
  tls    the same over TLS (ALPN http/1.1);
  h2     COUNT streams over HTTP/2 connections of --streams streams each, a
         stream window of 4 KiB and --read bytes more granted per stream every
         --every seconds (frames are read as they come; the windows hold the
         server back).
Prints one JSON line: downloads started, answered 200 (h2: reply HEADERS),
refused (h2: RST_STREAM), closed by the server and at what age, bytes read.

  slow_downloads.py MODE PORT PATH SECONDS [--count 1000]
"""
import argparse
import collections
import socket
import ssl
import struct
import time

from attack_common import (DATA, HEADERS, RST_STREAM, SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE,
                           WINDOW_UPDATE, ACK, END_HEADERS, END_STREAM, FrameReader, frame,
                           h2_connect, print_result, request_block, summary_of, tcp_connect,
                           tls_context)

NONBLOCKING = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError, socket.timeout)


def http1(args, start, end):
    context = tls_context(["http/1.1"]) if args.mode == "tls" else None
    request = f"GET {args.path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    conns, errors = [], collections.Counter()
    started, opened_in = 0, None
    ages, statuses, total = [], collections.Counter(), 0
    while time.monotonic() < end and (conns or started < args.count):
        tick = time.monotonic()
        # Connections open for most of each round at most (TLS handshakes
        # take a while), so those already open are read from meanwhile.
        while started < args.count and time.monotonic() < min(end, tick + 0.9 * args.every):
            started += 1
            try:
                sock = tcp_connect(args.port, timeout=10, rcvbuf=args.rcvbuf)
                if context:
                    sock = context.wrap_socket(sock, server_hostname="localhost")
                sock.sendall(request)
                sock.setblocking(False)
                conns.append({"sock": sock, "opened": time.monotonic(), "head": b""})
            except OSError as error:
                errors[str(error)[:60]] += 1
        if started == args.count and opened_in is None:
            opened_in = round(time.monotonic() - start, 2)
        for conn in list(conns):
            try:
                data = conn["sock"].recv(args.read)
            except NONBLOCKING:
                continue
            except OSError:
                data = b""
            if not data:
                ages.append(time.monotonic() - conn["opened"])
                conn["sock"].close()
                conns.remove(conn)
                continue
            total += len(data)
            if len(conn["head"]) < 16:
                conn["head"] += data
                if len(conn["head"]) >= 16:
                    statuses[conn["head"].split(b" ")[1].decode(errors="replace")] += 1
        time.sleep(max(0.0, min(end - time.monotonic(), args.every - (time.monotonic() - tick))))
    for conn in conns:
        conn["sock"].close()
    return {"started": started, "opened_in_s": opened_in, "statuses": dict(statuses),
            "closed_by_server": len(ages), "age_at_close_s": summary_of(ages),
            "open_at_end": len(conns), "bytes_read": total, "connect_errors": dict(errors)}


def h2(args, start, end):
    context = tls_context(["h2"])
    block = request_block(args.path)
    settings = struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 4096)
    conns, errors = [], collections.Counter()
    streams_total = 0
    while streams_total < args.count and time.monotonic() < end:
        n = min(args.streams, args.count - streams_total)
        try:
            sock = h2_connect(args.port, context, settings, timeout=10, rcvbuf=args.rcvbuf)
            ids = [1 + 2 * i for i in range(n)]
            sock.sendall(b"".join(frame(HEADERS, END_STREAM | END_HEADERS, s, block) for s in ids))
            sock.setblocking(False)
            conns.append({"sock": sock, "ids": ids, "reader": FrameReader(), "opened": time.monotonic()})
            streams_total += n
        except (OSError, ConnectionError) as error:
            errors[str(error)[:60]] += 1
    opened_in = round(time.monotonic() - start, 2)
    ages, replies, refused, total = [], 0, 0, 0
    live = list(conns)
    while time.monotonic() < end and live:
        tick = time.monotonic()
        for conn in list(live):
            sock, reader, gone = conn["sock"], conn["reader"], False
            try:
                while True:
                    data = sock.recv(1 << 16)
                    if not data:
                        gone = True
                        break
                    for kind, flags, stream, payload in reader.feed(data, round(tick - start, 2)):
                        if kind == HEADERS and stream:
                            replies += 1
                        elif kind == RST_STREAM:
                            refused += 1
                        elif kind == DATA:
                            total += len(payload)
                        elif kind == SETTINGS and not flags & ACK:
                            sock.setblocking(True)
                            sock.sendall(frame(SETTINGS, ACK, 0))
                            sock.setblocking(False)
            except NONBLOCKING:
                pass
            except OSError:
                gone = True
            if not gone:
                grant = struct.pack(">I", args.read)
                updates = [frame(WINDOW_UPDATE, 0, s, grant) for s in conn["ids"]]
                updates.append(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", args.read * len(conn["ids"]))))
                try:
                    sock.setblocking(True)
                    sock.settimeout(1)
                    sock.sendall(b"".join(updates))
                    sock.setblocking(False)
                except OSError:
                    gone = True
            if gone:
                ages.append(time.monotonic() - conn["opened"])
                live.remove(conn)
        time.sleep(max(0.0, args.every - (time.monotonic() - tick)))
    goaways = collections.Counter(c["reader"].goaway or "none" for c in conns)
    for conn in conns:
        conn["sock"].close()
    return {"started": streams_total, "connections": len(conns), "opened_in_s": opened_in,
            "replies": replies, "refused": refused, "goaway": dict(goaways),
            "closed_by_server": len(ages), "age_at_close_s": summary_of(ages),
            "open_at_end": len(live), "bytes_read": total, "connect_errors": dict(errors)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["plain", "tls", "h2"])
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("seconds", type=float)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    parser.add_argument("--read", type=int, default=64)
    parser.add_argument("--every", type=float, default=1.0)
    args = parser.parse_args()
    start = time.monotonic()
    end = start + args.seconds
    result = (h2 if args.mode == "h2" else http1)(args, start, end)
    result = {"attack": "slow_downloads_" + args.mode, **result}
    print_result(result)


if __name__ == "__main__":
    main()
