#!/usr/bin/env python3
"""Fan-out of one service's live stream: N subscribers of GET /log?service=S
while lines are posted at a fixed rate. Each posted line carries its send
time; every subscriber measures the delivery latency of every line and counts
what it got. Prints p50/p99 latency and how many subscribers got every line.

  fanout.py PORT SERVICE SUBSCRIBERS RATE SECONDS
"""
import http.client
import multiprocessing
import selectors
import socket
import sys
import time


def subscriber_group(port, service, count, expected_first, total, ready, results):
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /log?service={service} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        s.setblocking(False)
        state = {"buf": b"", "seen": set(), "lat": []}
        sel.register(s, selectors.EVENT_READ, state)
        conns.append((s, state))
    ready.put(count)
    deadline = None
    last_check = 0.0
    while True:
        timeout = 1.0
        events = sel.select(timeout)
        now = time.time()
        for key, _ in events:
            state = key.data
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
                continue
            buf = state["buf"] + data
            lines = buf.split(b"\n")
            state["buf"] = lines.pop()
            for line in lines:
                at = line.find(b"seq=")
                if at < 0:
                    continue
                parts = line[at + 4:].split(b" ")
                seq, sent = int(parts[0]), float(parts[1][3:])
                if seq not in state["seen"]:
                    state["seen"].add(seq)
                    state["lat"].append(now - sent)
        done = all(len(st["seen"]) >= total for _, st in conns)
        if done:
            break
        if deadline is None and now - last_check > 0.5:
            last_check = now
            deadline = results.get("stop_at")
        if deadline is not None and now > deadline:
            break
    lat = []
    complete = 0
    for s, st in conns:
        lat.extend(st["lat"])
        complete += len(st["seen"]) >= total
        s.close()
    results[f"group{expected_first}"] = (complete, lat)


def main():
    port, service, subscribers, rate, seconds = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                                 int(sys.argv[4]), int(sys.argv[5]))
    total = rate * seconds
    manager = multiprocessing.Manager()
    results = manager.dict()
    ready = manager.Queue()
    groups = 4
    procs = []
    per = [subscribers // groups + (1 if i < subscribers % groups else 0) for i in range(groups)]
    for i, count in enumerate(per):
        p = multiprocessing.Process(target=subscriber_group,
                                    args=(port, service, count, i, total, ready, results))
        p.start()
        procs.append(p)
    for _ in per:
        ready.get(timeout=60)
    time.sleep(1.0)  # every stream has sent its start window
    conn = http.client.HTTPConnection("127.0.0.1", port)
    start = time.time()
    for seq in range(total):
        target = start + seq / rate
        delay = target - time.time()
        if delay > 0:
            time.sleep(delay)
        body = ('{"machine_name":"bench","service":"%s","content":"seq=%d at=%.6f"}'
                % (service, seq, time.time()))
        conn.request("POST", "/log", body, {"Content-Type": "application/json"})
        conn.getresponse().read()
    posted_in = time.time() - start
    results["stop_at"] = time.time() + 10
    for p in procs:
        p.join(timeout=60)
    lat = []
    complete = 0
    for i in range(groups):
        c, l = results.get(f"group{i}", (0, []))
        complete += c
        lat.extend(l)
    lat.sort()

    def pct(q):
        return lat[min(len(lat) - 1, int(q * len(lat)))] * 1000 if lat else float("nan")

    print(f"posted {total} lines in {posted_in:.1f}s ({total / posted_in:.0f} lines/s)")
    print(f"subscribers with every line: {complete}/{subscribers}")
    print(f"deliveries {len(lat)} of {total * subscribers}")
    print(f"latency p50 {pct(0.50):.1f} ms, p99 {pct(0.99):.1f} ms, max {pct(1.0):.1f} ms")


if __name__ == "__main__":
    main()
