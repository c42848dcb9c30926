#!/usr/bin/env python3
"""Closes each connection a moment after the other side has ended its sending.

    python3 closing_peer.py [--max-delay-us N]

Listens on 127.0.0.1 on a port the system picks and prints "ready PORT". For
each connection it reads until the end of the client's stream, waits a random
0 to N microseconds (300 unless told; a busy wait, since a sleep is far
coarser), and closes. A client waiting to read then sees the end arrive at
every moment of its wait, the first few microseconds included. It serves one
connection at a time until it is killed.

Standard library only.
"""

import argparse
import random
import socket
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-delay-us", type=float, default=300.0)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("ready %d" % listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        with connection:
            while connection.recv(4096):
                pass
            until = time.perf_counter() + random.uniform(0.0, args.max_delay_us) / 1e6
            while time.perf_counter() < until:
                pass


if __name__ == "__main__":
    main()
