#!/usr/bin/env python3
"""Restarts of the real server under load, with zero failed requests.

Clients send GET /registry/status and ranged downloads of a file on fresh
connections, all the time, while servers are restarted in three ways:

  handover  a stand-in service manager holds the listening socket and starts
            each server with it (LISTEN_PID/LISTEN_FDS/LISTEN_FDNAMES); the
            old server is stopped (SIGTERM) before the next starts. A
            download cut at the stop bound is resumed with a range.
  overlap   each server binds the port itself (SO_REUSEPORT); the next one
            starts on the same port, then the old one is stopped. Needs
            net.ipv4.tcp_migrate_req=1, which the test sets (root only).
  haproxy   two servers on one store behind HAProxy with the configuration
            docs/operating.md shows; each server is stopped and started in turn.

Every server must exit with status 0; every request must succeed with the
right bytes. Loopback only; every process is stopped at the end.

  restart_test.py KIVO_REGISTRY [SCENARIO...]
"""

import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 4
BLOB_SIZE = 4 << 20
SLOW_BLOB_SIZE = 48 << 20
REQUEST_TIMEOUT = 20
READY_TIMEOUT = 30
EXIT_TIMEOUT = 30  # the stop bound (10 s) plus the cut wait, with room

failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_inodes(port):
    """Inodes of the sockets listening on 127.0.0.1:port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except FileNotFoundError:
            pass
    return inodes


def process_listens(pid, port):
    inodes = listening_inodes(port)
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    except FileNotFoundError:
        pass
    return False


class Server:
    """One kivo-registry process on the shared store."""

    def __init__(self, binary, store, port, name, passed_fd=None, take_over=False):
        self.port = port
        self.name = name
        logs = os.path.join(store, "logs", name)
        os.makedirs(logs, exist_ok=True)
        self.stderr = open(os.path.join(logs, "stderr"), "w")
        args = [binary, "-listen_addr", f"127.0.0.1:{port}", "-base-path", store,
                "-log_dir", logs]
        if take_over:
            args.append("-take_over")
        if passed_fd is None:
            self.process = subprocess.Popen(args, stdout=self.stderr, stderr=self.stderr)
        else:
            # As a service manager does: the socket as descriptor 3, and the
            # variables naming this very process.
            move = "" if passed_fd == 3 else f" 3<&{passed_fd} {passed_fd}<&-"
            wrapper = 'export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=public; exec "$@"' + move
            self.process = subprocess.Popen(["bash", "-c", wrapper, "kivo"] + args,
                                            pass_fds=(passed_fd,), stdout=self.stderr,
                                            stderr=self.stderr)

    def wait_listening(self, passed=False):
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if passed:
                # The socket is there all along: ready once the log says so.
                with open(self.stderr.name) as f:
                    if "on a socket passed by the service manager" in f.read():
                        return True
            elif process_listens(self.process.pid, self.port):
                return True
            time.sleep(0.05)
        fail(f"server {self.name} did not start listening on {self.port}")
        return False

    def stop(self):
        """SIGTERM; the server must exit 0 within the stop bound."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail(f"server {self.name} did not exit within {EXIT_TIMEOUT} s of SIGTERM")
            return
        if status != 0:
            fail(f"server {self.name} exited with status {status} after SIGTERM")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()


class Load:
    """Clients on fresh connections until stopped; counts what failed."""

    def __init__(self, port, blob):
        self.port = port
        self.blob = blob
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.done = 0
        self.errors = []
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(CLIENTS)]

    def start(self):
        for t in self.threads:
            t.start()

    def one(self, rng):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            if rng.random() < 0.5:
                connection.request("GET", "/registry/status")
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or b"OK" not in body:
                    return f"status: {response.status} {body[:80]!r}"
            else:
                first = rng.randrange(0, len(self.blob) - 1)
                last = min(len(self.blob) - 1, first + rng.randrange(1, 256 << 10))
                connection.request("GET", "/files/blob.bin",
                                   headers={"Range": f"bytes={first}-{last}"})
                response = connection.getresponse()
                body = response.read()
                if response.status != 206 or body != self.blob[first:last + 1]:
                    return f"range {first}-{last}: {response.status}, {len(body)} bytes"
            return None
        except Exception as error:  # every failure counts, connection errors first of all
            return f"{type(error).__name__}: {error}"
        finally:
            connection.close()

    def run(self, index):
        rng = random.Random(index)
        while not self.stopping.is_set():
            error = self.one(rng)
            with self.lock:
                self.done += 1
                if error:
                    self.errors.append(error)

    def finish(self, scenario):
        self.stopping.set()
        for t in self.threads:
            t.join(REQUEST_TIMEOUT + 5)
        print(f"{scenario}: {self.done} requests, {len(self.errors)} failed", flush=True)
        if self.done < 100:
            fail(f"{scenario}: only {self.done} requests ran")
        for error in self.errors[:10]:
            fail(f"{scenario}: {error}")


def run_for(seconds):
    time.sleep(seconds)


def resumed_download(port, blob, started):
    """Reads `blob` slowly so the stop bound cuts it, then resumes it with
    a range from where it was cut. Reports into `result`."""
    result = {}

    def body():
        received = bytearray()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
        try:
            connection.request("GET", "/files/slow.bin")
            response = connection.getresponse()
            started.set()
            while len(received) < len(blob):
                chunk = response.read1(64 << 10) if hasattr(response, "read1") else response.read(
                    64 << 10)
                if not chunk:
                    break
                received += chunk
                time.sleep(0.05)
        except Exception as error:
            result["cut"] = f"{type(error).__name__}"
        finally:
            connection.close()
        result["first"] = len(received)
        deadline = time.monotonic() + 60
        while len(received) < len(blob) and time.monotonic() < deadline:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
            try:
                connection.request("GET", "/files/slow.bin",
                                   headers={"Range": f"bytes={len(received)}-"})
                response = connection.getresponse()
                if response.status != 206:
                    result["error"] = f"resume answered {response.status}"
                    return
                received += response.read()
            except Exception as error:
                result["error"] = f"resume: {type(error).__name__}: {error}"
                return
            finally:
                connection.close()
        result["complete"] = bytes(received) == blob

    thread = threading.Thread(target=body)
    thread.start()
    return thread, result


def scenario_handover(binary, store, blob, slow_blob):
    port = free_port()
    manager = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    manager.bind(("127.0.0.1", port))
    manager.listen(4096)
    fd = manager.fileno()
    servers = []
    try:
        servers.append(Server(binary, store, port, "handover-0", fd))
        if not servers[-1].wait_listening(passed=True):
            return
        load = Load(port, blob)
        load.start()
        run_for(2)
        started = threading.Event()
        slow, slow_result = resumed_download(port, slow_blob, started)
        started.wait(REQUEST_TIMEOUT)
        for generation in (1, 2):
            servers[-1].stop()
            servers.append(Server(binary, store, port, f"handover-{generation}", fd))
            if not servers[-1].wait_listening(passed=True):
                break
            run_for(2)
        load.finish("handover")
        slow.join(90)
        print(f"handover: slow download cut after {slow_result.get('first')} of "
              f"{len(slow_blob)} bytes, resumed: {slow_result}", flush=True)
        if slow_result.get("first", len(slow_blob)) >= len(slow_blob):
            fail("handover: the slow download was not cut by the stop bound")
        if not slow_result.get("complete"):
            fail(f"handover: the cut download did not resume to the whole file: {slow_result}")
        servers[-1].stop()
    finally:
        for server in servers:
            server.kill()
        manager.close()


def scenario_overlap(binary, store, blob):
    knob = "/proc/sys/net/ipv4/tcp_migrate_req"
    try:
        with open(knob) as f:
            old = f.read().strip()
        with open(knob, "w") as f:
            f.write("1")
    except OSError as error:
        print(f"overlap: skipped, cannot set {knob}: {error}", flush=True)
        return
    port = free_port()
    servers = []
    try:
        servers.append(Server(binary, store, port, "overlap-0"))
        if not servers[-1].wait_listening():
            return
        load = Load(port, blob)
        load.start()
        run_for(2)
        for generation in (1, 2):
            servers.append(Server(binary, store, port, f"overlap-{generation}", take_over=True))
            if not servers[-1].wait_listening():
                break
            run_for(1)
            servers[-2].stop()
            run_for(1)
        load.finish("overlap")
        servers[-1].stop()
    finally:
        for server in servers:
            server.kill()
        with open(knob, "w") as f:
            f.write(old)


HAPROXY_CONFIG = """\
global
    maxconn 4096
    stats socket {admin} mode 600 level admin
    log stderr format raw local0 info
defaults
    mode http
    log global
    option httplog
    option dontlog-normal
    timeout connect 2s
    timeout check 3s
    timeout client 60s
    timeout server 60s
    timeout queue 30s
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response response-timeout 502 503
frontend registry
    bind 127.0.0.1:{front}
    default_backend kivo
backend kivo
    http-request disable-l7-retry unless METH_GET
    balance roundrobin
    option httpchk GET /registry/status
    http-check expect status 200
    default-server check inter 500ms fall 1 rise 2
    server a 127.0.0.1:{a}
    server b 127.0.0.1:{b}
"""


def haproxy_command(admin, command):
    """One command on HAProxy's admin socket; its answer, or None."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(admin)
            s.sendall(command.encode() + b"\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            return answer.decode()
    except OSError:
        return None


def haproxy_up(admin, name):
    """Whether HAProxy sees server `name` running (srv_op_state 2)."""
    for line in (haproxy_command(admin, "show servers state kivo") or "").splitlines():
        fields = line.split()
        if len(fields) > 5 and fields[3] == name and fields[5] == "2":
            return True
    return False


def haproxy_drain(admin, name):
    """Takes `name` out of rotation and waits until no request is on it."""
    if haproxy_command(admin, f"set server kivo/{name} state drain") is None:
        fail(f"haproxy: could not drain {name}")
        return
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        for line in (haproxy_command(admin, "show servers conn kivo") or "").splitlines():
            fields = line.split()
            if len(fields) > 6 and fields[0] == f"kivo/{name}" and fields[6] == "0":
                return
        time.sleep(0.1)
    fail(f"haproxy: requests on {name} did not end")


def wait_haproxy_up(admin, name):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if haproxy_up(admin, name):
            return True
        time.sleep(0.1)
    fail(f"haproxy: server {name} did not come up")
    return False


def scenario_haproxy(binary, store, blob, workdir):
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.access(haproxy, os.X_OK):
        fail("haproxy is not installed (scripts/install-test-deps.sh installs it)")
        return
    front, a, b = free_port(), free_port(), free_port()
    config = os.path.join(workdir, "haproxy.cfg")
    admin = os.path.join(workdir, "haproxy.sock")
    with open(config, "w") as f:
        f.write(HAPROXY_CONFIG.format(front=front, a=a, b=b, admin=admin))
    servers = {"a": Server(binary, store, a, "haproxy-a"), "b": Server(binary, store, b, "haproxy-b")}
    proxy = subprocess.Popen([haproxy, "-f", config, "-db"], stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(workdir, "haproxy.log"), "w"))
    try:
        if not all(s.wait_listening() for s in servers.values()):
            return
        if not (wait_haproxy_up(admin, "a") and wait_haproxy_up(admin, "b")):
            return
        load = Load(front, blob)
        load.start()
        run_for(2)
        for name, port in (("a", a), ("b", b)):
            haproxy_drain(admin, name)
            servers[name].stop()
            servers[name].kill()
            servers[name] = Server(binary, store, port, f"haproxy-{name}2")
            # Back in the pool before the next one goes.
            if not (servers[name].wait_listening() and wait_haproxy_up(admin, name)):
                break
            haproxy_command(admin, f"set server kivo/{name} state ready")
            run_for(1)
        load.finish("haproxy")
        for server in servers.values():
            server.stop()
    finally:
        for server in servers.values():
            server.kill()
        proxy.terminate()
        try:
            proxy.wait(10)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait()


def main():
    binary = sys.argv[1]
    scenarios = sys.argv[2:] or ["handover", "overlap", "haproxy"]
    workdir = tempfile.mkdtemp(prefix="kivo-restart-")
    try:
        store = os.path.join(workdir, "store")
        files = os.path.join(store, "files")
        os.makedirs(files)
        blob = random.Random(1).randbytes(BLOB_SIZE)
        slow_blob = random.Random(2).randbytes(SLOW_BLOB_SIZE)
        with open(os.path.join(files, "blob.bin"), "wb") as f:
            f.write(blob)
        with open(os.path.join(files, "slow.bin"), "wb") as f:
            f.write(slow_blob)
        for scenario in scenarios:
            if scenario == "handover":
                scenario_handover(binary, store, blob, slow_blob)
            elif scenario == "overlap":
                scenario_overlap(binary, store, blob)
            elif scenario == "haproxy":
                scenario_haproxy(binary, store, blob, workdir)
            else:
                fail(f"unknown scenario {scenario}")
    finally:
        if failures:
            for log in ("haproxy.log",):
                path = os.path.join(workdir, log)
                if os.path.exists(path):
                    print(open(path).read()[-3000:])
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all restarts without a failed request")
    return 0


if __name__ == "__main__":
    sys.exit(main())
