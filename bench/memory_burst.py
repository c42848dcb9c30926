#!/usr/bin/env python3
"""The agent's resident memory under a burst of large request bodies.

Starts the real program, reads its idle VmRSS, sends N concurrent POST
/v1/start requests with a body of SIZE MiB of the chosen shape, samples VmRSS
every 5 ms while they run (the peak), and then reads VmRSS each second for
five seconds after the last answer. Also sends a burst of small requests on
64 connections at once and reads memory, threads and descriptors after it.

Runs inside a private network namespace (tests/support/in-netns.sh), so
port 48731 is the agent's own:

    bench/memory_burst.py build [--clients 32] [--mib 15] [--shape string]
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 48731


def body_of(shape, size):
    if shape == "string":
        # One long member: the shape of a big pasted value.
        head = b'{"host": "127.0.0.1", "pad": "'
        return head + b"x" * (size - len(head) - 2) + b'"}'
    if shape == "members":
        # Many short members, the worst shape for a JSON object.
        parts, total, i = [], 2, 0
        while total < size - 16:
            item = b'"k%d":0' % i
            parts.append(item)
            total += len(item) + 1
            i += 1
        return b"{" + b",".join(parts) + b"}"
    if shape == "array":
        parts, total = [], 20
        while total < size - 16:
            parts.append(b'"abcdefgh"')
            total += 11
        return b'{"pad": [' + b",".join(parts) + b"]}"
    raise SystemExit("unknown shape " + shape)


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def post(body, results, index):
    head = (
        "POST /v1/start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (PORT, len(body))
    ).encode()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=120) as s:
            s.sendall(head + body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        results[index] = answer.split(b" ", 2)[1].decode() if answer else "none"
    except OSError as e:
        results[index] = "error " + str(e)


def health():
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.0\r\nHost: 127.0.0.1:48731\r\n\r\n")
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def wait_healthy():
    for _ in range(400):
        try:
            if b" 200 " in health():
                return
        except OSError:
            pass
        time.sleep(0.025)
    raise SystemExit("the agent did not come up")


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def enter_test_namespace():
    """Runs this script again, once, inside a private network and /tmp
    namespace (tests/support/in-netns.sh), so the agent's fixed port is its own."""
    if os.environ.get("VORN_IN_NETNS") != "1":
        os.environ["VORN_IN_NETNS"] = "1"
        os.execv(
            os.path.join(HERE, "..", "tests", "support", "in-netns.sh"),
            ["in-netns.sh", sys.executable] + sys.argv,
        )


def start_agent(build):
    """The agent of `build`, answering and settled for a second."""
    program = os.path.join(os.path.abspath(build), "vorn-agent")
    agent = subprocess.Popen(
        [program, "--agent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    wait_healthy()
    time.sleep(1)
    return agent


def burst(clients, work, rss, start_kib):
    """Runs work(i) on `clients` threads at once while sampling rss() every
    5 ms; returns the peak (at least start_kib), the seconds the burst took and
    rss() at each of the 5 seconds after it."""
    peak = [start_kib]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss())
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    workers = [threading.Thread(target=work, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - start
    done.set()
    sampler.join()
    after = []
    for _ in range(5):
        time.sleep(1)
        after.append(rss())
    return peak[0], elapsed, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--mib", type=float, default=15)
    parser.add_argument("--shape", default="string", choices=["string", "members", "array"])
    args = parser.parse_args()

    enter_test_namespace()
    agent = start_agent(args.build)
    try:
        idle = rss_kib(agent.pid)
        idle_threads, idle_fds = threads_of(agent.pid), fds_of(agent.pid)
        body = body_of(args.shape, int(args.mib * (1 << 20)))
        results = [None] * args.clients
        peak, elapsed, after = burst(
            args.clients, lambda i: post(body, results, i), lambda: rss_kib(agent.pid), idle
        )

        statuses = {}
        for r in results:
            statuses[r] = statuses.get(r, 0) + 1
        print(
            "%d x %.0f MiB %s bodies in %.2f s, answers %s"
            % (args.clients, args.mib, args.shape, elapsed, statuses)
        )
        print("idle before: %s, %d threads, %d fds" % (mib(idle), idle_threads, idle_fds))
        print("peak during: %s (VmHWM %s)" % (mib(peak), mib(rss_kib(agent.pid, "VmHWM"))))
        print("after 1..5 s: " + ", ".join(mib(k) for k in after))
        print(
            "threads and fds 5 s after: %d threads, %d fds"
            % (threads_of(agent.pid), fds_of(agent.pid))
        )

        # A burst of small requests on 64 connections at once.
        small = [None] * 64

        def small_burst(i):
            for _ in range(50):
                try:
                    health()
                except OSError:
                    small[i] = "error"

        smalls = [threading.Thread(target=small_burst, args=(i,)) for i in range(64)]
        for t in smalls:
            t.start()
        during_threads = threads_of(agent.pid)
        for t in smalls:
            t.join()
        print(
            "64 x 50 /health: %d threads during, %s errors"
            % (during_threads, sum(1 for s in small if s))
        )
        after = []
        for _ in range(5):
            time.sleep(1)
            after.append(rss_kib(agent.pid))
        print(
            "after 1..5 s: %s; %d threads, %d fds"
            % (", ".join(mib(k) for k in after), threads_of(agent.pid), fds_of(agent.pid))
        )
    finally:
        agent.kill()
        agent.wait()


if __name__ == "__main__":
    main()
