"""What the tests that attack the kivo-registry binary share.

KivoUnderTest makes a work directory with test certificates and a store,
starts the binary with a TLS listener (HTTP/2 by ALPN) and a plain internal
listener on free loopback ports, waits (bounded) until both answer, and
stops it and removes everything when the `with` block ends.
"""

import os
import resource
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

READY_TIMEOUT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_context(alpn=None):
    """A TLS client context that does not check the test certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def check(condition, message, failures):
    print(("ok   " if condition else "FAIL ") + message, flush=True)
    if not condition:
        failures.append(message)


def raise_descriptor_limit(wanted):
    """Raises this process's descriptor limit to `wanted`; False when the hard limit is lower."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        print(f"skipped: descriptor limit {hard} < {wanted}")
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return True


def report(failures):
    print("FAILED: " + "; ".join(failures) if failures else "PASSED")
    return 1 if failures else 0


class KivoUnderTest:
    """The binary on a store of its own; see the module's description.

    `files`: path in the store -> bytes ("files/x" is served as /files/x); `ready`: a
    function of the instance that says the server answers; `descriptor_limit`:
    the server's `ulimit -n`, when given; `extra_args`: further options.
    """

    def __init__(self, binary, make_certs, files, ready, prefix, descriptor_limit=None,
                 extra_args=()):
        self.binary, self.make_certs, self.files, self.ready = binary, make_certs, files, ready
        self.prefix, self.descriptor_limit, self.extra_args = prefix, descriptor_limit, extra_args
        self.work = None
        self.server = None
        self.tls_port = self.plain_port = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        work = self.work
        subprocess.run(["bash", self.make_certs, f"{work}/certs"], check=True,
                       stdout=subprocess.DEVNULL)
        os.makedirs(f"{work}/store/files")
        os.makedirs(f"{work}/logs")
        for name, content in self.files.items():
            os.makedirs(os.path.dirname(f"{work}/store/{name}"), exist_ok=True)
            with open(f"{work}/store/{name}", "wb") as f:
                f.write(content)
        self.tls_port, self.plain_port = free_port(), free_port()
        limit = self.descriptor_limit

        def set_limit():
            if limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

        with open(f"{work}/server.out", "wb") as out:
            self.server = subprocess.Popen(
                [self.binary, "-listen_addr", f"127.0.0.1:{self.tls_port}",
                 "-internal_listen_addr", f"127.0.0.1:{self.plain_port}", "-use-https",
                 "-server-cert", f"{work}/certs/server.pem", "-server-key", f"{work}/certs/server.key",
                 "-base-path", f"{work}/store", "-log_dir", f"{work}/logs",
                 "-alsologtostderr=false", *self.extra_args],
                stdout=out, stderr=subprocess.STDOUT, preexec_fn=set_limit)
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            try:
                if self.ready(self):
                    return self
            except OSError:
                pass
            if time.monotonic() > deadline or self.server.poll() is not None:
                self.__exit__(None, None, None)
                raise RuntimeError("the server did not start")
            time.sleep(0.1)

    @property
    def pid(self):
        return self.server.pid

    def running(self):
        return self.server.poll() is None

    def output_tail(self, size=4000):
        try:
            with open(f"{self.work}/server.out", "rb") as out:
                return out.read()[-size:].decode(errors="replace")
        except OSError:
            return ""

    def __exit__(self, *_):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None
        return False
