#!/usr/bin/python3
"""aiosmtpd (Debian's python3-aiosmtpd) as an SMTP relay over implicit TLS for the SMTP client tests.

Usage: smtp_relay.py RECORD_DIR CERT KEY AUTH USER PASSWORD
AUTH names the mechanisms offered after EHLO: "PLAIN LOGIN", "PLAIN", "LOGIN", or "none" (no AUTH
line at all, and MAIL refused without it). Prints "PORT <n>" once listening. Every accepted message
is written to RECORD_DIR/message-<n>.json: the EHLO name, the mechanism used, the envelope, the
data as received (dot-stuffing undone), the header names and values in order and the body decoded
by Python's email package.
"""
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

record_dir, cert, key, auth, user, password = sys.argv[1:7]
offered = [] if auth == "none" else auth.split()


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == user.encode() and auth_data.password == password.encode()
    if ok:
        session.kibo_mechanism = mechanism
    return AuthResult(success=ok, handled=False)


class Recorder:
    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        message = email.message_from_bytes(data, policy=email.policy.default)
        payload = message.get_payload(decode=True)
        record = {
            "ehlo": session.host_name,
            "auth": getattr(session, "kibo_mechanism", None),
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": data.decode("utf-8", "replace"),
            "headers": [[k, str(v)] for k, v in message.items()],
            "defects": [type(d).__name__ for d in message.defects],
            "body": payload.decode("utf-8", "replace") if payload is not None else None,
        }
        n = len(os.listdir(record_dir))
        with open(os.path.join(record_dir, f"message-{n}.json"), "w") as f:
            json.dump(record, f)
        return "250 OK queued"


def protocol():
    return SMTP(
        Recorder(),
        hostname="relay.test",
        authenticator=authenticator,
        auth_required=True,
        # aiosmtpd counts only STARTTLS as encryption; on this implicitly encrypted socket AUTH
        # is offered by lifting that requirement, and left out entirely for "none".
        auth_require_tls=not offered,
        auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN") if m not in offered],
    )


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = await asyncio.get_running_loop().create_server(protocol, "127.0.0.1", 0, ssl=context)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


asyncio.run(main())
