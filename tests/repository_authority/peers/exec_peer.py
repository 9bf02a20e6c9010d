#!/usr/bin/env python3
"""A same-user peer that connects as itself and only then becomes another program: it prints
CONNECTED, waits for a line on standard input, and execs a shell (argument 3, /bin/sh when
absent) with the socket as descriptor 3; the shell writes the request (argument 2) and copies
the response to standard output."""
import os
import socket
import sys

path, request = sys.argv[1], sys.argv[2]
shell = sys.argv[3] if len(sys.argv) > 3 else "/bin/sh"
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
print("CONNECTED", flush=True)
sys.stdin.readline()
os.dup2(sock.fileno(), 3)
os.set_inheritable(3, True)
os.execv(shell, ["sh", "-c", 'printf "%s\\n" "$1" >&3; cat <&3', "sh", request])
