#!/usr/bin/env python3
"""A loopback stand-in for the maker's outcome endpoint, which receives the runners' outcome
records.

    python3 outcome_backend_fake.py

Prints "PORT <n>" once listening. Every request other than the control ones below is recorded
(method, path, headers, body) and answered as the current mode says:
  "ok"        201 with {"accepted": true}
  "fail"      500 with a short text
  "redirect"  302 with Location set to the given address
  "silent"    reads the request and never answers (the connection stays open)

Test control (not part of the endpoint):
  POST /_control/mode  {"mode": "...", "location": "..."}
  GET  /_control/log   the recorded requests: [{"method", "path", "headers", "body"}]
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = []
MODE = {"mode": "ok", "location": ""}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def _handle(self):
        body = self._body()
        if self.path == "/_control/mode":
            with LOCK:
                MODE.update(json.loads(body))
            return self._reply(200, "{}")
        if self.path == "/_control/log":
            with LOCK:
                return self._reply(200, json.dumps(LOG))
        with LOCK:
            LOG.append({"method": self.command, "path": self.path,
                        "headers": {k: v for k, v in self.headers.items()}, "body": body})
            mode = dict(MODE)
        if mode["mode"] == "fail":
            return self._reply(500, "backend unavailable")
        if mode["mode"] == "redirect":
            return self._reply(302, "", [("Location", mode["location"])])
        if mode["mode"] == "silent":
            time.sleep(120)
            return
        return self._reply(201, json.dumps({"accepted": True}))

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
