#!/usr/bin/env python3
"""A scripted Sprut.hub stand-in speaking WebSocket JSON-RPC at /spruthub.

The WebSocket side is Debian's python3-websockets (10.x), an implementation
independent of the agent's own framing, so every frame the agent writes is
checked by someone else's parser.

    /usr/bin/python3 hub_simulator.py --scenario FILE [--log-file FILE]
        [--host 127.0.0.1] [--port 0] [--ready-file FILE]
        [--tls-cert PEM --tls-key PEM | --tls-names SANS [--tls-ca DIR]]

With --tls-cert it serves wss with that certificate. With --tls-names it
serves wss with a certificate it makes at start for those subject alternative
names, written as openssl's subjectAltName ("DNS:localhost,IP:127.0.0.1"),
signed by the CA in --tls-ca (its ca.pem and ca.key), or without one by a CA
of its own that nobody trusts. (python3-cryptography makes it, so a test
program that cannot run openssl itself, under Wine, gets certificates too.)

Once listening it prints "ready PORT" on standard output (and writes PORT to
--ready-file). Every connection plays the scenario from its start:

    {"on_open": [ACTION, ...],      sent right after the handshake
     "steps": [[ACTION, ...], ...], the n-th list answers the n-th text message
     "then": [ACTION, ...] | null,  answers every later message; null closes
     "login": {"email", "password", "token"},  optional, see below
     "fragment": N}                 optional: every text message the hub
                                    sends goes as N frames (a text frame and
                                    continuations), split between characters

Actions:
    {"reply": {...}}          the object with "id" of the received message first
    {"send": VALUE}           VALUE as one JSON text frame
    {"text": "..."}           a text frame with exactly this text
    {"binary_hex": "..."}     a binary frame
    {"fragmented": ["a", ...]} one text message in several frames (continuations)
    {"ping": "..."}           a ping, waiting for its pong (recorded)
    {"close": CODE}           a clean close with that code
    {"drop": true}            the TCP connection cut without a close frame
    {"hold": true}            no answer; waits until the client goes

With "login" the hub asks for a login as a real one does: "account.auth"
answers the e-mail question, "account.answer" with that e-mail the password
question, with that password "ACCOUNT_RESPONSE_SUCCESS", and "account.auth"
after that the token; a wrong e-mail or password gets
"ACCOUNT_RESPONSE_FAILED". These messages are no steps; any other message
without the token is answered with error 401 and is no step either.

--log-file receives one JSON line per event: {"event": "open", "path",
"headers": [[name, value], ...], "subprotocol"}, {"event": "message", "text"}
(or "binary_hex"), {"event": "pong", "payload"}, {"event": "closed", "code",
"reason"}. It runs until it is killed.
"""

import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import ssl
import sys
import tempfile

import websockets
import websockets.exceptions


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log-file")
    parser.add_argument("--ready-file")
    parser.add_argument("--tls-cert", help="serve wss with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    parser.add_argument("--tls-names", help="serve wss with a certificate made for these names")
    parser.add_argument("--tls-ca", help="the folder of the CA that signs it (ca.pem, ca.key)")
    args = parser.parse_args()
    if args.tls_cert and args.tls_names:
        parser.error("--tls-cert and --tls-names exclude each other")
    if args.tls_ca and not args.tls_names:
        parser.error("--tls-ca needs --tls-names")
    return args


def alternative_names(text):
    """openssl's subjectAltName text as x509 names: DNS and IP entries only."""
    from cryptography import x509

    names = []
    for entry in text.split(","):
        kind, _, value = entry.strip().partition(":")
        if kind == "DNS" and value:
            names.append(x509.DNSName(value))
        elif kind == "IP":
            names.append(x509.IPAddress(ipaddress.ip_address(value)))
        else:
            raise ValueError("not a DNS or IP entry: " + entry)
    return names


def made_certificate(names, ca_folder, folder):
    """Writes a server certificate for `names` and its key into `folder`,
    signed by the CA in `ca_folder` (or a new one); returns their paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    if ca_folder:
        with open(os.path.join(ca_folder, "ca.pem"), "rb") as source:
            ca = x509.load_pem_x509_certificate(source.read())
        with open(os.path.join(ca_folder, "ca.key"), "rb") as source:
            ca_key = serialization.load_pem_private_key(source.read(), password=None)
        ca_name = ca.subject
    else:
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vorn-test-stranger")])
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "hub")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName(alternative_names(names)), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
            critical=False,
        )
        .sign(ca_key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, "hub.pem")
    key_path = os.path.join(folder, "hub.key")
    with open(cert_path, "wb") as out:
        out.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return cert_path, key_path


def server_context(args):
    """The wss context the arguments ask for, or None for plain ws."""
    if not args.tls_cert and not args.tls_names:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls_cert:
        context.load_cert_chain(args.tls_cert, args.tls_key)
        return context
    with tempfile.TemporaryDirectory() as folder:
        context.load_cert_chain(*made_certificate(args.tls_names, args.tls_ca, folder))
    return context


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        if not self.path:
            return
        with open(self.path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")


def text_sender(ws, fragments):
    """Sends a text message whole, or in `fragments` frames."""
    async def send(text):
        if fragments > 1:
            cuts = [len(text) * i // fragments for i in range(fragments + 1)]
            await ws.send(iter([text[cuts[i]:cuts[i + 1]] for i in range(fragments)]))
        else:
            await ws.send(text)
    return send


async def play(ws, actions, request_id, recorder, fragments=1):
    """Runs one list of actions; False when the connection is to end."""
    send_text = text_sender(ws, fragments)
    for action in actions:
        if "reply" in action:
            answer = {"id": request_id}
            answer.update(action["reply"])
            await send_text(json.dumps(answer, ensure_ascii=False))
        elif "send" in action:
            await send_text(json.dumps(action["send"], ensure_ascii=False))
        elif "text" in action:
            await send_text(action["text"])
        elif "binary_hex" in action:
            await ws.send(bytes.fromhex(action["binary_hex"]))
        elif "fragmented" in action:
            await ws.send(iter(action["fragmented"]))
        elif "ping" in action:
            waiter = await ws.ping(action["ping"].encode("utf-8"))
            await asyncio.wait_for(waiter, 5)
            recorder.write({"event": "pong", "payload": action["ping"]})
        elif "close" in action:
            await ws.close(code=action["close"])
            return False
        elif "drop" in action:
            ws.transport.abort()
            return False
        elif "hold" in action:
            await ws.wait_closed()
            return False
    return True


def account_method(received):
    """"auth" or "answer" for an account.* request, else None."""
    params = received.get("params") if isinstance(received, dict) else None
    account = params.get("account") if isinstance(params, dict) else None
    if isinstance(account, dict) and len(account) == 1:
        return next(iter(account))
    return None


class Login:
    """One connection's login conversation against the scenario's account."""

    def __init__(self, account):
        self.account = account
        self.asked = "email"  # the question the last answer asked
        self.passed = False

    @staticmethod
    def wrap(method, payload):
        return [{"reply": {"result": {"account": {method: payload}}}}]

    def answer(self, method, received):
        if method == "auth":
            if self.passed:
                return self.wrap("auth", {"token": self.account["token"]})
            self.asked = "email"
            return self.wrap("auth", {"question": {"type": "QUESTION_TYPE_EMAIL"},
                                      "label": {"text": "Email владельца"}})
        data = received["params"]["account"]["answer"]
        data = data.get("data") if isinstance(data, dict) else None
        failed = {"status": "ACCOUNT_RESPONSE_FAILED"}
        if self.asked == "email":
            if data != self.account["email"]:
                return self.wrap("answer", dict(failed, label={"error": "Неизвестный email"}))
            self.asked = "password"
            return self.wrap("answer", {"question": {"type": "QUESTION_TYPE_PASSWORD"},
                                        "label": {"text": "Пароль"}})
        if self.asked == "password" and data == self.account["password"]:
            self.passed = True
            return self.wrap("answer", {"status": "ACCOUNT_RESPONSE_SUCCESS"})
        return self.wrap("answer", dict(failed, label={"error": "Неверный пароль"}))

    def refuses(self, received):
        return not isinstance(received, dict) or received.get("token") != self.account["token"]


def make_handler(scenario, recorder):
    steps = scenario.get("steps", [])
    then = scenario.get("then")
    account = scenario.get("login")
    fragments = scenario.get("fragment", 1)

    async def handler(ws):
        recorder.write({"event": "open", "path": ws.path,
                        "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
                        "subprotocol": ws.subprotocol})
        try:
            if not await play(ws, scenario.get("on_open", []), None, recorder, fragments):
                return
            count = 0
            login = Login(account) if account else None
            async for message in ws:
                if isinstance(message, bytes):
                    recorder.write({"event": "message", "binary_hex": message.hex()})
                    continue
                recorder.write({"event": "message", "text": message})
                try:
                    received = json.loads(message)
                except ValueError:
                    received = None
                request_id = received.get("id") if isinstance(received, dict) else None
                if login:
                    method = account_method(received)
                    if method in ("auth", "answer"):
                        await play(ws, login.answer(method, received), request_id, recorder,
                                   fragments)
                        continue
                    if login.refuses(received):
                        unauthorized = {"error": {"code": 401, "message": "Unauthorized"}}
                        await play(ws, [{"reply": unauthorized}], request_id, recorder, fragments)
                        continue
                actions = steps[count] if count < len(steps) else then
                count += 1
                if actions is None:
                    await ws.close()
                    break
                if not await play(ws, actions, request_id, recorder, fragments):
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            await ws.wait_closed()
            recorder.write({"event": "closed", "code": ws.close_code, "reason": ws.close_reason})

    return handler


async def refuse_other_paths(path, _headers):
    if path != "/spruthub":
        return (404, [("Content-Type", "text/plain")], b"not found\n")
    return None


async def main():
    args = parse_args()
    with open(args.scenario, encoding="utf-8") as source:
        scenario = json.load(source)
    recorder = Recorder(args.log_file)
    context = server_context(args)
    async with websockets.serve(make_handler(scenario, recorder), args.host, args.port,
                                subprotocols=["json-rpc"], process_request=refuse_other_paths,
                                ping_interval=None, max_size=None, compression=None,
                                close_timeout=2, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        if args.ready_file:
            with open(args.ready_file, "w", encoding="utf-8") as ready:
                ready.write("%d\n" % port)
        sys.stdout.write("ready %d\n" % port)
        sys.stdout.flush()
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
