#!/usr/bin/env python3
"""The agent's resident memory while it reads hostile JSON from outside.

Starts the real program in a private network namespace, then sends CLIENTS
requests at once whose outside document is SIZE MiB of ["", "", ...], the
shape that builds the most values for its size:

    live      the live preview against a hub on loopback that logs in at once
              and answers room.list, accessory.list and service.types each
              with that document
    auth      the live preview against a hub that answers the first request,
              account.auth, with that document
    preflight the preflight of 127.0.0.1, whose gateway state on port 8088 is
              that document
    body      POST /v1/start with that document as the request body

It samples the resident memory of the agent and all its child processes
together every 5 ms while the requests run (the peak), then reads it each
second for five seconds after the last answer.

    bench/outside_json_memory.py build live [--mib 60] [--clients 1]
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import threading

from memory_burst import PORT, burst, enter_test_namespace, mib, start_agent

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def empty_strings(size):
    """A JSON array of about `size` bytes of empty strings."""
    count = max(1, (size - 2) // 3)
    return b"[" + b",".join([b'""'] * count) + b"]"


def answer_text(request_id, document):
    return b'{"id":%d,"result":' % request_id + document + b"}"


# --- the hub -------------------------------------------------------------


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    first, second = read_exact(conn, 2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack(">H", read_exact(conn, 2))[0]
    elif size == 127:
        size = struct.unpack(">Q", read_exact(conn, 8))[0]
    key = read_exact(conn, 4) if second & 0x80 else b"\0\0\0\0"
    payload = read_exact(conn, size)
    return first & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def text_frame(payload):
    size = len(payload)
    if size < 126:
        head = bytes([0x81, size])
    elif size < 65536:
        head = bytes([0x81, 126]) + struct.pack(">H", size)
    else:
        head = bytes([0x81, 127]) + struct.pack(">Q", size)
    return head + payload


def read_head(conn):
    """The request head up to its empty line; None when the peer left first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        head += chunk
    return head


def serve_hub(conn, case, document):
    try:
        head = read_head(conn)
        if head is None:
            return
        key = ""
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        conn.sendall(
            (
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept
            ).encode()
        )
        while True:
            opcode, payload = read_frame(conn)
            if opcode == 8:
                return
            if opcode != 1:
                continue
            message = json.loads(payload)
            request_id = message.get("id", 0)
            params = message.get("params", {})
            if case == "live" and "account" in params:
                reply = answer_text(request_id, b'{"account":{"auth":{"token":"bench-token"}}}')
            else:
                reply = answer_text(request_id, document)
            conn.sendall(text_frame(reply))
    except (OSError, EOFError, ValueError):
        pass
    finally:
        conn.close()


def serve_state(conn, document):
    try:
        conn.settimeout(30)
        if read_head(conn) is None:
            return
        conn.sendall(
            b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(document)
            + document
        )
    except OSError:
        pass
    finally:
        conn.close()


def start_server(port, serve):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


# --- the agent -----------------------------------------------------------


def family_rss_kib(pid):
    """VmRSS of the process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo.extend(children.get(current, []))
        try:
            with open("/proc/%d/status" % current) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def post(path, body, results, index):
    head = (
        "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (path, PORT, len(body))
    ).encode()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=180) as s:
            s.sendall(head + body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        status = answer.split(b" ", 2)[1].decode() if answer else "none"
        detail = b""
        if status != "200" and b"\r\n\r\n" in answer:
            detail = answer.split(b"\r\n\r\n", 1)[1][:160]
        results[index] = status + (" " + detail.decode("utf-8", "replace") if detail else "")
    except OSError as e:
        results[index] = "error " + str(e)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("case", choices=["live", "auth", "preflight", "body"])
    parser.add_argument("--mib", type=float, default=15)
    parser.add_argument("--clients", type=int, default=1)
    args = parser.parse_args()

    enter_test_namespace()

    document = empty_strings(int(args.mib * (1 << 20)))
    if args.case in ("live", "auth"):
        hub_port = start_server(0, lambda conn: serve_hub(conn, args.case, document))
        path = "/v1/spruthub/live-preview"
        body = json.dumps(
            {
                "host": "127.0.0.1",
                "spruthub_port": hub_port,
                "spruthub_email": "owner@example.org",
                "spruthub_password": "bench-password",
            }
        ).encode()
    elif args.case == "preflight":
        start_server(8088, lambda conn: serve_state(conn, document))
        path, body = "/v1/preflight", b'{"host": "127.0.0.1"}'
    else:
        path, body = "/v1/start", document

    agent = start_agent(args.build)
    try:
        idle = family_rss_kib(agent.pid)
        results = [None] * args.clients
        peak, elapsed, after = burst(
            args.clients,
            lambda i: post(path, body, results, i),
            lambda: family_rss_kib(agent.pid),
            idle,
        )
        print(
            "%s: %d x %.1f MiB of [\"\", ...] in %.2f s" % (args.case, args.clients, args.mib, elapsed)
        )
        for r in sorted(set(results)):
            print("  answer x%d: %s" % (results.count(r), r))
        print("  idle before: %s; peak during: %s" % (mib(idle), mib(peak)))
        print("  after 1..5 s: " + ", ".join(mib(k) for k in after))
    finally:
        agent.terminate()
        agent.wait()


if __name__ == "__main__":
    main()
