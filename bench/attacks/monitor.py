#!/usr/bin/python3
"""Watches the server while an attack runs, and is its legitimate client.

For SECONDS: samples /proc/PID every 200 ms (threads, RSS, descriptors, CPU,
and the machine's TCP buffer memory)
and, at the same time, sends GET /registry/status two ways: on a fresh
connection (TCP, TLS handshake when --tls, request, reply) every 50 ms, and
in a loop on one kept-alive connection. Prints one JSON object: the peaks,
the CPU seconds used over the window, and p50/p99/max latency and failures
of each kind of request (a 503 of the connection cap counts as refused, not
failed); the samples go to --csv.

  monitor.py PID PORT SECONDS [--tls] [--csv FILE]
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time

from attack_common import tcp_connect, tls_context

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from connection_probe import read_reply  # noqa: E402

REQUEST = b"GET /registry/status HTTP/1.1\r\nHost: localhost\r\n\r\n"
TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("Threads", "VmRSS"):
                values[key] = int(rest.split()[0])
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    # utime and stime, fields 14 and 15 of the whole line.
    values["cpu"] = (int(fields[11]) + int(fields[12])) / TICK
    values["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    # Socket buffers live in the kernel, outside the RSS: the machine's TCP
    # memory (pages), which a server's unsent replies make grow.
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                values["tcp_pages"] = int(fields[fields.index("mem") + 1])
    return values


class Legit:
    """One kind of legitimate request, timed."""

    def __init__(self, port, context, fresh, pause):
        self.port, self.context, self.fresh, self.pause = port, context, fresh, pause
        self.latencies, self.failures, self.errors = [], 0, {}
        self.refused = 0  # the connection cap's 503
        self.sock = None

    def connect(self):
        sock = tcp_connect(self.port, timeout=5)
        if self.context:
            sock = self.context.wrap_socket(sock, server_hostname="localhost")
        return sock

    def once(self):
        t0 = time.monotonic()
        try:
            if self.sock is None:
                self.sock = self.connect()
            self.sock.sendall(REQUEST)
            status = read_reply(self.sock, t0 + 5)
            if " 503 " in status + " ":
                self.refused += 1
                self.close()
            elif " 200 " not in status + " ":
                raise ConnectionError(status)
            else:
                self.latencies.append((time.monotonic() - t0) * 1000)
        except ssl.SSLError as error:
            # At the cap a TLS listener answers a new connection with a plain
            # 503 before any handshake: the handshake reads it as a record
            # of a wrong version.
            if "WRONG_VERSION_NUMBER" in str(error):
                self.refused += 1
            else:
                self.failures += 1
                key = type(error).__name__ + ": " + str(error)[:60]
                self.errors[key] = self.errors.get(key, 0) + 1
            self.close()
        except (OSError, ValueError) as error:
            self.failures += 1
            key = type(error).__name__ + ": " + str(error)[:60]
            self.errors[key] = self.errors.get(key, 0) + 1
            self.close()
        if self.fresh:
            self.close()

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None

    def run(self, end):
        while time.monotonic() < end:
            self.once()
            time.sleep(self.pause)
        self.close()

    def report(self):
        ordered = sorted(self.latencies)
        pick = lambda f: round(ordered[min(len(ordered) - 1, int(f * len(ordered)))], 2)
        out = {"requests": len(ordered), "failures": self.failures, "refused": self.refused}
        if ordered:
            out.update(p50_ms=pick(0.5), p99_ms=pick(0.99), max_ms=round(ordered[-1], 2))
        if self.errors:
            out["errors"] = dict(sorted(self.errors.items(), key=lambda e: -e[1])[:3])
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--csv")
    args = parser.parse_args()

    context = tls_context(["http/1.1"]) if args.tls else None
    start = time.monotonic()
    end = start + args.seconds
    fresh = Legit(args.port, context, fresh=True, pause=0.05)
    kept = Legit(args.port, context, fresh=False, pause=0.01)
    threads = [threading.Thread(target=c.run, args=(end,), daemon=True) for c in (fresh, kept)]
    for thread in threads:
        thread.start()

    first = sample(args.pid)
    samples, alive = [], True
    peak = dict(first)
    while time.monotonic() < end:
        try:
            now = sample(args.pid)
        except (FileNotFoundError, ProcessLookupError):
            alive = False
            break
        now["t"] = round(time.monotonic() - start, 2)
        samples.append(now)
        for key in ("Threads", "VmRSS", "fds", "tcp_pages"):
            peak[key] = max(peak[key], now[key])
        time.sleep(0.2)
    for thread in threads:
        thread.join(timeout=10)

    result = {
        "server_alive": alive,
        "threads_start": first["Threads"],
        "threads_peak": peak["Threads"],
        "threads_end": samples[-1]["Threads"] if samples else None,
        "fds_start": first["fds"],
        "fds_peak": peak["fds"],
        "rss_mib_peak": round(peak["VmRSS"] / 1024, 1),
        "tcp_mib_start": round(first["tcp_pages"] * os.sysconf("SC_PAGE_SIZE") / 2**20, 1),
        "tcp_mib_peak": round(peak["tcp_pages"] * os.sysconf("SC_PAGE_SIZE") / 2**20, 1),
        "cpu_seconds": round(samples[-1]["cpu"] - first["cpu"], 2) if samples else None,
        "samples": len(samples),
        # Other work on the machine skews the latencies: the 1-minute load.
        "loadavg": float(open("/proc/loadavg").read().split()[0]),
        "legit_fresh": fresh.report(),
        "legit_kept": kept.report(),
    }
    if args.csv:
        with open(args.csv, "w") as out:
            out.write("t,threads,rss_kib,fds,cpu_s,tcp_pages\n")
            for s in samples:
                out.write(f"{s['t']},{s['Threads']},{s['VmRSS']},{s['fds']},{s['cpu']},{s['tcp_pages']}\n")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
