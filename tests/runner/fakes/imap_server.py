#!/usr/bin/env python3
"""A loopback IMAP server over implicit TLS for the IMAP client tests (RFC 3501 conversations).

Usage: imap_server.py STATE_JSON CERT KEY MODE
STATE_JSON: {"user": ..., "password": ..., "mailbox": "INBOX",
             "messages": {"<uid>": {"bytes": "...", "seen": false}}}
It prints "PORT <n>" once listening, appends every line it receives to STATE_JSON + ".log"
and writes the flags back to STATE_JSON after each change. MODE "silent" accepts connections
and never greets.
"""
import json
import re
import socket
import socketserver
import ssl
import sys
import threading
import time

state_path, cert, key, mode = sys.argv[1:5]
lock = threading.Lock()


def load():
    with open(state_path) as f:
        return json.load(f)


def save(state):
    with open(state_path, "w") as f:
        json.dump(state, f)


def record(line):
    with lock, open(state_path + ".log", "ab") as f:
        f.write(line + b"\n")


def parse_args(text):
    """Splits IMAP arguments: atoms and quoted strings with \\ escapes."""
    out, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
        elif text[i] == '"':
            i += 1
            s = ""
            while i < len(text) and text[i] != '"':
                if text[i] == "\\":
                    i += 1
                s += text[i]
                i += 1
            i += 1
            out.append(s)
        else:
            j = text.find(" ", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
    return out


class Handler(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode() if isinstance(text, str) else text)
        self.wfile.flush()

    def handle(self):
        if mode == "silent":
            time.sleep(30)
            return
        self.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake ready\r\n")
        authed = selected = False
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            record(raw.rstrip(b"\r\n"))
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            tag, _, rest = line.partition(" ")
            cmd, _, args = rest.partition(" ")
            cmd = cmd.upper()
            if cmd == "UID":
                sub, _, args = args.partition(" ")
                cmd = "UID " + sub.upper()
            state = load()
            if cmd == "LOGIN":
                a = parse_args(args)
                if len(a) == 2 and a[0] == state["user"] and a[1] == state["password"]:
                    authed = True
                    self.send(f"{tag} OK LOGIN completed\r\n")
                else:
                    self.send(f"{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
            elif cmd == "LOGOUT":
                self.send("* BYE logging out\r\n")
                self.send(f"{tag} OK LOGOUT completed\r\n")
                return
            elif not authed:
                self.send(f"{tag} BAD not authenticated\r\n")
            elif cmd == "SELECT":
                a = parse_args(args)
                if a and a[0] == state["mailbox"]:
                    selected = True
                    n = len(state["messages"])
                    self.send(f"* {n} EXISTS\r\n* FLAGS (\\Seen)\r\n{tag} OK [READ-WRITE] SELECT completed\r\n")
                else:
                    self.send(f"{tag} NO Mailbox doesn't exist: {a[0] if a else ''}\r\n")
            elif not selected:
                self.send(f"{tag} BAD no mailbox selected\r\n")
            elif cmd == "UID SEARCH" and args.upper() == "UNSEEN":
                uids = [u for u, m in state["messages"].items() if not m["seen"]]
                self.send(f"* SEARCH {' '.join(uids)}\r\n".replace(" \r\n", "\r\n"))
                self.send(f"{tag} OK SEARCH completed\r\n")
            elif cmd == "UID FETCH":
                uid, _, items = args.partition(" ")
                m = state["messages"].get(uid)
                if m is not None:
                    body = m["bytes"].encode()
                    seq = list(state["messages"]).index(uid) + 1
                    parts = [f"UID {uid}"]
                    if "RFC822.SIZE" in items.upper():
                        parts.append(f"RFC822.SIZE {len(body)}")
                    upper = items.upper()
                    name = "BODY[]" if "BODY.PEEK[]" in upper or "BODY[]" in upper else "RFC822"
                    if "PEEK" not in upper:
                        m["seen"] = True
                        save(state)
                    self.send(f"* {seq} FETCH ({' '.join(parts)} {name} {{{len(body)}}}\r\n".encode()
                              + body + b")\r\n")
                self.send(f"{tag} OK FETCH completed\r\n")
            elif cmd == "UID STORE":
                uid, _, flags = args.partition(" ")
                if not re.fullmatch(r"[0-9]+", uid):
                    self.send(f"{tag} BAD invalid UID\r\n")
                    continue
                if uid in state["messages"] and flags == "+FLAGS (\\Seen)":
                    state["messages"][uid]["seen"] = True
                    save(state)
                self.send(f"{tag} OK STORE completed\r\n")
            else:
                self.send(f"{tag} BAD unknown command\r\n")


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
