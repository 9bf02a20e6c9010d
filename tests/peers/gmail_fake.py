#!/usr/bin/python3
"""A loopback stand-in for the Gmail REST API (users.messages list, get, modify, send) and Google's
OAuth 2.0 token endpoint, written from Google's public documentation. Messages are kept as RFC 822
bytes and turned into Gmail's MessagePart tree by Python's email package; a sent `raw` message is
decoded and parsed by the same package, and one the parser finds defects in is refused with 400.

Usage: gmail_fake.py STATE_DIR
Prints "PORT <n>" once listening on 127.0.0.1. The API lives under /gmail/v1/users/me, the token
endpoint at /token. In STATE_DIR:
- mailbox.json (read at each request, written after a change):
  {"messages": [{"id", "labelIds": [...], "rfc822": "..."}],
   "access_tokens": [...],                      # tokens the API accepts
   "oauth": {"client_id", "client_secret", "refresh_token"}}
  Tokens issued by /token are added to access_tokens.
- script.json: optional array of answers given, in order, before the normal handling of the next
  requests: {"status": n, "body": "...", "retry_after": "s"} or {"close": true} (the connection is
  dropped without an answer).
- requests.jsonl: one line per request: method, target, Authorization, Content-Type, body.
- sent-<n>.json: each accepted send, as the email package read it: headers, body, charset.
"""
import base64
import binascii
import email
import email.policy
import http.server
import json
import os
import sys
import threading
import urllib.parse

STATE = sys.argv[1]
BASE = "/gmail/v1/users/me"
lock = threading.Lock()


def path(name):
    return os.path.join(STATE, name)


def load(name, default):
    try:
        with open(path(name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    with open(path(name) + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path(name) + ".tmp", path(name))


def google_error(code, message, status, reason):
    return {"error": {"code": code, "message": message,
                      "errors": [{"message": message, "domain": "global", "reason": reason}],
                      "status": status}}


def b64url(data):
    return base64.urlsafe_b64encode(data).decode()


def message_part(part, part_id):
    """Gmail's MessagePart for one email.message part (format=full)."""
    out = {"partId": part_id, "mimeType": part.get_content_type(), "filename": part.get_filename() or "",
           "headers": [{"name": k, "value": str(v)} for k, v in part.items()]}
    if part.is_multipart():
        out["body"] = {"size": 0}
        out["parts"] = [message_part(p, (part_id + "." if part_id else "") + str(i))
                        for i, p in enumerate(part.get_payload())]
        return out
    data = part.get_payload(decode=True) or b""
    if part.get_filename():
        # Attachments are only referenced; their bytes come from messages.attachments.get.
        out["body"] = {"attachmentId": "att-" + (part_id or "0"), "size": len(data)}
    else:
        out["body"] = {"size": len(data), "data": b64url(data)}
    return out


def parse(rfc822):
    return email.message_from_bytes(rfc822, policy=email.policy.default)


def read_raw(raw):
    """The sent message as the email package reads it, or the reason it is refused."""
    try:
        data = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
    except (binascii.Error, ValueError):
        return None, "Invalid value for ByteString: " + raw[:20]
    message = parse(data)
    defects = [type(d).__name__ for d in message.defects]
    for name, value in message.items():
        defects += [f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ())]
    if defects:
        return None, "Invalid message: " + ", ".join(defects)
    if not message["To"] or not message["To"].addresses:
        return None, "Recipient address required"
    try:
        body = message.get_content() if not message.is_multipart() else None
    except (LookupError, ValueError) as e:
        return None, f"Invalid message body: {e}"
    return {"headers": [[k, str(v)] for k, v in message.items()], "body": body,
            "charset": message.get_content_charset()}, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value, retry_after=None):
        body = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        if retry_after is not None:
            self.send_header("Retry-After", retry_after)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")

    def handle_request(self, method):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            with open(path("requests.jsonl"), "a") as f:
                f.write(json.dumps({"method": method, "target": self.path,
                                    "authorization": self.headers.get("Authorization"),
                                    "content_type": self.headers.get("Content-Type"),
                                    "body": body}) + "\n")
            script = load("script.json", [])
            if script:
                scripted = script.pop(0)
                save("script.json", script)
                if scripted.get("close"):
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                self.answer(scripted["status"], scripted.get("body", "").encode(), scripted.get("retry_after"))
                return
            state = load("mailbox.json", {})
            status, value = self.route(method, body, state)
            save("mailbox.json", state)
        self.answer(status, value)

    def route(self, method, body, state):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/token" and method == "POST":
            return self.token(body, state)
        if not url.path.startswith(BASE + "/"):
            return 404, google_error(404, "Not Found", "NOT_FOUND", "notFound")
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[7:] not in state.get("access_tokens", []):
            return 401, google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED",
                                     "authError")
        parts = url.path[len(BASE) + 1:].split("/")
        messages = state.setdefault("messages", [])
        if method == "GET" and parts == ["messages"]:
            query = urllib.parse.parse_qs(url.query).get("q", [""])[0]
            found = [m for m in messages if "is:unread" not in query.split() or "UNREAD" in m["labelIds"]]
            out = {"resultSizeEstimate": len(found)}
            if found:  # Gmail leaves the key out of an empty listing
                out["messages"] = [{"id": m["id"], "threadId": m["id"]} for m in found]
            return 200, out
        if method == "POST" and parts == ["messages", "send"]:
            return self.send_message(body, state)
        if len(parts) >= 2 and parts[0] == "messages":
            message = next((m for m in messages if m["id"] == parts[1]), None)
            if message is None:
                return 404, google_error(404, "Requested entity was not found.", "NOT_FOUND", "notFound")
            if method == "GET" and len(parts) == 2:
                rfc822 = message["rfc822"].encode()
                return 200, {"id": message["id"], "threadId": message["id"], "labelIds": message["labelIds"],
                             "sizeEstimate": len(rfc822), "payload": message_part(parse(rfc822), "")}
            if method == "POST" and parts[2:] == ["modify"]:
                try:
                    change = json.loads(body)
                except ValueError:
                    return 400, google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT", "badRequest")
                labels = [l for l in message["labelIds"] if l not in change.get("removeLabelIds", [])]
                labels += [l for l in change.get("addLabelIds", []) if l not in labels]
                message["labelIds"] = labels
                return 200, {"id": message["id"], "threadId": message["id"], "labelIds": labels}
        return 404, google_error(404, "Not Found", "NOT_FOUND", "notFound")

    def token(self, body, state):
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        oauth = state.get("oauth", {})
        if form.get("grant_type") != ["refresh_token"]:
            return 400, {"error": "unsupported_grant_type", "error_description": "Invalid grant_type"}
        if form.get("client_id") != [oauth.get("client_id")] or form.get("client_secret") != [oauth.get("client_secret")]:
            return 401, {"error": "invalid_client", "error_description": "Unauthorized"}
        if form.get("refresh_token") != [oauth.get("refresh_token")]:
            return 400, {"error": "invalid_grant", "error_description": "Bad Request"}
        tokens = state.setdefault("access_tokens", [])
        token = f"ya29.fake-{len(tokens) + 1}"
        tokens.append(token)
        return 200, {"access_token": token, "expires_in": 3599, "scope": "https://www.googleapis.com/auth/gmail.modify",
                     "token_type": "Bearer"}

    def send_message(self, body, state):
        try:
            raw = json.loads(body)["raw"]
        except (ValueError, KeyError, TypeError):
            return 400, google_error(400, "'raw' RFC822 payload message string required", "INVALID_ARGUMENT",
                                     "invalidArgument")
        read, problem = read_raw(raw)
        if problem:
            return 400, google_error(400, problem, "INVALID_ARGUMENT", "invalidArgument")
        n = len([f for f in os.listdir(STATE) if f.startswith("sent-")])
        save(f"sent-{n}.json", read)
        return 200, {"id": f"sent-{n}", "threadId": f"sent-{n}", "labelIds": ["SENT"]}


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
