#!/usr/bin/env python3
"""Benchmark identity provider: OpenID discovery and a key set over TLS, and
ID tokens signed with the same RSA key (through the openssl command).

  idp.py serve PORT WORKDIR      serves https://127.0.0.1:PORT/realm
  idp.py token ISSUER AUDIENCE NAME GROUP WORKDIR   prints an RS256 ID token
"""
import base64
import http.server
import json
import ssl
import subprocess
import sys
import time


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_jwk(work: str) -> dict:
    out = subprocess.run(["openssl", "rsa", "-in", f"{work}/sign.key", "-noout", "-modulus"],
                         check=True, capture_output=True, text=True).stdout
    modulus = bytes.fromhex(out.strip().split("=", 1)[1])
    return {"kty": "RSA", "kid": "bench-1", "use": "sig", "alg": "RS256",
            "n": b64url(modulus), "e": "AQAB"}


def token(issuer: str, audience: str, name: str, group: str, work: str) -> str:
    header = {"alg": "RS256", "typ": "JWT", "kid": "bench-1"}
    now = int(time.time())
    claims = {"iss": issuer, "aud": audience, "sub": name, "name": name,
              "groups": [group], "iat": now, "exp": now + 3600}
    signing_input = (b64url(json.dumps(header).encode()) + "." +
                     b64url(json.dumps(claims).encode()))
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", f"{work}/sign.key"],
                               input=signing_input.encode(), check=True,
                               capture_output=True).stdout
    return signing_input + "." + b64url(signature)


def serve(port: int, work: str) -> None:
    issuer = f"https://127.0.0.1:{port}/realm"
    documents = {
        "/realm/.well-known/openid-configuration": {"issuer": issuer,
                                                    "jwks_uri": issuer + "/keys"},
        "/realm/keys": {"keys": [public_jwk(work)]},
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            document = documents.get(self.path)
            body = json.dumps(document or {}).encode()
            self.send_response(200 if document else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{work}/idp.pem", f"{work}/idp.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        print(token(*sys.argv[2:7]))
