#!/usr/bin/python3
"""The peer broker (peer_broker.py) against its real peers, on loopback only.

    python3 peer_broker_test.py
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
PEERS = os.path.realpath(os.path.join(HERE, "..", "peers"))
STANDIN = os.path.join(PEERS, "gateway_standin.py")
sys.path.insert(0, HERE)
import peer_broker  # noqa: E402


def ask(port, request_bytes, then_close=False):
    """Sends one request (and the end of the stream, with then_close);
    returns the answer line and the connection."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=30)
    connection.sendall(request_bytes)
    if then_close:
        connection.shutdown(socket.SHUT_WR)
    answer = peer_broker.read_line(connection.recv, 4096)
    return answer, connection


def request(argv, **more):
    return (json.dumps(dict(argv=argv, **more)) + "\n").encode()


def refuses_connections(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


class BrokerTest(unittest.TestCase):
    def setUp(self):
        self.broker = peer_broker.Broker(PEERS)
        threading.Thread(target=self.broker.serve, daemon=True).start()

    def tearDown(self):
        self.broker.listener.close()
        self.broker.stop_all()

    def test_refuses_every_request_but_a_peer_script_under_python3(self):
        # A script outside the peers' folder that would report ready at once.
        outside = tempfile.TemporaryDirectory()
        self.addCleanup(outside.cleanup)
        stranger = os.path.join(outside.name, "stranger.py")
        with open(stranger, "w", encoding="utf-8") as script:
            script.write("import time\nprint('ready 1', flush=True)\ntime.sleep(60)\n")
        back_out = PEERS + "/.." * PEERS.count("/") + stranger
        cases = [
            ("no JSON", b"argv\n"),
            ("no object", b"[]\n"),
            ("no argv", request(None)),
            ("interpreter alone", request(["python3"])),
            ("another program", request(["/bin/sh", STANDIN])),
            ("a script elsewhere", request(["python3", stranger])),
            ("out of the folder and back", request(["python3", back_out])),
            ("another python on a peer", request(["/usr/local/bin/python3", STANDIN])),
            ("the folder itself", request(["python3", PEERS])),
            ("a missing script", request(["python3", os.path.join(PEERS, "missing.py")])),
            ("an argument that is no text", request(["python3", STANDIN, 5])),
            ("a NUL in an argument", request(["python3", STANDIN, "--body", "a\0b"])),
            ("a time-out of nothing", request(["python3", STANDIN], timeout=0)),
            ("a time-out as text", request(["python3", STANDIN], timeout="20")),
            ("a Windows drive the prefix lacks", request(["python3", "Q:\\peers\\x.py"])),
            ("a line without its end", request(["python3", STANDIN])[:-1]),
        ]
        for name, sent in cases:
            with self.subTest(name):
                answer, connection = ask(self.broker.port, sent, then_close=True)
                connection.close()
                # Refused before anything started: no peer's own failure.
                self.assertTrue(answer.startswith(b"error "), answer)
                self.assertFalse(answer.startswith(b"error the peer"), answer)
                self.assertEqual(self.broker.running, set())

    def test_a_peer_lives_as_long_as_its_connection(self):
        argv = ["python3", STANDIN, "--host", "127.0.0.1", "--port", "0", "--body", "{}"]
        answer, connection = ask(self.broker.port, request(argv))
        self.assertRegex(answer, rb"^ready [0-9]+\n$")
        port = int(answer.split()[1])
        self.assertFalse(refuses_connections(port))
        connection.shutdown(socket.SHUT_WR)
        # The broker closes its side once the peer is gone.
        self.assertEqual(connection.recv(1), b"")
        connection.close()
        self.assertTrue(refuses_connections(port))
        self.assertEqual(self.broker.running, set())

    def test_a_peer_that_ends_before_it_is_ready_is_an_error(self):
        answer, connection = ask(self.broker.port, request(["python3", STANDIN, "--status", "x"]))
        connection.close()
        self.assertTrue(answer.startswith(b"error the peer ended"), answer)


class WindowsPathTest(unittest.TestCase):
    def test_drive_paths_become_the_linux_paths_of_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            os.makedirs(os.path.join(prefix, "drive_c"))
            os.makedirs(os.path.join(prefix, "dosdevices"))
            os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
            os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
            drive_c = os.path.realpath(os.path.join(prefix, "drive_c"))
            cases = [
                ("Z:\\tmp\\a b", "/tmp/a b"),
                ("z:/tmp/x", "/tmp/x"),
                ("C:\\users\\root\\Temp\\vorn-test-1/requests",
                 drive_c + "/users/root/Temp/vorn-test-1/requests"),
                ("/tmp/already/linux", "/tmp/already/linux"),
                ("C:relative", "C:relative"),
                ("--body", "--body"),
                ("a\\b", "a\\b"),
            ]
            old = os.environ.get("WINEPREFIX")
            os.environ["WINEPREFIX"] = prefix
            try:
                for windows, linux in cases:
                    with self.subTest(windows):
                        self.assertEqual(peer_broker.linux_path(windows), linux)
                # The script and every argument of a request, as the Windows
                # program names them.
                script = "Z:" + STANDIN.replace("/", "\\")
                argv = ["python3", script, "--log-file", "Z:\\tmp\\x"]
                self.assertEqual(peer_broker.peer_command({"argv": argv}, PEERS),
                                 [peer_broker.PYTHON, STANDIN, "--log-file", "/tmp/x"])
            finally:
                if old is None:
                    del os.environ["WINEPREFIX"]
                else:
                    os.environ["WINEPREFIX"] = old


class ProgramTest(unittest.TestCase):
    def test_the_broker_ends_with_its_program_and_its_peers_with_it(self):
        # The program starts a peer, reports its port and exits with 3
        # without closing the connection, as a crashed test would.
        client = (
            "import json, os, socket, sys\n"
            "c = socket.create_connection(('127.0.0.1', int(os.environ['VORN_PEER_BROKER'])))\n"
            "argv = ['python3', %r, '--host', '127.0.0.1', '--port', '0']\n"
            "c.sendall((json.dumps({'argv': argv}) + '\\n').encode())\n"
            "answer = b''\n"
            "while not answer.endswith(b'\\n'): answer += c.recv(1)\n"
            "sys.stdout.write(answer.decode()); sys.stdout.flush()\n"
            "os._exit(3)\n" % STANDIN
        )
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "peer_broker.py"), "--peers", PEERS, "--",
             sys.executable, "-c", client],
            stdout=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(done.returncode, 3)
        self.assertRegex(done.stdout, rb"^ready [0-9]+\n$")
        self.assertTrue(refuses_connections(int(done.stdout.split()[1])))


if __name__ == "__main__":
    unittest.main()
