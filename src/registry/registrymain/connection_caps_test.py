#!/usr/bin/env python3
"""The server binary's threads whatever its clients do.

Starts kivo-registry with a TLS listener (HTTP/2 by ALPN) and a plain
internal listener, on loopback, and checks two cases:

  held: 2,000 TCP connections to the TLS listener that never start a
        handshake, plus 50 HTTP/2 connections with 100 open streams each
        (uploads whose body never comes). The process's threads stay under
        the cap derived from the machine (per listener: the worker cap and
        the workers allowed to wait aside on clients), and a fresh HTTPS
        request is answered meanwhile.
  slow downloads: 1,000 downloads of a 4 MiB file over the plain listener
        by clients that read nothing. Their handlers return once the reply
        is under way (no request stays in flight: the reactor sends the
        rest as the clients read), every connection stays open, and a fresh
        request is answered meanwhile.

  connection_caps_test.py KIVO_REGISTRY MAKE_TEST_CERTS H2_HOLD_STREAMS

Every wait is bounded; the server and the client are stopped at the end.
"""

import http.client
import os
import re
import socket
import subprocess
import sys
import time

from binary_harness import KivoUnderTest, check, client_context, raise_descriptor_limit, report

BARE_CONNECTIONS = 2000
H2_CONNECTIONS = 50
H2_STREAMS = 100
SLOW_DOWNLOADS = 1000
FILE_SIZE = 4 << 20


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def worker_cap():
    # As the server derives it: 16 per core, at least 64, at most 512.
    return min(max(16 * os.cpu_count(), 64), 512)


def fresh_tls(port, timeout=5):
    connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                             context=client_context())
    try:
        connection.request("GET", "/registry/status")
        return connection.getresponse().status
    finally:
        connection.close()


def fresh_plain(port, path="/registry/status", timeout=5):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def metric_sum(text, name, exclude_label=None):
    total = 0.0
    for line in text.decode().splitlines():
        if not line.startswith(name) or (exclude_label and exclude_label in line):
            continue
        match = re.match(re.escape(name) + r"(\{[^}]*\})? (\S+)$", line)
        if match:
            total += float(match.group(2))
    return total


def held(pid, tls_port, hold_script, cap, failures):
    bare = []
    for _ in range(BARE_CONNECTIONS):
        bare.append(socket.create_connection(("127.0.0.1", tls_port), timeout=10))
    holder = subprocess.Popen(
        ["/usr/bin/python3", hold_script, str(tls_port), str(H2_CONNECTIONS), str(H2_STREAMS), "POST",
         "/files/held/", "content-type:multipart/form-data; boundary=never"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        report = holder.stdout.readline().strip()
        check(report.startswith("ready"), f"HTTP/2 streams opened ({report})", failures)
        count = threads(pid)
        check(count <= cap, f"{count} threads with {BARE_CONNECTIONS} bare TLS connections and "
              f"{H2_CONNECTIONS} x {H2_STREAMS} HTTP/2 streams (cap {cap})", failures)
        start = time.monotonic()
        status = fresh_tls(tls_port)
        took = time.monotonic() - start
        check(status == 200 and took < 2, f"a fresh HTTPS request meanwhile: {status} in {took:.2f} s",
              failures)
        check(threads(pid) <= cap, "still under the cap after it", failures)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
        for sock in bare:
            sock.close()


def slow_downloads(plain_port, failures):
    conns = []
    request = b"GET /files/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
    try:
        for _ in range(SLOW_DOWNLOADS):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", plain_port))
            sock.sendall(request)
            conns.append(sock)
        # Every reply has begun: its first bytes are there to read.
        started = 0
        for sock in conns:
            if sock.recv(16).startswith(b"HTTP/1.1 200"):
                started += 1
        check(started == SLOW_DOWNLOADS, f"{started} of {SLOW_DOWNLOADS} downloads began", failures)
        time.sleep(1)
        status, metrics = fresh_plain(plain_port, "/metrics")
        check(status == 200, f"/metrics meanwhile: {status}", failures)
        in_flight = metric_sum(metrics, "kivo_http_requests_in_flight", exclude_label="metrics")
        check(in_flight == 0, f"requests in flight (the metrics request aside): {in_flight:g}",
              failures)
        open_http1 = metric_sum(metrics, 'kivo_connections_open{listener="internal",protocol="http1"}')
        check(open_http1 >= SLOW_DOWNLOADS, f"open plain connections: {open_http1:g}", failures)
        start = time.monotonic()
        status, _ = fresh_plain(plain_port)
        took = time.monotonic() - start
        check(status == 200 and took < 2, f"a fresh request meanwhile: {status} in {took:.2f} s",
              failures)
    finally:
        for sock in conns:
            sock.close()


def main():
    binary, make_certs, hold_script = sys.argv[1], sys.argv[2], sys.argv[3]
    if not raise_descriptor_limit(4 * (BARE_CONNECTIONS + SLOW_DOWNLOADS) + 1000):
        return 0
    failures = []
    try:
        kivo = KivoUnderTest(binary, make_certs, {"files/big.bin": os.urandom(FILE_SIZE)},
                             lambda k: fresh_tls(k.tls_port, timeout=2) == 200, "kivo_caps_")
        with kivo:
            idle = threads(kivo.pid)
            cap = idle + 2 * (worker_cap() + 4 * worker_cap())
            print(f"{idle} threads idle; cap {cap}", flush=True)
            held(kivo.pid, kivo.tls_port, hold_script, cap, failures)
            slow_downloads(kivo.plain_port, failures)
            check(kivo.running(), "the server still runs", failures)
    except RuntimeError as error:
        print(error)
        return 1
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
