#!/usr/bin/python3
"""A unicast DNS server for one DNS-SD service, on the standard library.

dns_responder.py <listen-address> <domain> <type> <instance> <host> <address> <port> <k=v,...>

Answers over UDP port 53 of <listen-address>:
  PTR <type>.<domain>             -> <instance>.<type>.<domain>
  SRV <instance>.<type>.<domain>  -> 0 0 <port> <host>.<domain>
  TXT <instance>.<type>.<domain>  -> the k=v strings
  A   <host>.<domain>             -> <address>
and with an empty answer (NXDOMAIN) to everything else. Prints "READY" once
listening and "QUERY <name> <type>" per question.
"""
import socket
import struct
import sys

PTR, TXT, A, SRV = 12, 16, 1, 33
NAMES = {PTR: "PTR", TXT: "TXT", A: "A", SRV: "SRV"}


def say(text):
    print(text, flush=True)


def encode_name(name):
    out = b""
    for label in name.strip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(packet, offset):
    labels = []
    end = None
    for _ in range(128):
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | packet[offset + 1]
            continue
        offset += 1
        if length == 0:
            break
        labels.append(packet[offset:offset + length].decode(errors="replace"))
        offset += length
    return ".".join(labels), (end if end is not None else offset)


def main():
    listen, domain, type_, instance, host, address, port, txt = sys.argv[1:9]
    service = "%s.%s" % (type_, domain)
    full_instance = "%s.%s" % (instance, service)
    full_host = "%s.%s" % (host, domain)
    records = {
        (service.lower(), PTR): encode_name(full_instance),
        (full_instance.lower(), SRV): struct.pack("!HHH", 0, 0, int(port)) + encode_name(full_host),
        (full_instance.lower(), TXT): b"".join(bytes([len(p.encode())]) + p.encode() for p in txt.split(",") if p),
        (full_host.lower(), A): socket.inet_aton(address),
    }
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))
    say("READY")
    while True:
        packet, peer = sock.recvfrom(4096)
        if len(packet) < 12:
            continue
        ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
        if flags & 0x8000 or qdcount != 1:
            continue
        try:
            name, offset = read_name(packet, 12)
            qtype, qclass = struct.unpack("!HH", packet[offset:offset + 4])
        except (IndexError, struct.error):
            continue
        say("QUERY %s %s" % (name, NAMES.get(qtype, qtype)))
        question = packet[12:offset + 4]
        data = records.get((name.lower().rstrip("."), qtype))
        answers = b""
        rcode = 0
        if data is not None:
            answers = encode_name(name) + struct.pack("!HHIH", qtype, 1, 60, len(data)) + data
        elif not any(key[0] == name.lower().rstrip(".") for key in records):
            rcode = 3
        header = struct.pack("!HHHHHH", ident, 0x8400 | (flags & 0x0100) | rcode, 1, 1 if answers else 0, 0, 0)
        sock.sendto(header + question + answers, peer)


if __name__ == "__main__":
    main()
