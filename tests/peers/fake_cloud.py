#!/usr/bin/env python3
"""Stands in for the VORN cloud's installer endpoints in tests.

    python3 fake_cloud.py --dir DIR [--tls none|good|other_name|expired|self_signed]

Listens on 127.0.0.1 on a port the system picks and prints "ready PORT" on
standard output once it does. With --tls other than none it serves HTTPS: at
start it makes a test CA (its certificate in DIR/ca.pem) and a server
certificate of the kind asked for:

    good         signed by the CA, for DNS:localhost and IP:127.0.0.1
    other_name   signed by the CA, for DNS:other.invalid only
    expired      signed by the CA, for localhost and 127.0.0.1, expired
    self_signed  for localhost and 127.0.0.1, signed by its own key

What it answers is read from DIR/rules.json on every request (the test
replaces the file whole, by rename), so a test can change it at any time:

    {"payload": {...} or null,
     "rules": [{"method": "POST", "suffix": "/progress", "rule": RULE}, ...]}

The first rule whose method matches and whose suffix ends the path (without
its query) decides; RULE is one of

    {"status": N, "body": "text", "content_type": "...", "headers": {...},
     "body_base64": "...", "drip": SECONDS}
                        that answer; body_base64 gives raw bytes instead of
                        the text, drip sends the body a byte at a time with
                        that pause before each byte
    {"stall": SECONDS}  read the request, then send nothing for that long
    {"close": true}     read the request, then close without an answer

Without a rule: POST .../progress answers {"ok": true}, POST
.../connect-existing {"ok": true, "connected": true}, GET .../agent-payload
the payload (404 when it is null), anything else 404.

Every request is appended to DIR/requests.jsonl before it is answered, one
JSON line: {"method", "path" (as received, still percent-encoded),
"headers": [[name, value], ...], "body" (as text)}. It runs until killed.

Standard library and python3-cryptography (for the certificates) only.
"""

import argparse
import base64
import datetime
import http.server
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time

TLS_KINDS = ("none", "good", "other_name", "expired", "self_signed")
# A handshake or a request that takes longer than this belongs to a client
# that went away; its thread must not live on.
SOCKET_TIMEOUT = 30


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", choices=TLS_KINDS, default="none")
    return parser.parse_args()


# ---------------------------------------------------------------------------
# Certificates


def make_certificates(folder, kind):
    """Writes ca.pem, server.pem and server.key into the folder; returns the
    paths of the server's certificate and key."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def name(common_name):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])

    def certificate(subject, key, issuer, issuer_key, is_ca, names, not_before, not_after):
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True)
            .add_extension(
                x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False
            )
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                critical=False,
            )
        )
        if is_ca:
            builder = builder.add_extension(
                x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True,
                    crl_sign=True, encipher_only=False, decipher_only=False,
                ),
                critical=True,
            )
        else:
            server_auth = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])
            builder = builder.add_extension(
                x509.SubjectAlternativeName(names), critical=False
            ).add_extension(server_auth, critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    day = datetime.timedelta(days=1)
    # An RSA CA: Wine's crypt32 now and then refuses a P-256 signature on the
    # server's certificate (about one in three hundred), which the Windows
    # program's cases would take for a fault.
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = name("VORN test CA")
    ca = certificate(ca_name, ca_key, ca_name, ca_key, True, None, now - day, now + 2 * day)

    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    key = ec.generate_private_key(ec.SECP256R1())
    not_before, not_after = now - day, now + 2 * day
    names, issuer, issuer_key = local, ca_name, ca_key
    if kind == "other_name":
        names = [x509.DNSName("other.invalid")]
    elif kind == "expired":
        not_before, not_after = now - 10 * day, now - day
    elif kind == "self_signed":
        issuer, issuer_key = name("localhost"), key
    server = certificate(
        name("localhost"), key, issuer, issuer_key, False, names, not_before, not_after
    )

    def write(file_name, data):
        path = os.path.join(folder, file_name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
    cert_path = write("server.pem", server.public_bytes(serialization.Encoding.PEM))
    key_path = write(
        "server.key",
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ),
    )
    return cert_path, key_path


# ---------------------------------------------------------------------------
# Serving


def read_rules(folder):
    try:
        with open(os.path.join(folder, "rules.json"), encoding="utf-8") as source:
            return json.load(source)
    except FileNotFoundError:
        return {}


def json_answer(value, status=200):
    return {"status": status, "body": json.dumps(value), "content_type": "application/json"}


def default_rule(method, path, payload):
    if method == "POST" and path.endswith("/progress"):
        return json_answer({"ok": True})
    if method == "POST" and path.endswith("/connect-existing"):
        return json_answer({"ok": True, "connected": True})
    if method == "GET" and path.endswith("/agent-payload") and payload is not None:
        return json_answer(payload)
    return json_answer({"detail": "Not Found"}, 404)


def make_handler(folder, tls, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        # One answer per connection: each test request stands alone.
        protocol_version = "HTTP/1.0"

        def log_message(self, format, *values):  # noqa: A002 - the base class's name
            pass

        def setup(self):
            self.request.settimeout(SOCKET_TIMEOUT)
            if tls:
                # In this thread, not in the accepting one: a client that
                # never finishes its handshake must not hold up the others.
                self.request.do_handshake()
            super().setup()

        def record(self):
            length = int(self.headers.get("Content-Length") or 0)
            received = self.rfile.read(length) if length > 0 else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": received.decode("utf-8", "replace"),
            }
            log_path = os.path.join(folder, "requests.jsonl")
            with log_lock, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

        def rule_for(self):
            path = self.path.split("?", 1)[0]
            rules = read_rules(folder)
            for entry in rules.get("rules", []):
                if entry.get("method") == self.command and path.endswith(entry.get("suffix", "")):
                    return entry.get("rule", {})
            return default_rule(self.command, path, rules.get("payload"))

        def serve(self):
            self.record()
            rule = self.rule_for()
            if "stall" in rule:
                time.sleep(float(rule["stall"]))
                return
            if rule.get("close"):
                return
            if "body_base64" in rule:
                body = base64.b64decode(rule["body_base64"])
            else:
                body = str(rule.get("body", "")).encode("utf-8")
            self.send_response(int(rule.get("status", 200)))
            self.send_header("Content-Type", rule.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            for name, value in rule.get("headers", {}).items():
                self.send_header(name, value)
            self.end_headers()
            drip = float(rule.get("drip", 0))
            if drip <= 0:
                self.wfile.write(body)
                return
            self.wfile.flush()
            for index in range(len(body)):
                time.sleep(drip)
                self.wfile.write(body[index : index + 1])
                self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = serve

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate, time out or hang up are what
        # the tests make happen; a traceback for each would bury real faults.
        error = sys.exc_info()[1]
        if isinstance(error, (ssl.SSLError, ConnectionError, socket.timeout, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    args = parse_args()
    server = Server(("127.0.0.1", 0), make_handler(args.dir, args.tls != "none", threading.Lock()))
    if args.tls != "none":
        cert_path, key_path = make_certificates(args.dir, args.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False
        )
    print(f"ready {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
