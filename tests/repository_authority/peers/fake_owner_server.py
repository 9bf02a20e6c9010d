#!/usr/bin/env python3
"""A stand-in for the owner socket's server, for the client's tests: binds the socket (mode
0600), prints READY and answers each connection by its mode:
  echo_ok       ok, result = the request's payload, the request's id
  ok_no_result  ok without a result member
  numeric_error ok false with a numeric error
  wrong_id      a response under another UUID
  empty_id      a response with the empty id
  not_json      a line that is not JSON
  oversized     a line longer than a frame
  two_lines     the response and a second line, in one write
  silent        reads the request and never answers
  record        reads until the client closes and appends the byte count to <socket>.bytes
"""
import json
import os
import socket
import sys
import time

path, mode = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o600)
server.listen(16)
print("READY", flush=True)


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


while True:
    conn, _ = server.accept()
    with conn:
        if mode == "record":
            total = 0
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                total += len(chunk)
            with open(path + ".bytes", "a") as out:
                out.write("%d\n" % total)
            continue
        line = read_line(conn)
        if mode == "silent":
            time.sleep(60)
            continue
        request = json.loads(line)
        response = {"schema": "vorn.owner_ipc/1", "id": request["id"], "ok": True,
                    "result": request["payload"], "error": None}
        if mode == "ok_no_result":
            del response["result"]
        elif mode == "numeric_error":
            response.update(ok=False, result=None, error=7)
        elif mode == "wrong_id":
            response["id"] = "00000000-0000-4000-8000-000000000000"
        elif mode == "empty_id":
            response["id"] = ""
        if mode == "not_json":
            conn.sendall(b"this is not json\n")
        elif mode == "oversized":
            conn.sendall(b"x" * (1048576 + 10) + b"\n")
        elif mode == "two_lines":
            conn.sendall(json.dumps(response).encode() + b"\n{}\n")
        else:
            conn.sendall(json.dumps(response).encode() + b"\n")
