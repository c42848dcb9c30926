#!/usr/bin/env python3
"""The site survey an installer makes on arrival, against the demo site
(demo/site.sh) through the agent's HTTP API: preflight, controller audit,
backup, hub presence audit, storage scan, archive preview and live preview,
one after another. Prints the wall time of each step and of the whole, for
each run. Needs root.

    sudo /usr/bin/python3 -B bench/site_survey.py [--agent build/vorn-agent]
        [--delay-ms 20] [--runs 3] [--set vbench]

--delay-ms puts that delay each way on the links to the simulated hosts
(site.sh --delay-ms: vde_switch and wirefilter). Every step must answer 200
with "ok": true, or the benchmark fails.
"""

import argparse
import os
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "demo"))
from site_client import DemoSite  # noqa: E402


def survey_steps(info):
    wb, hub_host = info["controller"], info["hub_host"]
    return [("preflight", "/v1/preflight", {"host": wb["host"]}),
            ("controller audit", "/v1/audit", wb),
            ("backup", "/v1/backup", wb),
            ("hub presence audit", "/v1/spruthub/audit", hub_host),
            ("storage scan", "/v1/spruthub/structure", hub_host),
            ("archive preview", "/v1/spruthub/preview", hub_host),
            ("live preview", "/v1/spruthub/live-preview", info["hub"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(top, "build", "vorn-agent"))
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--set", default="vbench")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the demo site needs root")

    parent = tempfile.mkdtemp(prefix="vorn-survey.")
    folder = os.path.join(parent, "site")
    extra = ["--delay-ms", str(args.delay_ms)] if args.delay_ms else []
    rows = []
    with DemoSite(os.path.join(top, "demo", "site.sh"), args.agent, args.set, folder,
                  extra) as site:
        if site.info is None:
            sys.exit("the demo site did not come up:\n" + site.printed)
        steps = survey_steps(site.info)
        for run in range(1, args.runs + 1):
            times = []
            started = time.monotonic()
            for name, path, body in steps:
                status, answer, seconds = site.call("POST", path, body)
                if status != 200 or not isinstance(answer, dict) or answer.get("ok") is not True:
                    sys.exit("%s failed (%d): %s" % (name, status, answer))
                times.append(seconds)
            rows.append((run, times, time.monotonic() - started))
    os.remove(site.log_path)
    os.rmdir(parent)

    names = [name for name, _, _ in steps]
    print("site survey, %d ms of delay each way on the links to the hosts" % args.delay_ms)
    print("| run | " + " | ".join(names) + " | whole |")
    print("|---" * (len(names) + 2) + "|")
    for run, times, whole in rows:
        print("| %d | " % run + " | ".join("%.2f s" % t for t in times) + " | %.2f s |" % whole)
    return 0


if __name__ == "__main__":
    sys.exit(main())
