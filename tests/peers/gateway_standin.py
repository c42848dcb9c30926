#!/usr/bin/env python3
"""Stands in for the VORN Gateway's state endpoint in tests.

Answers GET /api/state with one scenario: a status code and body bytes given
on the command line. Every other path is answered 404, every other method 405.

    python3 gateway_standin.py --host ADDR --port PORT [--status N]
        [--body TEXT | --body-file FILE] [--content-type TYPE] [--delay SECONDS]
        [--no-length] [--log-file FILE] [--ready-file FILE]

With --port 0 the system picks a free port. Once listening, the stand-in
prints "ready PORT" on standard output (and writes PORT to --ready-file), so a
test can wait for it instead of sleeping. --log-file receives one JSON line per
request: {"method", "path", "headers": [[name, value], ...], "body"} (the
request body as text, "" when none). --delay holds each answer back, for
time-out cases; --no-length leaves out Content-Length, so the body ends only
when the connection closes. It runs until it is killed.

Standard library only: it runs on the machine's own python3 and on test hosts.
"""

import argparse
import http.server
import json
import sys
import threading
import time


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8088)
    parser.add_argument("--status", type=int, default=200)
    body = parser.add_mutually_exclusive_group()
    body.add_argument("--body", default="", help="body text, sent as UTF-8")
    body.add_argument("--body-file", help="file whose bytes are the body")
    parser.add_argument("--content-type", default="application/json")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--no-length", action="store_true")
    parser.add_argument("--log-file")
    parser.add_argument("--ready-file")
    return parser.parse_args()


def make_handler(args, body, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        # One answer per connection, like the gateway.
        protocol_version = "HTTP/1.0"

        def log_message(self, format, *values):  # noqa: A002 - the base class's name
            pass

        def record(self):
            length = int(self.headers.get("Content-Length") or 0)
            received = self.rfile.read(length) if length > 0 else b""
            if not args.log_file:
                return
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": received.decode("utf-8", "replace"),
            }
            with log_lock, open(args.log_file, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

        def answer(self, status, payload, content_type):
            if args.delay > 0:
                time.sleep(args.delay)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if not args.no_length:
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)

        def do_GET(self):
            self.record()
            if self.path == "/api/state":
                self.answer(args.status, body, args.content_type)
            else:
                self.answer(404, b"", "text/plain")

        def refuse(self):
            self.record()
            self.answer(405, b"", "text/plain")

        do_HEAD = do_POST = do_PUT = do_DELETE = refuse

    return Handler


def main():
    args = parse_args()
    if args.body_file:
        with open(args.body_file, "rb") as source:
            body = source.read()
    else:
        body = args.body.encode("utf-8")
    server = http.server.ThreadingHTTPServer(
        (args.host, args.port), make_handler(args, body, threading.Lock())
    )
    server.daemon_threads = True
    port = server.server_address[1]
    if args.ready_file:
        with open(args.ready_file, "w", encoding="utf-8") as ready:
            ready.write(f"{port}\n")
    print(f"ready {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
