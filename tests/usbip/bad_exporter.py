#!/usr/bin/env python3
"""An exporter that answers one import request wrongly, on 127.0.0.1.

usage: bad_exporter.py MODE  (status4 | otherbusid | version | slow)
Prints the port it listens on, then serves one connection.
"""
import socket
import struct
import sys
import time

mode = sys.argv[1]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()


def recv_all(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit(1)
        data += chunk
    return data


version, code, status = struct.unpack("!HHI", recv_all(8))
busid = recv_all(32).split(b"\0")[0]
if mode == "status4":
    conn.sendall(struct.pack("!HHI", 0x0111, 0x0003, 4))
elif mode == "version":
    conn.sendall(struct.pack("!HHI", 0x0110, 0x0003, 0))
else:
    if mode == "slow":
        time.sleep(7)
    record = struct.pack("!256s32sIIIHHHBBBBBB", b"/sys/devices/platform/x/usb1/1-1",
                         b"7-7" if mode == "otherbusid" else busid, 1, 2, 3, 0x1234, 0x5678, 0x100, 0, 0, 0, 1, 1, 1)
    conn.sendall(struct.pack("!HHI", 0x0111, 0x0003, 0) + record)
# Wait for the importer to close its side.
conn.settimeout(15)
try:
    conn.recv(1)
except OSError:
    pass
