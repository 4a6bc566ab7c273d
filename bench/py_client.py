#!/usr/bin/env python3
"""Reads through one connection by a plain client written with the Python
standard library alone, which speaks both the framework server's client
protocol (one JSON object a line) and Redis's (RESP): the same client code
and the same work per request on both sides, each answer read and decoded.
Measures one server and prints "get 1 <per second> <median us> <p99 us>"
(bench/vs-redis runs it against both in turn).
  bench/py_client.py qrl HOST:PORT [-n COUNT] [--path LABEL.INST]
  bench/py_client.py redis HOST:PORT [-n COUNT]
    -n      reads (default 20000), after a tenth as many not counted
    --path  the variable read (default benchSaved.0, a setting of the server
            that client_bench --serve runs)
Redis reads the key "bench:saved", set to "0" first.
"""

import argparse
import json
import socket
import sys
import time


class QrlClient:
    def __init__(self, sock):
        self.sock = sock
        self.rfile = sock.makefile("rb")
        self.next_id = 1

    def get(self, path):
        request_id = self.next_id
        self.next_id += 1
        self.sock.sendall(b'{"id":%d,"op":"get","path":%s}\n' % (request_id, json.dumps(path).encode()))
        answer = json.loads(self.rfile.readline())
        if answer.get("id") != request_id or not answer.get("ok"):
            raise RuntimeError("refused: %r" % answer)
        return answer["value"]


class RedisClient:
    def __init__(self, sock):
        self.sock = sock
        self.rfile = sock.makefile("rb")

    def command(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg.encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(out))
        return self.reply()

    def reply(self):
        line = self.rfile.readline()
        kind, rest = line[:1], line[1:-2]
        if kind == b"$":
            size = int(rest)
            return None if size < 0 else self.rfile.read(size + 2)[:-2].decode()
        if kind == b"+":
            return rest.decode()
        if kind == b":":
            return int(rest)
        raise RuntimeError("refused: %r" % line)

    def get(self, key):
        return self.command("GET", key)


def connect(address):
    host, _, port = address.rpartition(":")
    sock = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def measure(read, count):
    latencies = []
    start = time.perf_counter()
    for _ in range(count):
        t0 = time.perf_counter()
        if read() is None:
            raise RuntimeError("no value")
        latencies.append(time.perf_counter() - t0)
    seconds = time.perf_counter() - start
    latencies.sort()
    return count / seconds, latencies[len(latencies) // 2] * 1e6, latencies[len(latencies) * 99 // 100] * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("protocol", choices=["qrl", "redis"])
    parser.add_argument("address")
    parser.add_argument("-n", type=int, default=20000)
    parser.add_argument("--path", default="benchSaved.0")
    args = parser.parse_args()
    sock = connect(args.address)
    if args.protocol == "qrl":
        client = QrlClient(sock)
        read = lambda: client.get(args.path)
    else:
        client = RedisClient(sock)
        client.command("SET", "bench:saved", "0")
        read = lambda: client.get("bench:saved")
    measure(read, max(1, args.n // 10))
    per_second, median, p99 = measure(read, max(1, args.n))
    print("get 1 %.0f %.1f %.1f" % (per_second, median, p99))
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
