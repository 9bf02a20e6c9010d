#!/usr/bin/env python3
"""A same-user peer that connects as itself and keeps its connection across an exec into the
Controls program (argument 3, started as `<controls> --idle`, which waits for its standard
input to end). It forks first: one of the two processes becomes Controls, the other stays this
program and reads the response. Modes (argument 1):
  child-writes     the parent execs Controls; the child writes the request once the parent runs
                   Controls, so the connecting process is Controls when the request is read.
  write-then-exec  the parent writes the request and then execs Controls, so the writer is
                   Controls when the request is read.
Lines printed: "EXEC <pid>" (the process that becomes Controls), "WRITTEN" once the request is
written, then "RESPONSE <line>". Socket path: argument 2; request line: argument 4."""
import os
import socket
import sys
import time

from owner_line import read_response_line

mode, path, controls, request = sys.argv[1:5]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
sock.set_inheritable(True)  # survives the exec, as a handed-over connection would
parent = os.getpid()
print(f"EXEC {parent}", flush=True)


def runs_controls(pid):
    try:
        return os.path.samestat(os.stat(f"/proc/{pid}/exe"), os.stat(controls))
    except OSError:
        return False


def read_response():
    print("RESPONSE " + read_response_line(sock), flush=True)


if os.fork() == 0:
    if mode == "child-writes":
        deadline = time.monotonic() + 60
        while not runs_controls(parent) and time.monotonic() < deadline:
            time.sleep(0.01)
        sock.sendall((request + "\n").encode())
        print("WRITTEN", flush=True)
    read_response()
    os._exit(0)

if mode == "write-then-exec":
    sock.sendall((request + "\n").encode())
    print("WRITTEN", flush=True)
os.execv(controls, [controls, "--idle"])
