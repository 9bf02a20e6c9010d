#!/usr/bin/env python3
"""A peer that writes one request line (argument 2) to the socket (argument 1) in two parts:
with "one" (argument 3) both parts come from this process; with "two" the second part comes
from a forked child that shares the connection. With a group id as argument 4, every part's
credentials name that group (SCM_CREDENTIALS); with "none" or without it they name nothing and
the kernel records the writer's real ids. Prints the response."""
import os
import socket
import struct
import sys
import time

from owner_line import read_response_line

path, request, writers = sys.argv[1], sys.argv[2] + "\n", sys.argv[3]
group = sys.argv[4] if len(sys.argv) > 4 else "none"
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)


def send(data):
    if group == "none":
        sock.sendall(data)
        return
    credentials = struct.pack("iII", os.getpid(), os.getuid(), int(group))
    while data:
        sent = sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)])
        data = data[sent:]


half = len(request) // 2
send(request[:half].encode())
time.sleep(0.2)  # so that the server takes the first part on its own
if writers == "two":
    child = os.fork()
    if child == 0:
        send(request[half:].encode())
        os._exit(0)
    os.waitpid(child, 0)
else:
    send(request[half:].encode())
print(read_response_line(sock), flush=True)
