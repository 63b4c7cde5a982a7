#!/usr/bin/python3
"""HTTP/2 client that opens many streams and keeps them open.

Usage: h2_hold_streams.py PORT CONNECTIONS STREAMS METHOD PATH [NAME:VALUE...]

Opens CONNECTIONS TLS connections to 127.0.0.1:PORT (h2 by ALPN, the
certificate is not checked), sends STREAMS requests on each: POST requests
whose body never comes, or GET requests whose replies it never grants
flow-control window beyond the first 64 KiB (a client that reads slowly).
Further arguments are request header fields (such as the content-type of
an upload).
It reads what the server answers for a moment, prints one line
"ready refused=N answered=N" (streams reset with REFUSED_STREAM, streams
that got a reply) and holds every connection open until its standard input
closes or 60 seconds pass.
"""
import select
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.errors


def main():
    port, connections, streams = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    method, path = sys.argv[4], sys.argv[5]
    extra = [tuple(field.split(":", 1)) for field in sys.argv[6:]]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    peers = []
    for _ in range(connections):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock = context.wrap_socket(raw, server_hostname="localhost")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        for i in range(streams):
            conn.send_headers(1 + 2 * i, [(":method", method), (":path", path),
                                          (":scheme", "https"), (":authority", "localhost")]
                              + extra,
                              end_stream=method == "GET")
        sock.sendall(conn.data_to_send())
        sock.setblocking(False)
        peers.append((sock, conn))
    refused = answered = 0
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s for s, _ in peers], [], [], 0.1)
        for sock in ready:
            conn = next(c for s, c in peers if s is sock)
            try:
                data = sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            if not data:
                continue
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamReset):
                    if event.error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
                        refused += 1
                elif isinstance(event, h2.events.ResponseReceived):
                    answered += 1
            pending = conn.data_to_send()
            if pending:
                sock.setblocking(True)
                sock.sendall(pending)
                sock.setblocking(False)
    print("ready refused=%d answered=%d" % (refused, answered), flush=True)
    select.select([sys.stdin], [], [], 60)
    for sock, _ in peers:
        sock.close()


if __name__ == "__main__":
    main()
