#!/usr/bin/env python3
"""An exporter on 127.0.0.1 that answers one import request, wrongly or not.

usage: bad_exporter.py MODE [NAME=HEX ...]
  status4 | otherbusid | version | slow   a wrong import reply
  good                                    a right import reply, nothing after it
  serve | short | seqnum | overlong       a right reply, then the URB stream of
      one scripted device: device=, config=, report= (its HID report
      descriptor), input= (the one input report it sends), stringN= (the
      text of string N), all as hex. serve answers the first interrupt IN
      transfer with the input report; the others answer it with a RET_SUBMIT
      cut short, with another seqnum, or longer than the transfer.
Prints the port it listens on, then serves one connection; with
listen=ADDRESS:PORT it listens there and serves every connection in a
process of its own; unready=BUSID answers the import of that bus id and
serves nothing after it.
"""
import os
import socket
import struct
import sys
import time

mode = sys.argv[1]
args = dict(a.split("=", 1) for a in sys.argv[2:])
listen = args.pop("listen", None)
unready = args.pop("unready", "").encode()
device = {k: bytes.fromhex(v) for k, v in args.items()}
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if listen:
    address, port = listen.rsplit(":", 1)
    server.bind((address, int(port)))
else:
    server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    if not listen or os.fork() == 0:
        server.close()
        break
    conn.close()


def recv_all(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def ret_submit(seqnum, status, data, length=None):
    length = len(data) if length is None else length
    return struct.pack("!IIIIIiIiII8x", 3, seqnum, 0, 0, 0, status, length, 0, 0, 0) + data


def control(setup):
    request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
    kind, number = value >> 8, value & 0xFF
    data = None
    if request_type == 0x80 and request == 6:
        if kind == 1:
            data = device["device"]
        elif kind == 2 and number == 0:
            data = device["config"]
        elif kind == 3 and number == 0:
            data = b"\x04\x03\x09\x04"
        elif kind == 3 and "string%d" % number in device:
            text = device["string%d" % number].decode().encode("utf-16-le")
            data = bytes([2 + len(text), 3]) + text
    elif request_type == 0x81 and request == 6 and kind == 0x22 and index == 0:
        data = device["report"]
    elif (request_type, request) in ((0x00, 9), (0x01, 11), (0x21, 0x0A)):
        data = b""
    return (-32, b"") if data is None else (0, data[:length])


def serve():
    answered = False
    while True:
        header = recv_all(48)
        command, seqnum, devid, direction, ep = struct.unpack("!IIIII", header[:20])
        if command == 2:  # CMD_UNLINK: the transfer waits no more
            conn.sendall(struct.pack("!IIIIIi24x", 4, seqnum, 0, 0, 0, -104))
            continue
        length = struct.unpack("!I", header[24:28])[0]
        if direction == 0 and length:
            recv_all(length)
        if ep == 0:
            status, data = control(header[40:48])
            conn.sendall(ret_submit(seqnum, status, data))
            continue
        if answered:
            continue  # later interrupt transfers wait
        answered = True
        report = device["input"]
        if mode == "serve":
            conn.sendall(ret_submit(seqnum, 0, report))
        elif mode == "short":
            conn.sendall(ret_submit(seqnum, 0, report)[:20])
            conn.shutdown(socket.SHUT_RDWR)
            return
        elif mode == "seqnum":
            conn.sendall(ret_submit(seqnum + 1000, 0, report))
        elif mode == "overlong":
            conn.sendall(ret_submit(seqnum, 0, bytes(length + 1)))


version, code, status = struct.unpack("!HHI", recv_all(8))
busid = recv_all(32).split(b"\0")[0]
if mode == "status4":
    conn.sendall(struct.pack("!HHI", 0x0111, 0x0003, 4))
elif mode == "version":
    conn.sendall(struct.pack("!HHI", 0x0110, 0x0003, 0))
else:
    if mode == "slow":
        time.sleep(7)
    ids = struct.unpack("<HHH", device["device"][8:14]) if "device" in device else (0x1234, 0x5678, 0x100)
    record = struct.pack("!256s32sIIIHHHBBBBBB", b"/sys/devices/platform/x/usb1/1-1",
                         b"7-7" if mode == "otherbusid" else busid, 1, 2, 3, ids[0], ids[1], ids[2], 0, 0, 0, 1, 1, 1)
    conn.sendall(struct.pack("!HHI", 0x0111, 0x0003, 0) + record)
    if "device" in device and busid != unready:
        serve()
# Wait for the importer to close its side.
conn.settimeout(15)
try:
    conn.recv(1)
except OSError:
    pass
