#!/usr/bin/env python3
"""The console's first screen in headless Chromium, timed by the page itself.

    first_screen.py BROWSER INTERNAL_URL ROUNDS

Drives chromium-headless-shell over its DevTools pipe. Each round loads
/console/ afresh and waits for the table's first rows; the page marks when it
drew them (performance.now() from the start of its load, on
document.body.dataset.firstScreenMs). Prints one line per round, then the
requests the page made by route in the 12 s after its last load.
"""
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import urllib.request


class Browser:
    def __init__(self, binary, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def wire():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        args = [binary, "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                "--user-data-dir=" + profile, "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.process = subprocess.Popen(args, preexec_fn=wire, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.last_id = 0
        self.buffer = b""
        self.session = None

    def call(self, method, params=None, session=True, limit=20):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + limit
        while True:
            while b"\0" in self.buffer:
                one, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(one)
                if reply.get("id") == self.last_id:
                    return reply
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise TimeoutError(method)
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise EOFError(method)
            self.buffer += chunk

    def attach(self):
        targets = self.call("Target.getTargets", session=False)["result"]["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        reply = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                          session=False)
        self.session = reply["result"]["sessionId"]

    def evaluate(self, expression):
        reply = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return reply.get("result", {}).get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, limit=5)
        except (TimeoutError, EOFError, OSError):
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def requests_by_route(metrics_url):
    text = urllib.request.urlopen(metrics_url, timeout=10).read().decode()
    counts = {}
    for line in text.splitlines():
        m = re.match(r'kivo_http_requests_total\{route="([^"]*)",[^}]*\} (\S+)', line)
        if m:
            counts[m.group(1)] = counts.get(m.group(1), 0) + float(m.group(2))
    return counts


def main():
    binary, url, rounds = sys.argv[1], sys.argv[2].rstrip("/"), int(sys.argv[3])
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(binary, profile)
        try:
            browser.attach()
            for round_number in range(rounds):
                browser.call("Page.navigate", {"url": "about:blank"})
                time.sleep(0.2)
                started = time.monotonic()
                browser.call("Page.navigate", {"url": url + "/console/"})
                value = None
                while time.monotonic() - started < 30:
                    value = browser.evaluate(
                        "document.body && document.body.dataset.firstScreenMs ? "
                        "[Number(document.body.dataset.firstScreenMs), "
                        "document.querySelectorAll('#templates-rows tr').length, "
                        "document.getElementById('templates-count').textContent] : null")
                    if value:
                        break
                    time.sleep(0.01)
                seen = (time.monotonic() - started) * 1000
                if not value:
                    print(f"round {round_number}: no rows within 30 s")
                    continue
                print(f"round {round_number}: first screen {value[0]} ms (page's mark), seen by "
                      f"the driver after {seen:.0f} ms; {value[1]} rows drawn, {value[2]}")
            before = requests_by_route(url + "/metrics")
            time.sleep(12)
            after = requests_by_route(url + "/metrics")
            made = {k: int(after[k] - before.get(k, 0)) for k in after if after[k] != before.get(k, 0)}
            made["/metrics"] = made.get("/metrics", 0) - 1  # this script's second scrape
            print("requests the open page made in 12 s: " +
                  ", ".join(f"{k} {v}" for k, v in sorted(made.items()) if v))
        finally:
            browser.close()


if __name__ == "__main__":
    main()
