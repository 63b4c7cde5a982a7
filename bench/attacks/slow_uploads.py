#!/usr/bin/python3
"""Uploads that send slowly: COUNT multipart uploads to /files/slow/ over
plain HTTP/1.1 for SECONDS. Each declares a 1 MiB body, sends its part
header, then --send bytes every --every seconds, so its handler waits on it
the whole time. Prints one JSON line: uploads started, those answered while
sending (and their statuses: 503 once the uploads in progress are at their
cap), those closed by the server, bytes sent.

  slow_uploads.py PORT SECONDS [--count 300]
"""
import argparse
import collections
import socket
import time

from attack_common import print_result, tcp_connect

BOUNDARY = "slowuploadboundary"
BODY_SIZE = 1 << 20


def request_head(index):
    part = (f"--{BOUNDARY}\r\n"
            f"Content-Disposition: form-data; name=\"file\"; filename=\"slow-{index}.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    head = (f"POST /files/slow/ HTTP/1.1\r\nHost: localhost\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {BODY_SIZE}\r\n\r\n").encode()
    return head + part


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--send", type=int, default=16)
    parser.add_argument("--every", type=float, default=1.0)
    args = parser.parse_args()

    start = time.monotonic()
    end = start + args.seconds
    conns, errors = [], collections.Counter()
    for index in range(args.count):
        try:
            sock = tcp_connect(args.port, timeout=10)
            sock.sendall(request_head(index))
            sock.setblocking(False)
            conns.append(sock)
        except OSError as error:
            errors[str(error)[:60]] += 1
    opened_in = round(time.monotonic() - start, 2)

    statuses, closed, sent = collections.Counter(), 0, 0
    chunk = b"u" * args.send
    while conns and time.monotonic() < end:
        for sock in list(conns):
            try:
                reply = sock.recv(4096)
            except BlockingIOError:
                reply = None
            except OSError:
                reply = b""
            if reply is not None:
                # Answered before its body was sent (or cut): done with it.
                if reply.startswith(b"HTTP/1.1 "):
                    statuses[reply[9:12].decode()] += 1
                else:
                    closed += 1
                conns.remove(sock)
                sock.close()
                continue
            try:
                sent += sock.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
                conns.remove(sock)
                sock.close()
        time.sleep(args.every)
    for sock in conns:
        sock.close()
    print_result({"attack": "slow_uploads", "started": args.count, "opened_in_s": opened_in,
                  "answered": dict(statuses), "closed_by_server": closed,
                  "sending_at_end": len(conns), "bytes_sent": sent,
                  "connect_errors": dict(errors)})


if __name__ == "__main__":
    main()
