#!/usr/bin/env python3
"""A raw-socket WebSocket peer for the frame-level cases no library server
produces: masked server frames, cut frames, odd handshake answers.

    python3 raw_ws_peer.py --scenario FILE [--log-file FILE] [--port 0]

It prints "ready PORT" once listening. Each connection: the client's request
header is read (up to the empty line), then the scenario's bytes are sent:

    {"handshake": "accept" | "upper_accept" | "no_accept" | "wrong_accept" | "none"
                  | {"status": "HTTP/1.1 403 Forbidden", "filler": N},
     "frames": [{"opcode": 1, "text": "..." | "hex": "..." | "size": N,
                 "mask": false, "fin": true}, ...],
     "after": "close" | "hold",
     "prefixes": false}

"accept" answers 101 with the right Sec-WebSocket-Accept ("upper_accept": the
same in capitals, behind a tab and followed by blanks), "no_accept" without one, "wrong_accept" with another key's; "none" sends nothing. A status object
sends that first line and, with "filler", N bytes of header lines without the
closing empty line. "size" is a payload of N bytes "a"; "fin": false leaves the
frame's FIN bit clear, for messages in several frames; {"raw_hex": "..."} sends those bytes as they
are, for frames cut short; {"pause": SECONDS} waits before what follows; {"flood": FRAME,
"seconds": S} sends FRAME over and over for S seconds (at most 120), reading past (and not
logging) what the client sends meanwhile. After sending, "close"
ends the peer's writing side, "hold" keeps it open. With "prefixes" true the
k-th connection (from 0) gets only the first k bytes of the whole answer
(handshake with accept, then frames) and is closed: a test walks every
truncated prefix with one peer.

Each connection, when the client has gone (or after 20 s), appends one JSON
line to --log-file: {"connection": k, "request": header text, "received_hex":
the bytes the client sent after its header}.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log-file")
    return parser.parse_args()


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")


def handshake_bytes(kind, key):
    if kind == "none":
        return b""
    if isinstance(kind, dict):
        head = kind["status"] + "\r\n"
        filler = kind.get("filler", 0)
        line = "X-Filler: " + "f" * 90 + "\r\n"
        body = (line * (filler // len(line) + 1))[:filler] if filler else "\r\n"
        return (head + body).encode("latin-1")
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"]
    if kind == "accept":
        lines.append("Sec-WebSocket-Accept: " + accept_for(key))
    elif kind == "upper_accept":
        lines.append("Sec-WebSocket-Accept:\t" + accept_for(key).upper() + "  ")
    elif kind == "wrong_accept":
        lines.append("Sec-WebSocket-Accept: " + accept_for("AAAAAAAAAAAAAAAAAAAAAA=="))
    lines.append("Sec-WebSocket-Protocol: json-rpc")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


def frame_bytes(frame):
    """The bytes of one frame as a scenario describes it."""
    if "pause" in frame:
        return b""
    if "raw_hex" in frame:
        return bytes.fromhex(frame["raw_hex"])
    if "text" in frame:
        payload = frame["text"].encode("utf-8")
    elif "hex" in frame:
        payload = bytes.fromhex(frame["hex"])
    else:
        payload = b"a" * frame.get("size", 0)
    first = (0x80 if frame.get("fin", True) else 0) | frame.get("opcode", 1)
    mask_bit = 0x80 if frame.get("mask") else 0
    size = len(payload)
    if size < 126:
        head = bytes([first, mask_bit | size])
    elif size < 65536:
        head = bytes([first, mask_bit | 126]) + size.to_bytes(2, "big")
    else:
        head = bytes([first, mask_bit | 127]) + size.to_bytes(8, "big")
    if frame.get("mask"):
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def read_header(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def key_of(header):
    for line in header.split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            return value.strip()
    return ""


def pause(conn, seconds, received):
    """Waits, keeping what the client sends meanwhile; False once it has gone."""
    end = time.monotonic() + seconds
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            conn.settimeout(left)
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                return True
            if not chunk:
                return False
            received.extend(chunk)
    finally:
        conn.settimeout(20)


def flood(conn, frame, seconds):
    """Sends the frame over and over; False once the client has gone."""
    batch = frame_bytes(frame) * 64
    left = b""
    end = time.monotonic() + min(float(seconds), 120.0)
    conn.setblocking(False)
    try:
        while time.monotonic() < end or left:
            try:
                while conn.recv(65536):
                    pass
                return False  # the client closed
            except BlockingIOError:
                pass
            if not left:
                left = batch
            try:
                left = left[conn.send(left):]  # whole frames only, however it is cut
            except BlockingIOError:
                time.sleep(0.001)
        return True
    except OSError:
        return False
    finally:
        conn.setblocking(True)
        conn.settimeout(20)


def serve(conn, index, scenario, log_path, log_lock):
    conn.settimeout(20)
    header = ""
    received = bytearray()
    try:
        header, rest = read_header(conn)
        received.extend(rest)
        kind = scenario.get("handshake", "accept")
        if scenario.get("prefixes"):
            kind = "accept"
        answer = handshake_bytes(kind, key_of(header))
        frames = scenario.get("frames", [])
        client_gone = False
        if scenario.get("prefixes"):
            answer += b"".join(frame_bytes(f) for f in frames)
            conn.sendall(answer[:index])
        else:
            conn.sendall(answer)
            for frame in frames:
                if "pause" in frame and not pause(conn, float(frame["pause"]), received):
                    client_gone = True
                    break
                if "flood" in frame:
                    if not flood(conn, frame["flood"], frame.get("seconds", 1)):
                        client_gone = True
                        break
                    continue
                conn.sendall(frame_bytes(frame))
        if not client_gone:
            if scenario.get("prefixes") or scenario.get("after", "close") == "close":
                conn.shutdown(socket.SHUT_WR)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)
    except OSError:
        pass
    finally:
        conn.close()
    if log_path:
        with log_lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"connection": index, "request": header,
                                  "received_hex": received.hex()}) + "\n")


def main():
    args = parse_args()
    with open(args.scenario, encoding="utf-8") as source:
        scenario = json.load(source)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    sys.stdout.write("ready %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    log_lock = threading.Lock()
    index = 0
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, index, scenario, args.log_file, log_lock),
                         daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
