#!/usr/bin/env python3
"""The server binary's descriptors and stalled replies at a low descriptor limit.

Starts kivo-registry with `ulimit -n` 256 (a descriptor budget of 160), a stall
limit of 3 s, a TLS listener (HTTP/2 by ALPN) and a plain internal listener on
loopback, and attacks it with replies that never move:

  zero window: 4 HTTP/2 connections whose initial stream window is 0, each
        with 100 GET of a 32 MiB file; no byte of any reply can go out.
  never read: 200 HTTP/1.1 downloads of the file by clients that read
        nothing past the status line: from the file service and from the
        store's download endpoint over plain HTTP, then over TLS.

While each attack holds, the process stays below its descriptor limit, a
fresh download is answered with 200 or the cap's 503 (never 500), and no
reply of the attack is a 500. Every stalled reply is freed (the stream reset,
the connection closed) within the stall limit plus a second of its last
progress, after which the process is back near its idle descriptors.

Then, on a server of its own with the default stall limit, what a client can
make the server hold for longer than a request:

  held: uploads to the file service and pushes whose bodies never finish,
        lines for many services of the central log, and live follows of
        their logs that never end, all at once.

While they hold, the process stays below its limit, its descriptors beyond
what the budget counts (kivo_descriptor_budget in_use, from /metrics) stay
within the budget's reserve, a fresh download gets 200 or 503 (never 500),
and no reply of the attack is a 500; once they are gone the process is back
near its idle descriptors (and the central log's open files), and a fresh
download and a fresh log line get 200.

  descriptor_budget_test.py KIVO_REGISTRY MAKE_TEST_CERTS

Every wait is bounded; the server is stopped at the end.
"""

import http.client
import os
import select
import socket
import ssl
import sys
import time

from binary_harness import KivoUnderTest, check, client_context, raise_descriptor_limit, report

DESCRIPTOR_LIMIT = 256
STALL_SECONDS = 3
FILE_SIZE = 32 << 20
H2_CONNECTIONS = 4
H2_STREAMS = 100
DOWNLOADS = 200
# What the budget leaves uncounted at DESCRIPTOR_LIMIT (DescriptorReserve).
RESERVE = 96
HELD_UPLOADS = 24
HELD_PUSHES = 24
LOG_SERVICES = 60
FOLLOWS = 90
# The central log keeps at most an eighth of the budget's admitted
# descriptors open ((160 - 20) / 8).
LOG_FILES_KEPT = 17
# Progress the kernel still takes after the requests went out (filling the
# sockets' buffers) and the server's set-up of the last replies.
FILL_SLACK = 1.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(port, tls, alpn, timeout=5):
    """A connection to the server, or the status of the cap's refusal.

    A connection refused at the cap gets a plain 503 at once, before any
    TLS handshake; it is read here rather than taken for a handshake failure.
    """
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    ready, _, _ = select.select([sock], [], [], 0.2)
    if ready:
        head = sock.recv(16, socket.MSG_PEEK)
        if head.startswith(b"HTTP/1.1 503"):
            sock.close()
            return None, 503
    if tls:
        sock = client_context(alpn).wrap_socket(sock, server_hostname="localhost")
    return sock, None


def fresh(port, tls, path="/files/small.txt", timeout=5):
    """The status of a fresh GET on a new connection; None when it failed."""
    try:
        sock, refused = connect(port, tls, ["http/1.1"], timeout)
        if refused:
            return refused
    except OSError:
        return None
    return exchange(sock, f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                    .encode())


def exchange(sock, request):
    """The status of the reply to `request` on `sock`, which it closes; None when it failed."""
    try:
        sock.sendall(request)
        reply = http.client.HTTPResponse(sock)
        reply.begin()
        reply.read()
        return reply.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        sock.close()


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class ZeroWindowPeer:
    """One HTTP/2 connection that grants no stream any window."""

    def __init__(self, port, streams, path):
        import h2.config
        import h2.connection
        import h2.settings
        self.statuses = {}  # stream id -> reply status
        self.ended = {}  # stream id -> monotonic time of its reset or end
        self.sock, self.refused = connect(port, True, ["h2"], 10)
        self.closed = self.refused is not None
        if self.closed:
            return
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        for i in range(streams):
            self.conn.send_headers(1 + 2 * i, [(":method", "GET"), (":path", path),
                                               (":scheme", "https"), (":authority", "localhost")],
                                   end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.sent = time.monotonic()
        self.sock.setblocking(False)

    def receive(self):
        import h2.events
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            now = time.monotonic()
            if isinstance(event, h2.events.ResponseReceived):
                self.statuses[event.stream_id] = int(dict(event.headers)[b":status"])
            elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)):
                self.ended.setdefault(event.stream_id, now)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.closed = True
        pending = self.conn.data_to_send()
        if pending:
            self.sock.setblocking(True)
            self.sock.sendall(pending)
            self.sock.setblocking(False)


def pump(peers, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        open_peers = [p for p in peers if not p.closed]
        if not open_peers:
            time.sleep(0.05)
            continue
        ready, _, _ = select.select([p.sock for p in open_peers], [], [], 0.05)
        for peer in open_peers:
            if peer.sock in ready or peer.sock.pending():
                peer.receive()


def zero_window(pid, tls_port, idle_fds, failures):
    print(f"zero window: {H2_CONNECTIONS} x {H2_STREAMS} GET, initial window 0", flush=True)
    peers = [ZeroWindowPeer(tls_port, H2_STREAMS, "/files/big.bin") for _ in range(H2_CONNECTIONS)]
    served = [p for p in peers if p.refused is None]
    print(f"{len(served)} connections served, {len(peers) - len(served)} refused at the cap",
          flush=True)
    try:
        pump(served, 1.0)
        held = descriptors(pid)
        check(held < DESCRIPTOR_LIMIT, f"{held} descriptors while the replies are held "
              f"(limit {DESCRIPTOR_LIMIT})", failures)
        status = fresh(tls_port, tls=True)
        check(status in (200, 503), f"a fresh HTTPS download meanwhile: {status}", failures)
        pump(served, STALL_SECONDS + 1.5)
        statuses = [s for p in served for s in p.statuses.values()]
        check(500 not in statuses, f"replies of the attack: {len(statuses)}, "
              f"{statuses.count(200)} x 200, {statuses.count(503)} x 503, "
              f"{statuses.count(500)} x 500", failures)
        lateness = [p.ended[i] - p.sent - STALL_SECONDS for p in served for i in p.ended]
        unended = sum(H2_STREAMS - len(p.ended) for p in served)
        worst = max(lateness, default=0)
        check(unended == 0 and worst <= 1 + FILL_SLACK,
              f"every stream ended: {unended} left; the last {worst:+.2f} s past the stall "
              f"limit", failures)
        back = wait_until(lambda: descriptors(pid) <= idle_fds + len(served) + 4, 2)
        check(back, f"descriptors once the streams were reset: {descriptors(pid)} "
              f"(idle {idle_fds}, {len(served)} connections open)", failures)
        check(not any(p.closed for p in served), "the served connections stay open", failures)
    finally:
        for peer in served:
            peer.sock.close()


def never_read(pid, port, tls, path, idle_fds, failures):
    name = "TLS" if tls else "plain"
    print(f"never read, {name}: {DOWNLOADS} downloads of {path}", flush=True)
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    conns = []
    refused = failed = 0
    try:
        for _ in range(DOWNLOADS):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            ready, _, _ = select.select([sock], [], [], 0)
            if ready and sock.recv(16, socket.MSG_PEEK).startswith(b"HTTP/1.1 503"):
                refused += 1  # the cap's refusal, before any handshake
                sock.close()
                continue
            if tls:
                try:
                    sock = client_context(["http/1.1"]).wrap_socket(sock,
                                                                    server_hostname="localhost")
                except ssl.SSLError:
                    failed += 1  # the cap's plain refusal came during the handshake
                    sock.close()
                    continue
            sock.sendall(request)
            conns.append(sock)
        sent = time.monotonic()
        statuses = []
        for sock in conns:
            try:
                line = sock.recv(16)
                statuses.append(int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else None)
            except (OSError, ValueError, IndexError):
                statuses.append(None)
        held = descriptors(pid)
        check(held < DESCRIPTOR_LIMIT, f"{held} descriptors while the downloads are held "
              f"(limit {DESCRIPTOR_LIMIT})", failures)
        # Refusals are not stalled downloads: their connections go.
        for sock, status in zip(conns, statuses):
            if status != 200:
                sock.close()
        counts = {s: statuses.count(s) for s in set(statuses)}
        if refused:
            counts[503] = counts.get(503, 0) + refused
        if failed:
            counts["handshake refused"] = failed
        check(500 not in statuses and counts.get(200, 0) > 0,
              f"replies of the attack: {counts}", failures)
        status = fresh(port, tls)
        check(status in (200, 503), f"a fresh download meanwhile: {status}", failures)
        freed = wait_until(lambda: descriptors(pid) <= idle_fds + 4, STALL_SECONDS + 4)
        took = time.monotonic() - sent
        check(freed and took <= STALL_SECONDS + 1 + FILL_SLACK,
              f"every stalled download freed {took:.2f} s after the requests "
              f"(stall limit {STALL_SECONDS} s): {descriptors(pid)} descriptors, idle {idle_fds}",
              failures)
        status = fresh(port, tls)
        check(status == 200, f"a fresh download afterwards: {status}", failures)
    finally:
        for sock in conns:
            sock.close()


def status_if_answered(sock, seconds):
    """The status of a reply that came within `seconds`; None when none came."""
    ready, _, _ = select.select([sock], [], [], seconds)
    if not ready:
        return None
    try:
        line = sock.recv(64, socket.MSG_PEEK)
    except OSError:
        return "cut"
    if not line:
        return "cut"
    try:
        return int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else "cut"
    except (ValueError, IndexError):
        return "cut"


def stalled_post(port, target, field, filename):
    """A multipart POST whose body stops after the start of its first part."""
    boundary = "kivoheld"
    start = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
             f"filename=\"{filename}\"\r\n\r\n").encode() + b"x" * 1000
    head = (f"POST {target} HTTP/1.1\r\nHost: localhost\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {1 << 30}\r\n\r\n").encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(head + start)
    return sock


def follow(port, service):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(f"GET /log?service={service} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    return sock


def post_line(port, service):
    body = ('{"machine_name":"node","service":"%s","host":"h","content":"line"}' % service).encode()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return None
    return exchange(sock, f"POST /log HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                    f"application/json\r\nContent-Length: {len(body)}\r\nConnection: close"
                    f"\r\n\r\n".encode() + body)


def budget_in_use(conn):
    """kivo_descriptor_budget{state="in_use"} from /metrics over the kept-alive
    connection `conn` (a new one would be refused while the budget is spent);
    None when unread."""
    try:
        conn.request("GET", "/metrics")
        reply = conn.getresponse()
        text = reply.read().decode()
    except (OSError, http.client.HTTPException):
        return None
    for line in text.splitlines():
        if line.startswith('kivo_descriptor_budget{state="in_use"}'):
            return int(float(line.split()[1]))
    return None


def held(kivo, failures):
    pid, port = kivo.pid, kivo.plain_port
    idle_fds = descriptors(pid)
    metrics = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    check(budget_in_use(metrics) is not None, "the budget's figures before", failures)
    print(f"held: {HELD_UPLOADS} uploads and {HELD_PUSHES} pushes that never finish, lines for "
          f"{LOG_SERVICES} services, {FOLLOWS} follows", flush=True)
    kinds = {"log lines": []}
    socks = []
    try:
        for i in range(LOG_SERVICES):
            kinds["log lines"].append(post_line(port, f"svc{i}"))
        opened = {"uploads": [], "pushes": [], "follows": []}
        for i in range(HELD_UPLOADS):
            opened["uploads"].append(stalled_post(port, "/files/held/", "file", f"up{i}.bin"))
        for i in range(HELD_PUSHES):
            opened["pushes"].append(stalled_post(port, f"/registry/vm?id=held{i}&tag=v1",
                                                 "vm_files", f"held{i}.yaml"))
        for i in range(FOLLOWS):
            opened["follows"].append(follow(port, f"svc{i % LOG_SERVICES}"))
        # Refusals come at once, and a follow's status line; held transfers
        # answer nothing within the wait.
        for kind, kind_socks in opened.items():
            socks += kind_socks
            kinds[kind] = [status_if_answered(sock, 0.5) for sock in kind_socks]
        statuses = [s for each in kinds.values() for s in each]
        counts = {kind: {s: each.count(s) for s in set(each)} for kind, each in kinds.items()}
        check(500 not in statuses and "cut" not in statuses, f"replies of the attack: {counts}",
              failures)
        fds = descriptors(pid)
        check(fds < DESCRIPTOR_LIMIT, f"{fds} descriptors while it holds (limit "
              f"{DESCRIPTOR_LIMIT})", failures)
        in_use = budget_in_use(metrics)
        uncounted = None if in_use is None else descriptors(pid) - in_use
        check(uncounted is not None and uncounted <= RESERVE,
              f"descriptors the budget does not count: {uncounted} (budget in use {in_use}, "
              f"reserve {RESERVE})", failures)
        status = fresh(port, False)
        check(status in (200, 503), f"a fresh download meanwhile: {status}", failures)
    finally:
        for sock in socks:
            sock.close()
        metrics.close()
    # The server sees the clients gone: transfers fail as cut, follows end
    # at their next look.
    # Beyond the central log's files: the server's own WARNING and ERROR log
    # files (opened by the first refusal), the files directory it keeps
    # open, a few more.
    idle = wait_until(lambda: descriptors(pid) <= idle_fds + LOG_FILES_KEPT + 8, 10)
    check(idle, f"once they are gone: {descriptors(pid)} descriptors (idle {idle_fds})", failures)
    check(fresh(port, False) == 200, "a fresh download afterwards", failures)
    check(post_line(port, "after") == 200, "a fresh log line afterwards", failures)


def main():
    binary, make_certs = sys.argv[1], sys.argv[2]
    try:
        import h2  # noqa: F401  (python3-h2, scripts/install-test-deps.sh)
    except ImportError:
        print("skipped: python3-h2 is not installed")
        return 0
    if not raise_descriptor_limit(4 * DOWNLOADS + 1000):
        return 0
    failures = []
    big = os.urandom(1 << 20) * (FILE_SIZE >> 20)
    files = {"files/big.bin": big, "images_dir/big.img": big, "files/small.txt": b"small\n"}

    def ready(kivo):
        return (fresh(kivo.tls_port, True, "/registry/status", 2) == 200 and
                fresh(kivo.plain_port, False, "/registry/status", 2) == 200)

    try:
        kivo = KivoUnderTest(binary, make_certs, files, ready, "kivo_budget_",
                             descriptor_limit=DESCRIPTOR_LIMIT,
                             extra_args=["-stall-timeout", f"{STALL_SECONDS}s"])
        with kivo:
            time.sleep(0.5)
            idle_fds = descriptors(kivo.pid)
            print(f"{idle_fds} descriptors idle; limit {DESCRIPTOR_LIMIT}", flush=True)
            zero_window(kivo.pid, kivo.tls_port, idle_fds, failures)
            for port, tls, path in ((kivo.plain_port, False, "/files/big.bin"),
                                    (kivo.plain_port, False, "/download/images_dir/big.img"),
                                    (kivo.tls_port, True, "/files/big.bin")):
                never_read(kivo.pid, port, tls, path, idle_fds, failures)
            check(kivo.running(), "the server still runs", failures)
            if failures:
                print(kivo.output_tail())
        with KivoUnderTest(binary, make_certs, files, ready, "kivo_budget_held_",
                           descriptor_limit=DESCRIPTOR_LIMIT) as kivo:
            held(kivo, failures)
            check(kivo.running(), "the server still runs", failures)
            if failures:
                print(kivo.output_tail())
    except RuntimeError as error:
        print(error)
        return 1
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
