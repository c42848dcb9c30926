#!/usr/bin/env python3
"""Writes the demo cloud's rules.json (tests/peers/fake_cloud.py): the gateway
payload that GET /install/<token>/agent-payload answers, made of the stand-in
gateway in tests/fixtures/gateway/bundle with the demo's credentials.

    /usr/bin/python3 -B cloud_rules.py BUNDLE_DIR RULES_FILE GATEWAY_ID GATEWAY_TOKEN
"""

import json
import os
import sys


def read(path):
    with open(path, encoding="utf-8") as source:
        return source.read()


def main():
    bundle, rules_path, gateway_id, gateway_token = sys.argv[1:5]
    files = {"server.py": read(os.path.join(bundle, "server.py"))}
    runtime = os.path.join(bundle, "gateway_runtime")
    for folder, _, names in os.walk(runtime):
        for name in sorted(names):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                files[os.path.relpath(path, bundle)] = read(path)
    credentials = {"gatewayId": gateway_id, "gatewayToken": gateway_token,
                   "apiBase": "http://127.0.0.1"}
    payload = {"gateway_id": gateway_id,
               "cloud_json": json.dumps(credentials, indent=2),
               "config_json": read(os.path.join(bundle, "config.json")),
               "service_text": read(os.path.join(bundle, "vorn-gateway.service")),
               "gateway_files": files}
    with open(rules_path + ".new", "w", encoding="utf-8") as out:
        json.dump({"payload": payload, "rules": []}, out, ensure_ascii=False)
    os.rename(rules_path + ".new", rules_path)


if __name__ == "__main__":
    main()
