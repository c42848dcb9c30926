#!/usr/bin/env python3
"""Forwards a TCP port on the machine's loopback into a network namespace:

    /usr/bin/python3 relay.py NETNS_FILE LISTEN_PORT TARGET_PORT

Binds 127.0.0.1:LISTEN_PORT in the namespace it starts in, then moves itself
into the namespace of NETNS_FILE (/run/netns/NAME), so that every connection
it makes from then on, to 127.0.0.1:TARGET_PORT, is made in there. A browser
on the machine thus reaches a server that listens on the namespace's own
loopback. Prints "ready" once listening; runs until killed.
"""

import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_WR if end is sink else socket.SHUT_RD)
            except OSError:
                pass


def serve(client, target_port):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=10)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    back.start()
    pipe(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main():
    netns, listen_port, target_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(64)
    descriptor = os.open(netns, os.O_RDONLY)
    if ctypes.CDLL(None, use_errno=True).setns(descriptor, CLONE_NEWNET) != 0:
        sys.exit("relay: cannot enter %s: %s" % (netns, os.strerror(ctypes.get_errno())))
    os.close(descriptor)
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target_port), daemon=True).start()


if __name__ == "__main__":
    main()
