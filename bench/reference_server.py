"""The kind of stack such agents are often built on: the Python standard
library's ThreadingHTTPServer answering /health with an equivalent record."""
import json
import os
import platform
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STARTED = time.time()
CAPABILITIES = ["wb_preflight", "wb_audit", "spruthub_discovery", "spruthub_audit",
                "spruthub_structure", "spruthub_preview", "wb_backup", "connect_existing",
                "install_new", "replace_after_backup", "remove_gateway", "local_dashboard"]


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        record = {
            "ok": True, "service": "vorn-agent", "state": "running",
            "version": "0.1.40-backup-audit-fix", "host": "127.0.0.1", "port": 48731,
            "local_api": "http://127.0.0.1:48731", "platform": platform.platform(),
            "system": platform.system(), "python": platform.python_version(),
            "pid": os.getpid(), "cwd": os.getcwd(),
            "uptime_seconds": int(time.time() - STARTED), "capabilities": CAPABILITIES,
            "logs": [p for p in ("/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log")
                     if os.path.exists(p)],
        }
        body = json.dumps(record).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stdout.write("%s - %s\n" % (self.address_string(), fmt % args))


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 48733),
                    Handler).serve_forever()
