#!/usr/bin/env python3
"""The maker's site for update tests: an HTTPS server on 127.0.0.1 serving files of a folder.

Usage: update_site.py <root folder> <certificate> <key>
Prints "PORT <n>" once listening. For a request of /<path>: <root>/<path>.status holds
a status to answer with instead (and an optional <root>/<path>.location a Location header);
otherwise the file <root>/<path> is sent in blocks with its length, or 404.
"""
import http.server
import os
import shutil
import ssl
import sys

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(ROOT, self.path.lstrip("/"))
        try:
            with open(path + ".status") as f:
                status = int(f.read().strip())
            self.send_response(status)
            if os.path.exists(path + ".location"):
                with open(path + ".location") as f:
                    self.send_header("Location", f.read().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        except FileNotFoundError:
            pass
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        try:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 20)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
