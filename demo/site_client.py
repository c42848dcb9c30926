"""Starts demo/site.sh for a program on this machine and calls its agent
through the site's relay: shared by the demo site's test and the site survey
benchmark.

    with DemoSite(site_sh, agent, set_name, folder) as site:
        status, answer, seconds = site.call("POST", "/v1/audit", site.info["controller"])

Leaving the block sends the site SIGINT, as Ctrl-C does, and waits up to 60 s
for it to end (then kills it); `printed` holds what it printed.
"""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class DemoSite:
    def __init__(self, site_sh, agent, set_name, folder, extra=(), ready_within=120):
        self.folder = folder
        self.relay_port = free_port()
        self.log_path = folder + ".out"
        self.command = [site_sh, "--agent", agent, "--dir", folder, "--set", set_name,
                        "--relay-port", str(self.relay_port), *extra]
        self.ready_within = ready_within
        self.process = None
        self.info = None
        self.ended_in_time = None

    @property
    def printed(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def __enter__(self):
        with open(self.log_path, "w") as log:
            # SIGINT reaches the site as a terminal's Ctrl-C does, even when
            # this program was started with it ignored.
            self.process = subprocess.Popen(
                self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.monotonic() + self.ready_within
        while time.monotonic() < deadline and self.process.poll() is None:
            if "demo site ready" in self.printed:
                with open(os.path.join(self.folder, "site.json"), encoding="utf-8") as source:
                    self.info = json.load(source)
                break
            time.sleep(0.2)
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=60)
            self.ended_in_time = True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.ended_in_time = False
        return False

    def call(self, method, path, body=None, timeout=120):
        """(status, the answer as JSON or None, seconds) of one request."""
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.relay_port, path),
                                         data=data, method=method)
        # The agent answers only its own Host; the relay listens on another port.
        request.add_header("Host", "127.0.0.1:48731")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        started = time.monotonic()
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                status, text = answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read().decode("utf-8", "replace")
        seconds = time.monotonic() - started
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        return status, value, seconds
