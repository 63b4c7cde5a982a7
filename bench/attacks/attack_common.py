"""Shared pieces of the attack programs: TLS to loopback (certificate not
checked), raw HTTP/2 frames, a frame reader that notes GOAWAY and the
connection's end, and the one-line JSON summary every program prints.

Frames are built by hand (the header blocks use only the static table and
literals without indexing) so that a program can send what a well-behaved
HTTP/2 library refuses to: resets in a tight loop, endless CONTINUATION
frames, control frames without reading the answers.
"""
import json
import socket
import ssl
import struct
import time

HOST = "127.0.0.1"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 3, 4, 6, 7, 8, 9)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 4

ERROR_NAMES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR",
               3: "FLOW_CONTROL_ERROR", 4: "SETTINGS_TIMEOUT", 5: "STREAM_CLOSED",
               6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL",
               9: "COMPRESSION_ERROR", 10: "CONNECT_ERROR", 11: "ENHANCE_YOUR_CALM",
               12: "INADEQUATE_SECURITY", 13: "HTTP_1_1_REQUIRED"}


def tls_context(alpn=None):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def tcp_connect(port, timeout=10.0, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before connect, so the window the server sees is small from the start.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect((HOST, port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def _literal(index, value):
    # Literal header field without indexing, name from the static table.
    value = value.encode()
    assert index < 15 and len(value) < 127
    return bytes([index, len(value)]) + value


def request_block(path, authority="localhost"):
    """HPACK block of GET https://authority/path (static table only, so the
    same bytes are valid for every stream)."""
    return b"\x82\x87" + _literal(4, path) + _literal(1, authority)


def h2_connect(port, context, settings=b"", timeout=10.0, rcvbuf=None):
    """TLS connection with ALPN h2, the client preface and SETTINGS sent."""
    sock = context.wrap_socket(tcp_connect(port, timeout, rcvbuf), server_hostname="localhost")
    if sock.selected_alpn_protocol() != "h2":
        sock.close()
        raise ConnectionError("server did not choose h2 by ALPN")
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
    return sock


class FrameReader:
    """Splits what the server sends into frames; remembers the GOAWAY."""

    def __init__(self):
        self.buffer = b""
        self.goaway = None  # error name of the server's GOAWAY
        self.goaway_at = None  # seconds since `start` of the owner
        self.frames = 0

    def feed(self, data, elapsed=None):
        buffer = self.buffer + data
        at, out = 0, []
        while len(buffer) - at >= 9:
            length = int.from_bytes(buffer[at:at + 3], "big")
            if len(buffer) - at < 9 + length:
                break
            kind, flags, stream = struct.unpack(">BBI", buffer[at + 3:at + 9])
            payload = buffer[at + 9:at + 9 + length]
            at += 9 + length
            self.frames += 1
            if kind == GOAWAY and self.goaway is None and len(payload) >= 8:
                code = struct.unpack(">I", payload[4:8])[0]
                self.goaway = ERROR_NAMES.get(code, str(code))
                self.goaway_at = elapsed
            out.append((kind, flags, stream & 0x7FFFFFFF, payload))
        self.buffer = buffer[at:]
        return out


def drain(sock, reader, start, seconds):
    """Reads for up to `seconds`; True when the server closed the connection."""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sock.settimeout(max(0.01, end - time.monotonic()))
            data = sock.recv(1 << 16)
            if not data:
                return True
            reader.feed(data, round(time.monotonic() - start, 2))
    except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
        return False
    except OSError:
        return True
    return False


def summary_of(values):
    """min/median/max of a list of seconds, rounded, or None."""
    if not values:
        return None
    ordered = sorted(values)
    return {"min": round(ordered[0], 2), "median": round(ordered[len(ordered) // 2], 2),
            "max": round(ordered[-1], 2)}


def print_result(result):
    print(json.dumps(result), flush=True)
