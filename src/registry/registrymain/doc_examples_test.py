#!/usr/bin/env python3
"""The documentation's curl examples, run against the real server.

A fenced block that follows the comment `<!-- doc-test: NAME -->` in a
document belongs to the example NAME; an example's blocks run in document
order as one bash script in a fresh directory, against a fresh kivo-registry
on an ephemeral port (`localhost:8089` in the text becomes that port). In a
block, a line that starts with `{` or `[` is the reply the command before it
prints: it must match exactly, `…` standing for any text. Every other line
is shell (a trailing backslash continues a command). curl runs with
--fail-with-body, so a command whose route or reply status changed fails
even where the document shows no reply.

  doc_examples_test.py KIVO_REGISTRY SOURCE_DIR
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

READY_TIMEOUT = 30
SCRIPT_TIMEOUT = 120
MARKER = re.compile(r"^\s*<!-- doc-test: ([a-z0-9-]+) -->\s*$")
SEPARATOR = "\x1e"

# (document, example, the files the example assumes: name -> content, or a
# size for random bytes)
EXAMPLES = [
    ("README.md", "walk", {}),
    ("docs/api.md", "push-protocol",
     {"abc.yaml": b"name: abc\n", "abc.nvram": 4096, "disk.img": 3 << 20, "mem.vmss": 65536}),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def blocks(text, name):
    """The lines of every fenced block marked `name`, in order, unindented."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        i += 1
        if not marker or marker.group(1) != name:
            continue
        fence = lines[i]
        indent = len(fence) - len(fence.lstrip())
        if not fence.strip().startswith("```"):
            raise AssertionError(f"{name}: the marker is not followed by a fenced block")
        i += 1
        block = []
        while i < len(lines) and not lines[i].strip().startswith("```"):
            block.append(lines[i][indent:])
            i += 1
        i += 1
        found.append(block)
    return found


def steps(lines):
    """(command, expected reply or None) pairs of a block's lines."""
    result = []
    command = []
    for line in lines:
        if command:
            command.append(line)
            if not line.endswith("\\"):
                result.append(["\n".join(command), None])
                command = []
        elif line.startswith(("{", "[")):
            if not result or result[-1][1] is not None:
                raise AssertionError(f"a reply without its command: {line}")
            result[-1][1] = line
        elif line.strip() and not line.lstrip().startswith("#"):
            command = [line]
            if not line.endswith("\\"):
                result.append([line, None])
                command = []
    if command:
        raise AssertionError("a command ends in a backslash: " + "\n".join(command))
    return result


def matches(expected, actual):
    pattern = "".join(".*" if part == "…" else re.escape(part)
                      for part in re.split("(…)", expected))
    return re.fullmatch(pattern, actual, re.DOTALL) is not None


def make_fixture(work, files):
    for name, content in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(os.urandom(content) if isinstance(content, int) else content)


def wait_ready(port, server):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise AssertionError(f"the server exited with status {server.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/registry/status", timeout=5):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("the server did not answer in time")


def run_example(binary, source, document, name, files):
    with open(os.path.join(source, document), encoding="utf-8") as f:
        found = blocks(f.read(), name)
    if not found:
        raise AssertionError(f"{document} has no block marked {name}")
    pairs = [pair for block in found for pair in steps(block)]
    work = tempfile.mkdtemp(prefix=f"kivo-doc-{name}-")
    server = None
    try:
        store = os.path.join(work, "store")
        client = os.path.join(work, "client")
        os.makedirs(store)
        os.makedirs(client)
        make_fixture(client, files)
        port = free_port()
        log = open(os.path.join(work, "server.log"), "wb")
        server = subprocess.Popen(
            [binary, "-listen_addr", f"127.0.0.1:{port}", "-base-path", store,
             "-log_dir", work],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_ready(port, server)

        script = ["set -euo pipefail",
                  'curl() { command curl --fail-with-body --show-error --max-time 60 "$@"; }']
        for index, (command, _) in enumerate(pairs):
            script.append(f"printf '\\n{SEPARATOR}%d\\n' {index}")
            script.append(command.replace("localhost:8089", f"127.0.0.1:{port}"))
        done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=client,
                              capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
        outputs = {}
        for chunk in done.stdout.split("\n" + SEPARATOR)[1:]:
            index, _, output = chunk.partition("\n")
            outputs[int(index)] = output.strip()
        failures = []
        if done.returncode != 0:
            last = max(outputs) if outputs else 0
            failures.append(f"command failed (status {done.returncode}):\n  {pairs[last][0]}\n"
                            f"  output: {outputs.get(last, '')}\n  stderr: {done.stderr.strip()}")
        for index, (command, expected) in enumerate(pairs):
            if expected is None or index not in outputs:
                continue
            if not matches(expected, outputs[index]):
                failures.append(f"reply differs:\n  {command}\n  documented: {expected}\n"
                                f"  actual:     {outputs[index]}")
        return failures
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=15)
        shutil.rmtree(work, ignore_errors=True)


def main():
    binary, source = sys.argv[1], sys.argv[2]
    failed = False
    for document, name, files in EXAMPLES:
        failures = run_example(binary, source, document, name, files)
        for failure in failures:
            print(f"FAIL {document} [{name}]: {failure}")
        if not failures:
            print(f"ok   {document} [{name}]")
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
