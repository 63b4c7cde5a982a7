#!/usr/bin/env python3
"""The server's metrics as a real Prometheus server sees them.

Starts kivo-registry (authentication on, an internal listener) and a
Prometheus server that scrapes the internal listener's /metrics every
200 ms, both on loopback. The test pushes, pulls, downloads (whole and with
a range) and is refused (no credentials, a wrong token) through the public
listener, then asks Prometheus's HTTP API for the counters and compares them
with what it did. promtool must accept the exposition, and /metrics must not
exist on the public listener nor in the permission catalogue.

  metrics_prometheus_test.py KIVO_REGISTRY

Every wait is bounded; both processes are stopped at the end.
"""

import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

TOKEN = "metrics-test-token"
IMAGE_SIZE = 3 << 20
READY_TIMEOUT = 30
QUERY_TIMEOUT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def wait_until(what, check, limit):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except OSError as error:
            last = error
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def multipart(fields):
    boundary = "kivo-metrics-test-boundary"
    parts = []
    for name, filename, data in fields:
        parts.append(
            (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
             f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
             ).encode() + data + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


class Processes:
    def __init__(self):
        self.running = []

    def start(self, args, log):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        self.running.append(process)
        return process

    def stop_all(self):
        for process in self.running:
            if process.poll() is None:
                process.terminate()
        for process in self.running:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=15)


def prometheus_value(port, query):
    """The value of the single series `query` selects, or None."""
    status, body = request(port, "GET",
                           "/api/v1/query?query=" + urllib.parse.quote(query), timeout=10)
    if status != 200:
        return None
    result = json.loads(body)["data"]["result"]
    if len(result) != 1:
        return None
    return float(result[0]["value"][1])


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kivo-metrics-test-")
    processes = Processes()
    try:
        run(binary, work, processes)
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("metrics seen by Prometheus match the requests made")


def run(binary, work, processes):
    public, internal, prom = free_port(), free_port(), free_port()
    store = os.path.join(work, "store")
    os.makedirs(os.path.join(store, "logs"))
    with open(os.path.join(work, "registry.log"), "wb") as log:
        processes.start([binary, "-listen_addr", f"127.0.0.1:{public}",
                         "-internal_listen_addr", f"127.0.0.1:{internal}",
                         "-base-path", store, "-log_dir", os.path.join(store, "logs"),
                         "-enable-auth", "-root-token", TOKEN], log)
    wait_until("the registry", lambda: request(internal, "GET", "/registry/status")[0] == 200,
               READY_TIMEOUT)

    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as out:
        out.write(f"""global:
  scrape_interval: 200ms
  scrape_timeout: 200ms
scrape_configs:
  - job_name: kivo
    static_configs:
      - targets: ["127.0.0.1:{internal}"]
""")
    with open(os.path.join(work, "prometheus.log"), "wb") as log:
        processes.start(["prometheus", f"--config.file={config}",
                         f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
                         f"--web.listen-address=127.0.0.1:{prom}"], log)
    wait_until("Prometheus to scrape the registry",
               lambda: prometheus_value(prom, 'up{job="kivo"}') == 1, READY_TIMEOUT)

    auth = {"Authorization": "Basic " + base64.b64encode(f"root:{TOKEN}".encode()).decode()}
    bad = {"Authorization": "Basic " + base64.b64encode(b"root:wrong").decode()}

    # Two pushes of one template, each with its own image.
    image = bytes(range(256)) * (IMAGE_SIZE // 256)
    pushed = 0
    for version in range(2):
        body, content_type = multipart([("vm_files", "t.yaml", b"name: t\n"),
                                        ("image_files", f"disk{version}.img", image)])
        status, reply = request(public, "POST", f"/registry/vm?id=t&tag=v{version}", body,
                                {**auth, "Content-Type": content_type})
        assert status == 200, (status, reply)
        pushed += len(body)
    status, reply = request(public, "GET", "/registry/pull?id=t", headers=auth)
    assert status == 200, (status, reply)
    path = json.loads(reply)["body"]["images"]["disk1.img"]
    status, reply = request(public, "GET", path, headers=auth)
    assert status == 200 and reply == image, status
    for _ in range(2):
        status, reply = request(public, "GET", path, headers={**auth, "Range": "bytes=10-19"})
        assert status == 206 and reply == image[10:20], status
    for _ in range(3):
        assert request(public, "GET", "/registry/vm")[0] == 401
    for _ in range(2):
        assert request(public, "GET", "/registry/vm", headers=bad)[0] == 401

    # The exposition itself, and where /metrics is not.
    status, text = request(internal, "GET", "/metrics")
    assert status == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    assert request(public, "GET", "/metrics", headers=auth)[0] == 404
    status, reply = request(public, "GET", "/admin/v1/api/permission", headers=auth)
    assert b"metrics" not in reply, reply

    expected = {
        'kivo_http_requests_total{route="push_vm",method="POST",code="2xx"}': 2,
        'kivo_pushes_total{outcome="ok"}': 2,
        'kivo_push_duration_seconds_count': 2,
        'kivo_push_size_bytes_sum': pushed,
        'kivo_http_request_body_bytes_received_total{route="push_vm"}': pushed,
        'kivo_http_requests_total{route="pull_vm",method="GET",code="2xx"}': 1,
        'kivo_http_requests_total{route="download_vm",method="GET",code="2xx"}': 3,
        'kivo_downloads_total{ranged="false"}': 1,
        'kivo_downloads_total{ranged="true"}': 2,
        'kivo_http_response_body_bytes_sent_total{route="download_vm"}': IMAGE_SIZE + 20,
        'kivo_http_requests_total{route="list_vms",method="GET",code="4xx"}': 5,
        'kivo_auth_refusals_total{reason="no_credentials"}': 3,
        'kivo_auth_refusals_total{reason="bad_credentials"}': 2,
        'kivo_pushes_in_progress': 0,
        'kivo_downloads_in_progress': 0,
        'kivo_store_templates': 1,
        'kivo_build_info': 1,
    }
    # Wait for a scrape that saw the last request, then compare everything.
    wait_until("a scrape after the requests",
               lambda: prometheus_value(prom, 'kivo_auth_refusals_total{reason="bad_credentials"}')
               == 2, QUERY_TIMEOUT)
    wait_until("the store figures",
               lambda: prometheus_value(prom, "kivo_store_templates") == 1, QUERY_TIMEOUT)
    wrong = {}
    for query, value in expected.items():
        seen = prometheus_value(prom, query)
        if seen != value:
            wrong[query] = (seen, value)
    assert not wrong, f"(seen, expected): {wrong}"
    for query in ["process_resident_memory_bytes", "process_open_fds", "process_threads",
                  "kivo_store_disk_total_bytes", "process_start_time_seconds"]:
        value = prometheus_value(prom, query)
        assert value is not None and value > 0, (query, value)
    # Socket bytes of the public listener: at least the bodies that went
    # through it.
    sent = prometheus_value(prom, 'kivo_network_sent_bytes_total{listener="public"}')
    received = prometheus_value(prom, 'kivo_network_received_bytes_total{listener="public"}')
    assert sent is not None and sent >= IMAGE_SIZE + 20, sent
    assert received is not None and received >= pushed, received


if __name__ == "__main__":
    main()
