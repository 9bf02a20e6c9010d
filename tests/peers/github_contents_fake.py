#!/usr/bin/env python3
"""A loopback stand-in for GitHub's REST contents API, written from its public documentation.

    python3 github_contents_fake.py <owner/repo> [token]

Prints "PORT <n>" once listening. Serves, for the one repository:
  GET  /repos/{repo}/contents/{path}?ref=<branch>
       a folder: a JSON array of entries (type "file" or "dir", name, path, sha, size);
       a file: an object with type "file", encoding "base64" and `content` in base64 broken
       into lines of 60 characters, as GitHub sends it; otherwise 404 {"message": "Not Found"};
       an unknown ref: 404 "No commit found for the ref {ref}".
  PUT  /repos/{repo}/contents/{path}  with {"message", "content", "branch"?, "sha"?}
       a new file: 201 with {"content": {...}, "commit": {...}}; an existing file without
       `sha`: 422 {"message": "Invalid request.\n\n\"sha\" wasn't supplied.", ...};
       an unknown branch: 404 "Branch {b} not found".
Every request needs "Authorization: Bearer <token>" when a token is given (401 otherwise).

Test control (not part of GitHub's API):
  POST /_control/file   {"branch", "path", "text"} or {"branch", "path", "base64"} puts a file
  POST /_control/branch {"name"} creates an empty branch
  POST /_control/reset  back to an empty "main", no faults, an empty log
  POST /_control/fault  {"method", "path", "status", "body", "headers", "times"} answers the
                        next `times` matching requests (path: the decoded repository path)
                        with that status instead of serving them; with "drop": true the
                        request is served but its answer never sent (the connection closes);
                        with "hold": <seconds> it is served only after that long
  GET  /_control/log    the request log: [{"method", "raw_path", "path", "query", "headers",
                        "body"}]
  GET  /_control/files?branch=<b>   {"path": "text", ...} of that branch
"""
import base64
import hashlib
import json
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPO = sys.argv[1] if len(sys.argv) > 1 else "owner/repo"
TOKEN = sys.argv[2] if len(sys.argv) > 2 else None
DOCS = "https://docs.github.com/rest/repos/contents"

lock = threading.Lock()
branches = {"main": {}}  # branch -> {path: bytes}
faults = []
log = []


def blob_sha(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def wrapped_base64(data):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 60] + "\n" for i in range(0, len(text), 60))


def file_object(path, data, with_content):
    obj = {
        "type": "file",
        "name": path.rsplit("/", 1)[-1],
        "path": path,
        "sha": blob_sha(data),
        "size": len(data),
        "url": "",
    }
    if with_content:
        obj["encoding"] = "base64"
        obj["content"] = wrapped_base64(data)
    return obj


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    dropping = False

    def reply(self, status, value, headers=None):
        if self.dropping:
            self.close_connection = True
            return
        body = json.dumps(value).encode() if not isinstance(value, (bytes, str)) else (
            value.encode() if isinstance(value, str) else value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def split(self):
        raw_path, _, query = self.path.partition("?")
        return raw_path, query

    def do_GET(self):
        self.serve("GET")

    def do_PUT(self):
        self.serve("PUT")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        raw_path, query = self.split()
        body = self.body()
        if raw_path.startswith("/_control/"):
            return self.control(method, raw_path, query, body)
        prefix = "/repos/" + REPO + "/contents"
        path = None
        if raw_path == prefix or raw_path.startswith(prefix + "/"):
            path = urllib.parse.unquote(raw_path[len(prefix) + 1:])
        with lock:
            log.append({
                "method": method,
                "raw_path": raw_path,
                "path": path,
                "query": urllib.parse.parse_qs(query),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            hold = 0
            for f in faults:
                if f["times"] > 0 and f["method"] == method and f["path"] == path:
                    f["times"] -= 1
                    if f.get("drop"):
                        self.dropping = True
                        break
                    if f.get("hold"):
                        hold = f["hold"]
                        break
                    return self.reply(f["status"], f.get("body", {"message": "fault"}),
                                      f.get("headers"))
        if hold:
            # Held: the request is answered (and applied) only after this many seconds.
            time.sleep(hold)
        if TOKEN is not None and self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.reply(401, {"message": "Bad credentials", "documentation_url": DOCS})
        if path is None:
            return self.reply(404, {"message": "Not Found", "documentation_url": DOCS})
        if method == "GET":
            return self.get(path, urllib.parse.parse_qs(query))
        if method == "PUT":
            return self.put(path, body)
        return self.reply(404, {"message": "Not Found", "documentation_url": DOCS})

    def get(self, path, query):
        ref = query.get("ref", ["main"])[0]
        with lock:
            files = branches.get(ref)
            if files is None:
                return self.reply(404, {"message": "No commit found for the ref " + ref,
                                        "documentation_url": DOCS})
            path = path.strip("/")
            if path in files:
                return self.reply(200, file_object(path, files[path], True))
            entries = {}
            for p, data in sorted(files.items()):
                if p.startswith(path + "/"):
                    rest = p[len(path) + 1:]
                    if "/" in rest:
                        name = rest.split("/", 1)[0]
                        entries.setdefault(name, {"type": "dir", "name": name,
                                                  "path": path + "/" + name})
                    else:
                        entries[rest] = file_object(p, data, False)
            if not entries:
                return self.reply(404, {"message": "Not Found", "documentation_url": DOCS})
            return self.reply(200, list(entries.values()))

    def put(self, path, body):
        try:
            req = json.loads(body)
            content = base64.b64decode(req["content"], validate=True)
            message = req["message"]
        except Exception:
            return self.reply(422, {"message": "Invalid request.", "documentation_url": DOCS})
        branch = req.get("branch", "main")
        with lock:
            files = branches.get(branch)
            if files is None:
                return self.reply(404, {"message": "Branch %s not found" % branch,
                                        "documentation_url": DOCS})
            if path in files and "sha" not in req:
                return self.reply(422, {"message": "Invalid request.\n\n\"sha\" wasn't supplied.",
                                        "documentation_url": DOCS, "status": "422"})
            files[path] = content
            obj = file_object(path, content, False)
        commit = {"sha": blob_sha(message.encode()), "message": message}
        return self.reply(201, {"content": obj, "commit": commit})

    def control(self, method, raw_path, query, body):
        q = urllib.parse.parse_qs(query)
        with lock:
            if raw_path == "/_control/log":
                return self.reply(200, log)
            if raw_path == "/_control/files":
                files = branches.get(q.get("branch", ["main"])[0], {})
                return self.reply(200, {p: d.decode("utf-8", "replace") for p, d in files.items()})
            req = json.loads(body or b"{}")
            if raw_path == "/_control/file":
                data = base64.b64decode(req["base64"]) if "base64" in req else req["text"].encode()
                branches.setdefault(req.get("branch", "main"), {})[req["path"]] = data
                return self.reply(200, {})
            if raw_path == "/_control/reset":
                branches.clear()
                branches["main"] = {}
                faults.clear()
                log.clear()
                return self.reply(200, {})
            if raw_path == "/_control/branch":
                branches.setdefault(req["name"], {})
                return self.reply(200, {})
            if raw_path == "/_control/fault":
                req.setdefault("times", 1)
                faults.append(req)
                return self.reply(200, {})
        return self.reply(404, {"message": "Not Found"})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer's own bind looks the host name up, which can stall for seconds offline.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
