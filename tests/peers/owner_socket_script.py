#!/usr/bin/env python3
"""A scripted owner service on a unix socket, for the Vorn Controls client and model tests.

Usage: owner_socket_script.py <socket path> <script.json>

Prints READY once listening. Serves one connection at a time: reads one request line, notes it
in <socket path>.log (one JSON line: byte count and the request, or null when it did not read)
and answers from the script, which is read again whenever its file changes (the per-method
counters start over then).

Script: {"mode": <socket mode, default 0o600>, "answers": {"<method>" or "*": [step, ...]}}.
Each connection takes the next step for its method (the last one repeats). A step is:
  {"result": X}           ok true with result X
  {"error": X}            ok false with error X (null kept as null)
  {"ok": false}           ok false without an error member
  {"response": {...}}     this object as the answer; the text "$id" becomes the request id
and may add:
  "pad_to": N             spaces in a "pad" member so that the answer is N bytes with its newline
  "after": "text"         bytes sent after the newline in the same write
  "pieces": N, "pause_ms": M   the answer sent in N parts, M ms apart
  "hold": true            never answer; wait until the client hangs up
  "close": true           hang up without answering
  "sleep_ms": M           wait before answering
"""
import json
import os
import socket
import sys
import time

path, script_path = sys.argv[1], sys.argv[2]


def load():
    with open(script_path, "rb") as f:
        return f.read()


script_text = load()
script = json.loads(script_text)
counters = {}

try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, script.get("mode", 0o600))
server.listen(16)
print("READY", flush=True)


def read_line(conn):
    data = b""
    while b"\n" not in data and len(data) <= 2 * 1024 * 1024:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def substitute(value, request_id):
    if value == "$id":
        return request_id
    if isinstance(value, dict):
        return {k: substitute(v, request_id) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, request_id) for v in value]
    return value


def answer_bytes(step, request_id):
    if "response" in step:
        response = substitute(step["response"], request_id)
    else:
        response = {"schema": "vorn.owner_ipc/1", "id": request_id}
        if "result" in step:
            response.update(ok=True, result=step["result"], error=None)
        elif "error" in step:
            response.update(ok=False, result=None, error=step["error"])
        else:
            response.update(ok=step.get("ok", False))
    if "pad_to" in step:
        response["pad"] = ""
        base = len(json.dumps(response, separators=(",", ":")).encode()) + 1
        response["pad"] = " " * (step["pad_to"] - base)
    return json.dumps(response, separators=(",", ":")).encode() + b"\n"


while True:
    conn, _ = server.accept()
    text = load()
    if text != script_text:
        script_text, script, counters = text, json.loads(text), {}
    line = read_line(conn)
    request = None
    try:
        request = json.loads(line.rstrip(b"\n"))
    except ValueError:
        pass
    with open(path + ".log", "a") as log:
        log.write(json.dumps({"bytes": len(line), "request": request}) + "\n")
    method = request.get("method") if isinstance(request, dict) else None
    request_id = request.get("id", "") if isinstance(request, dict) else ""
    answers = script.get("answers", {})
    steps = answers.get(method) or answers.get("*") or [{"error": "unscripted"}]
    index = counters.get(method, 0)
    counters[method] = index + 1
    step = steps[min(index, len(steps) - 1)]
    try:
        if step.get("hold"):
            while conn.recv(65536):
                pass
        elif not step.get("close"):
            time.sleep(step.get("sleep_ms", 0) / 1000)
            data = answer_bytes(step, request_id) + step.get("after", "").encode()
            pieces = step.get("pieces", 1)
            size = -(-len(data) // pieces)
            for i in range(0, len(data), size):
                conn.sendall(data[i:i + size])
                if i + size < len(data):
                    time.sleep(step.get("pause_ms", 0) / 1000)
    except OSError:
        pass
    conn.close()
