#!/usr/bin/env python3
"""A loopback SMTP server over implicit TLS for the SMTP client tests (RFC 5321, RFC 4954).

Usage: smtp_server.py RECORD_DIR CERT KEY AUTH USER PASSWORD
AUTH names the mechanisms offered after EHLO: "PLAIN LOGIN", "LOGIN", or "none".
It prints "PORT <n>" once listening. Every accepted message is written to
RECORD_DIR/message-<n>.json: the EHLO name, the mechanism used, the envelope, the raw data
(dot-stuffing undone), the header names in order and the body decoded by Python's email package.
"""
import base64
import email
import email.policy
import json
import os
import socketserver
import ssl
import sys

record_dir, cert, key, auth, user, password = sys.argv[1:7]
mechanisms = [] if auth == "none" else auth.split()


class Handler(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode())
        self.wfile.flush()

    def line(self):
        raw = self.rfile.readline()
        if not raw:
            raise EOFError
        return raw.decode("utf-8", "replace").rstrip("\r\n")

    def handle(self):
        try:
            self.conversation()
        except EOFError:
            pass

    def conversation(self):
        self.send("220 fake ESMTP ready\r\n")
        state = {"ehlo": None, "auth": None, "from": None, "to": []}
        authed = False
        while True:
            line = self.line()
            verb = line.split(" ", 1)[0].upper()
            arg = line[len(verb) + 1:]
            if verb == "EHLO":
                state["ehlo"] = arg
                lines = ["fake greets " + arg, "8BITMIME"]
                if mechanisms:
                    lines.append("AUTH " + " ".join(mechanisms))
                out = "".join(f"250-{l}\r\n" for l in lines[:-1]) + f"250 {lines[-1]}\r\n"
                self.send(out)
            elif verb == "AUTH":
                parts = arg.split(" ")
                mech = parts[0].upper()
                if mech not in mechanisms:
                    self.send("504 mechanism not offered\r\n")
                    continue
                if mech == "PLAIN":
                    token = parts[1] if len(parts) > 1 else (self.send("334 \r\n") or self.line())
                    _, u, p = base64.b64decode(token).decode().split("\0")
                else:
                    self.send("334 VXNlcm5hbWU6\r\n")
                    u = base64.b64decode(self.line()).decode()
                    self.send("334 UGFzc3dvcmQ6\r\n")
                    p = base64.b64decode(self.line()).decode()
                if u == user and p == password:
                    authed = True
                    state["auth"] = mech
                    self.send("235 2.7.0 Authentication successful\r\n")
                else:
                    self.send("535 5.7.8 Authentication credentials invalid\r\n")
            elif verb == "MAIL":
                if not authed:
                    self.send("530 5.7.0 Authentication required\r\n")
                    continue
                state["from"] = arg
                self.send("250 OK\r\n")
            elif verb == "RCPT":
                state["to"].append(arg)
                self.send("250 OK\r\n")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>\r\n")
                data = b""
                while True:
                    raw = self.rfile.readline()
                    if raw == b".\r\n" or not raw:
                        break
                    data += raw[1:] if raw.startswith(b".") else raw
                message = email.message_from_bytes(data, policy=email.policy.default)
                payload = message.get_payload(decode=True)
                state["data"] = data.decode("utf-8", "replace")
                state["headers"] = [[k, str(v)] for k, v in message.items()]
                state["body"] = payload.decode("utf-8", "replace") if payload is not None else None
                n = len(os.listdir(record_dir))
                with open(os.path.join(record_dir, f"message-{n}.json"), "w") as f:
                    json.dump(state, f)
                self.send("250 OK queued\r\n")
            elif verb == "QUIT":
                self.send("221 bye\r\n")
                return
            else:
                self.send("500 unknown command\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, addr = super().get_request()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        try:
            return context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            sock.close()
            raise


with Server(("127.0.0.1", 0), Handler) as server:
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
