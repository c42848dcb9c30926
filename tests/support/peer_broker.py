#!/usr/bin/python3
"""Starts the test peers (tests/peers/*.py) for a Windows test program under Wine.

    peer_broker.py --peers DIR -- PROGRAM [ARGS...]

A Windows program cannot start a Linux one, so it asks this broker instead.
The broker listens on 127.0.0.1 on a port the system picks, runs PROGRAM with
that port in VORN_PEER_BROKER, and exits with PROGRAM's exit status once it
ends, after killing every peer it started.

Each connection starts one peer. The program sends one line of JSON,

    {"argv": ["python3", "DIR/NAME.py", ARG, ...], "timeout": SECONDS}

and gets back one line: the peer's own "ready PORT", or "error TEXT" when the
peer was refused, ended or stayed silent. The peer runs until the connection
closes (the test is done with it, or the program died); then it is killed, and
the broker closes its side only after the peer is gone, so a program that
waits for that close knows the peer's port is closed too.

Only /usr/bin/python3 runs, and only on a script in DIR. Arguments that are
Windows paths ("C:\\users\\...", "Z:\\tmp\\...") become the Linux paths that
Wine's drives in WINEPREFIX stand for. Every byte the program sends is taken
as hostile: anything else is refused.

Standard library only.
"""

import argparse
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

PYTHON = "/usr/bin/python3"
# A request line longer than this is no request the tests send.
MAX_REQUEST = 64 * 1024
MAX_READY_LINE = 4096
# The longest wait for a peer's ready line, whatever the program asks.
MAX_READY_SECONDS = 60
READY = re.compile(rb"ready ([1-9][0-9]{0,4})\n")
WINDOWS_PATH = re.compile(r"([A-Za-z]):[\\/](.*)", re.DOTALL)
PR_SET_PDEATHSIG = 1


class Refused(Exception):
    pass


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peers", required=True, help="the folder of the peer scripts")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.program[:1] == ["--"]:
        args.program = args.program[1:]
    if not args.program:
        parser.error("no program to run")
    return args


def drive_root(letter):
    """The Linux folder a drive of the Wine prefix stands for."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    link = os.path.join(prefix, "dosdevices", letter.lower() + ":")
    if not os.path.isdir(link):
        raise Refused("the Wine prefix has no drive " + letter.upper() + ":")
    return os.path.realpath(link)


def linux_path(argument):
    """A Windows path as the Linux path Wine reads for it; anything else as it is."""
    match = WINDOWS_PATH.fullmatch(argument)
    if not match:
        return argument
    rest = match.group(2).replace("\\", "/")
    return os.path.join(drive_root(match.group(1)), rest)


def peer_command(request, peers):
    """The command line of the peer a request asks for; raises Refused."""
    if not isinstance(request, dict) or not isinstance(request.get("argv"), list):
        raise Refused("the request is no object with an argv list")
    argv = request["argv"]
    if len(argv) < 2 or not all(isinstance(a, str) and "\0" not in a for a in argv):
        raise Refused("argv must be the interpreter, a peer script and text arguments")
    if argv[0] not in ("python3", PYTHON):
        raise Refused("only " + PYTHON + " runs here, not " + argv[0])
    script = os.path.realpath(linux_path(argv[1].replace("\\", "/")))
    if os.path.dirname(script) != peers or not script.endswith(".py") or not os.path.isfile(script):
        raise Refused(argv[1] + " is no peer script in " + peers)
    return [PYTHON, script] + [linux_path(a) for a in argv[2:]]


def ready_timeout(request):
    value = request.get("timeout", 20)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise Refused("timeout must be a positive number of seconds")
    return min(float(value), MAX_READY_SECONDS)


def die_with_broker():
    # The peer must not outlive a broker that is killed itself (ctest's time-out).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def read_line(stream_read, limit):
    """Bytes up to and with the first line break; b"" at a premature end."""
    data = b""
    while not data.endswith(b"\n"):
        if len(data) >= limit:
            return b""
        chunk = stream_read(1)
        if not chunk:
            return b""
        data += chunk
    return data


class Broker:
    def __init__(self, peers):
        self.peers = peers
        self.lock = threading.Lock()
        self.running = set()  # peer processes not yet reaped
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # the listener was closed: the program has ended
            threading.Thread(target=self.serve_one, args=(connection,), daemon=True).start()

    def serve_one(self, connection):
        peer = None
        try:
            connection.settimeout(MAX_READY_SECONDS)
            line = read_line(connection.recv, MAX_REQUEST)
            try:
                request = json.loads(line)
                command = peer_command(request, self.peers)
                timeout = ready_timeout(request)
                peer = self.start(command)
            except (ValueError, Refused) as refusal:
                connection.sendall(b"error " + one_line(str(refusal)) + b"\n")
                return
            answer = self.wait_ready(peer, timeout)
            connection.sendall(answer)
            if answer.startswith(b"ready "):
                # Nothing more is asked of the program: whatever it sends or
                # however it goes, the peer's time is over.
                connection.settimeout(None)
                while connection.recv(4096):
                    pass
        except OSError:
            pass
        finally:
            if peer is not None:
                self.stop(peer)
            connection.close()

    def start(self, command):
        try:
            peer = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    preexec_fn=die_with_broker)
        except OSError as error:
            raise Refused("cannot start " + command[1] + ": " + str(error)) from error
        with self.lock:
            self.running.add(peer)
        return peer

    def wait_ready(self, peer, timeout):
        """The peer's ready line, or an error line after killing it."""
        result = []
        reader = threading.Thread(
            target=lambda: result.append(read_line(peer.stdout.read, MAX_READY_LINE)), daemon=True)
        reader.start()
        reader.join(timeout)
        if reader.is_alive():
            self.stop(peer)
            return b"error the peer did not report ready in time\n"
        line = result[0]
        if READY.fullmatch(line) and int(line[6:-1]) <= 65535:
            return line
        self.stop(peer)
        return b"error the peer ended or wrote another first line: " + one_line(line) + b"\n"

    def stop(self, peer):
        with self.lock:
            if peer not in self.running:
                return
            self.running.discard(peer)
        peer.kill()
        peer.wait()
        peer.stdout.close()

    def stop_all(self):
        with self.lock:
            peers = list(self.running)
        for peer in peers:
            self.stop(peer)


def one_line(text):
    if isinstance(text, str):
        text = text.encode("utf-8", "replace")
    return text.replace(b"\r", b" ").replace(b"\n", b" ").strip()[:1000]


def main():
    args = parse_args()
    broker = Broker(os.path.realpath(args.peers))
    threading.Thread(target=broker.serve, daemon=True).start()
    environment = dict(os.environ, VORN_PEER_BROKER=str(broker.port))
    try:
        status = subprocess.call(args.program, env=environment)
    finally:
        broker.listener.close()
        broker.stop_all()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
