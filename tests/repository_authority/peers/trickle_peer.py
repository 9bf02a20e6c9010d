#!/usr/bin/env python3
"""Sends the frame (argument 2) one byte at a time, 5 ms apart, then prints the response."""
import socket
import sys
import time

from owner_line import read_response_line

path, frame = sys.argv[1], sys.argv[2].encode() + b"\n"
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
for i in range(len(frame)):
    sock.sendall(frame[i:i + 1])
    time.sleep(0.005)
sys.stdout.write(read_response_line(sock) + "\n")
