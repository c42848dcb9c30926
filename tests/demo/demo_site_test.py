#!/usr/bin/env python3
"""The demo site end to end: starts demo/site.sh, runs every operation once
through the agent's HTTP API (by the site's relay on this machine's
loopback), checks that each answer has its successful shape, stops the site
with SIGINT and checks that nothing of it is left: no namespace of its set,
no process, no mount, not its folder.

    /usr/bin/python3 -B demo_site_test.py SITE_SH AGENT SET

Needs root (exit 77 otherwise: skipped). Bounded: the site has 120 s to come
up, each request 120 s, the take-down 60 s.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
from site_client import DemoSite  # noqa: E402

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what + (": " + detail if detail else ""))
        print("FAIL " + what + (": " + detail[:2000] if detail else ""), flush=True)
    return condition


class Agent:
    """Calls the site's agent; every answer must be 200 with a JSON object."""

    def __init__(self, site):
        self.site = site

    def call(self, method, path, body=None):
        status, value, seconds = self.site.call(method, path, body)
        print("%s %s -> %d in %.2f s" % (method, path, status, seconds), flush=True)
        check(status == 200 and isinstance(value, dict),
              "%s %s answers 200 with an object" % (method, path), json.dumps(value))
        return value if isinstance(value, dict) else {}


def frame(answer, mode, host, readonly):
    """The inspection result frame: ok, mode, readonly where read-only, host."""
    return (answer.get("ok") is True and answer.get("mode") == mode and
            answer.get("host") == host and (not readonly or answer.get("readonly") is True))


def run_operations(agent, site):
    wb, hub_host, hub = site["controller"], site["hub_host"], site["hub"]
    job = {"install_url": site["install_url"], "token": site["token"]}

    health = agent.call("GET", "/health")
    check(health.get("ok") is True and health.get("service") == "vorn-agent" and
          health.get("state") == "running", "health", json.dumps(health))

    preflight = agent.call("POST", "/v1/preflight", {"host": wb["host"]})
    ports = preflight.get("ports", {})
    check(preflight.get("ok") is True and preflight.get("mode") == "light_check" and
          ports.get("mqtt", {}).get("ok") is True and
          ports.get("service_access", {}).get("ok") is True and
          ports.get("gateway", {}).get("ok") is False,
          "preflight reaches MQTT and SSH, no gateway yet", json.dumps(preflight))

    audit = agent.call("POST", "/v1/audit", wb)
    system = audit.get("system", {})
    check(audit.get("ok") is True and audit.get("host") == wb["host"] and
          system.get("hostname") == "demowb" and "Wirenboard" in system.get("os", "") and
          audit.get("vorn", {}).get("found") is False and
          "wb-mqtt-serial" in audit.get("spruthub", {}).get("services", ""),
          "controller audit", json.dumps(audit)[:3000])

    backup = agent.call("POST", "/v1/backup", wb)
    check(backup.get("ok") is True and backup.get("mode") == "wb_backup" and
          backup.get("remote_path") ==
          "/root/vorn-backups/vorn-wb-backup-before-vorn-gateway.tgz" and
          "VORN_BACKUP_PATH=" in backup.get("output", ""), "backup", json.dumps(backup))

    for mode in ("install_new", "replace_after_backup"):
        installed = agent.call("POST", "/v1/install", dict(wb, install_mode=mode, **job))
        check(installed.get("ok") is True and installed.get("mode") == mode and
              installed.get("gateway_id") == site["gateway_id"] and
              "VORN_GATEWAY_OK " + site["gateway_id"] in installed.get("output", ""),
              mode, json.dumps(installed))
        # The gateway really runs on the controller and answers its state.
        running = agent.call("POST", "/v1/preflight", {"host": wb["host"]})
        check(running.get("gateway", {}).get("ok") is True,
              "the gateway answers after " + mode, json.dumps(running))

    connected = agent.call("POST", "/v1/install", dict(wb, install_mode="connect_existing", **job))
    check(connected.get("ok") is True and connected.get("mode") == "connect_existing" and
          connected.get("gateway_id") == site["gateway_id"] and
          connected.get("cloud") == {"ok": True, "connected": True},
          "connect_existing", json.dumps(connected))

    removed = agent.call("POST", "/v1/install",
                         dict(wb, install_mode="remove_gateway", backup_confirmed=True, **job))
    check(removed.get("ok") is True and removed.get("mode") == "remove_gateway" and
          removed.get("removed") is True, "remove_gateway", json.dumps(removed))
    after = agent.call("POST", "/v1/audit", wb)
    check(after.get("vorn", {}).get("found") is False, "no gateway after the removal",
          json.dumps(after.get("vorn")))

    presence = agent.call("POST", "/v1/spruthub/audit", hub_host)
    found = presence.get("spruthub", {})
    check(frame(presence, "spruthub_audit", hub_host["host"], True) and
          found.get("found") is True and found.get("confidence") == "high" and
          "/opt/SprutHub" in found.get("paths", []), "hub presence audit",
          json.dumps(found)[:3000])

    structure = agent.call("POST", "/v1/spruthub/structure", hub_host)
    scanned = structure.get("spruthub", {})
    check(frame(structure, "spruthub_structure", hub_host["host"], True) and
          "/opt/SprutHub" in scanned.get("roots", []) and
          any(c.get("kind") == "sqlite_database" for c in scanned.get("candidates", [])),
          "hub structure scan", json.dumps(scanned)[:3000])

    preview = agent.call("POST", "/v1/spruthub/preview", hub_host)
    archived = preview.get("spruthub", {})
    topics = set(archived.get("mqtt_topics", []))
    check(frame(preview, "spruthub_preview", hub_host["host"], True) and
          archived.get("source", {}).get("type") == "zip_archive" and
          archived.get("draft_ready") is True and
          {"/devices/wb-mr6c_21/controls/K1", "/devices/wb-msw-v3_31/controls/Temperature"} <=
          topics, "archive preview", json.dumps(archived)[:3000])

    live = agent.call("POST", "/v1/spruthub/live-preview", hub)
    read = live.get("spruthub", {})
    counts = read.get("counts", {})
    check(frame(live, "spruthub_live_preview", hub["host"], True) and
          read.get("auth_required") is False and
          read.get("auth") == {"token_received": True, "stored": False} and
          counts.get("rooms") == 4 and counts.get("devices") == 10 and
          "/devices/wb-mr6c_22/controls/K4" in read.get("mqtt_topics", []) and
          read.get("draft_ready") is True, "live preview", json.dumps(read)[:3000])
    # The hub's login is a real one: a wrong password gets no token.
    refused = agent.call("POST", "/v1/spruthub/live-preview", dict(hub, sprut_password="wrong"))
    check(refused.get("spruthub", {}).get("auth_required") is True,
          "live preview with a wrong password asks for the login again", json.dumps(refused))

    status = agent.call("GET", "/v1/status")
    logs = status.get("recent_logs")
    check(status.get("state") == "running" and isinstance(logs, list) and
          any("/v1/spruthub/live-preview" in entry.get("text", "") for entry in logs),
          "status with the agent's recent log lines", json.dumps(status)[:3000])


def leftovers(set_name, folder, relay_port):
    """What of the site is still there, as a list of texts."""
    left = []
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    left += ["namespace " + line for line in namespaces.splitlines()
             if line.split(" ")[0].startswith(set_name + "-")]
    left += ["netns file " + name for name in os.listdir("/run/netns")
             if name.startswith(set_name + "-")] if os.path.isdir("/run/netns") else []
    marker = " vorn-%s-" % set_name
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/mountinfo" % pid, encoding="utf-8", errors="replace") as source:
                mounts = source.read()
            with open("/proc/%s/cmdline" % pid, "rb") as source:
                command = source.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if marker in mounts or folder in command:
            left.append("process %s: %s" % (pid, command[:200]))
    with open("/proc/self/mountinfo", encoding="utf-8") as source:
        left += ["mount " + line for line in source if folder in line or marker in line]
    if os.path.exists(folder):
        left.append("folder " + folder)
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", relay_port)) == 0:
            left.append("a listener on 127.0.0.1:%d" % relay_port)
    return left


def main():
    if os.geteuid() != 0:
        print("the demo site needs root: skipped")
        return 77
    site_sh, agent_program, set_name = sys.argv[1:4]
    parent = tempfile.mkdtemp(prefix="vorn-demo-test.")
    folder = os.path.join(parent, "site")
    with DemoSite(site_sh, agent_program, set_name, folder) as site:
        printed = site.printed
        if check(site.info is not None, "the site comes up", printed):
            described = site.info
            check(described["relay"] is True, "the relay listens", printed)
            for route in ("/health", "/v1/status", "/v1/preflight", "/v1/audit", "/v1/backup",
                          "install_new", "replace_after_backup", "connect_existing",
                          "remove_gateway", "/v1/spruthub/audit", "/v1/spruthub/structure",
                          "/v1/spruthub/preview", "/v1/spruthub/live-preview"):
                check(route in printed, "the site prints an example of " + route)
            check(described["install_url"] in printed and described["token"] in printed and
                  described["controller"]["password"] in printed and
                  described["hub"]["sprut_password"] in printed,
                  "the site prints the install URL, the token and the passwords")
            run_operations(Agent(site), described)
    check(site.ended_in_time, "the site ends within 60 s of SIGINT")
    printed = site.printed
    check("the site is down" in printed, "the site says it is down", printed)
    left = leftovers(set_name, folder, site.relay_port)
    check(not left, "nothing of the site is left", "\n".join(left))
    if failures:
        print("--- the site's output\n" + printed)
        print("%d check(s) failed" % len(failures))
        return 1
    os.remove(site.log_path)
    os.rmdir(parent)
    print("every operation answered its successful shape; nothing is left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
