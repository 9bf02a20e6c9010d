#!/usr/bin/env python3
"""A peer that writes one request line (argument 2) to the socket (argument 1) in two parts:
with "one" (argument 3) both parts come from this process; with "two" the second part comes
from a forked child that shares the connection. Prints the response."""
import os
import socket
import sys
import time

from owner_line import read_response_line

path, request, writers = sys.argv[1], sys.argv[2] + "\n", sys.argv[3]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
half = len(request) // 2
sock.sendall(request[:half].encode())
time.sleep(0.2)  # so that the server takes the first part on its own
if writers == "two":
    child = os.fork()
    if child == 0:
        sock.sendall(request[half:].encode())
        os._exit(0)
    os.waitpid(child, 0)
else:
    sock.sendall(request[half:].encode())
print(read_response_line(sock), flush=True)
