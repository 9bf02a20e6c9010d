#!/usr/bin/env python3
"""Sends the frame (argument 2) one byte at a time, 5 ms apart, then prints the response."""
import socket
import sys
import time

path, frame = sys.argv[1], sys.argv[2].encode() + b"\n"
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
for i in range(len(frame)):
    sock.sendall(frame[i:i + 1])
    time.sleep(0.005)
data = b""
while not data.endswith(b"\n"):
    chunk = sock.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
