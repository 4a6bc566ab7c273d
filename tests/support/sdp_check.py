#!/usr/bin/env python3
"""Strict checker of SDP files describing ST 2110 streams.

Checks RFC 4566 line syntax and order (CR LF endings), and in every media
description: c= with a TTL, a=source-filter first among the attributes,
the rtpmap and format parameters of the stream kind, the RFC 7273 local-MAC
reference clock and the direct media clock. Prints the first fault and
exits 1; exits 0 when every file passes.
"""
import re
import sys

SESSION_ORDER = "vosiuepcbtrzka"
MEDIA_ORDER = "micbka"
VIDEO_PARAMS = ("sampling", "depth", "width", "height", "exactframerate", "colorimetry", "PM", "SSN", "TP", "TCS")


def fail(path, msg):
    print(f"{path}: {msg}")
    sys.exit(1)


def check_order(path, types, order, what):
    """Line types in the given order; r= only after t=; single lines once."""
    last = -1
    for n, t in enumerate(types):
        i = order.find(t)
        if i < 0:
            fail(path, f"{what}: unknown line type {t}")
        if t == "t" and last == order.find("r"):
            last = order.find("t")
        if i < last or (i == last and t in "vosiuzkm"):
            fail(path, f"{what}: line type {t} out of order in {''.join(types)}")
        if t == "r" and types[n - 1] not in "tr":
            fail(path, f"{what}: r= not after t=")
        last = i


def check_media(path, lines):
    m = re.fullmatch(r"m=(video|audio) (\d+) RTP/AVP (\d+)", lines[0])
    if not m:
        fail(path, f"bad m= {lines[0]}")
    kind, port, fmt = m.groups()
    if not 0 <= int(port) <= 65535:
        fail(path, f"port {port}")
    conns = [l for l in lines if l.startswith("c=")]
    # A multicast address carries its TTL, a unicast one none (RFC 4566).
    c = re.fullmatch(r"c=IN IP4 ((\d{1,3})(\.\d{1,3}){3})(/\d+)?", conns[0]) if len(conns) == 1 else None
    if not c or (224 <= int(c.group(2)) <= 239) != bool(c.group(4)):
        fail(path, f"connection {conns}")
    attrs = [l[2:] for l in lines if l.startswith("a=")]
    if not attrs or not re.fullmatch(r"source-filter: incl IN IP4 (\d{1,3}\.){3}\d{1,3} (\d{1,3}\.){3}\d{1,3}", attrs[0]):
        fail(path, f"first attribute {attrs[:1]}")
    for b in (l for l in lines if l.startswith("b=")):
        if not re.fullmatch(r"b=AS:\d+", b):
            fail(path, f"bandwidth {b}")
    names = {a.split(":", 1)[0]: a.split(":", 1)[1] if ":" in a else "" for a in attrs}
    if not re.fullmatch(r"localmac=([0-9A-F]{2}-){5}[0-9A-F]{2}", names.get("ts-refclk", "")):
        fail(path, f"ts-refclk {names.get('ts-refclk')}")
    if names.get("mediaclk") != "direct=0":
        fail(path, f"mediaclk {names.get('mediaclk')}")
    rtpmap = names.get("rtpmap", "")
    if kind == "video":
        m = re.fullmatch(fmt + r" (raw|jxsv)/90000", rtpmap)
        if not m:
            fail(path, f"video rtpmap {rtpmap}")
        fmtp = names.get("fmtp", "")
        if not fmtp.startswith(fmt + " "):
            fail(path, f"fmtp {fmtp}")
        params = {}
        for p in fmtp[len(fmt) + 1:].split(";"):
            p = p.strip()
            if p:
                k, _, v = p.partition("=")
                params[k] = v
        missing = [k for k in VIDEO_PARAMS if k not in params]
        if missing:
            fail(path, f"fmtp lacks {missing}")
        ssn = {"raw": "ST2110-20:2017", "jxsv": "ST2110-22:2022"}[m.group(1)]
        if params["SSN"] != ssn or params["TCS"] not in ("SDR", "PQ"):
            fail(path, f"fmtp {fmtp}")
    else:
        if not re.fullmatch(fmt + r" L24/48000/\d+", rtpmap):
            fail(path, f"audio rtpmap {rtpmap}")
        if not re.fullmatch(r"\d+(\.\d+)?", names.get("ptime", "")):
            fail(path, f"ptime {names.get('ptime')}")


def check(path):
    data = open(path, "rb").read()
    if not data.endswith(b"\r\n") or data.count(b"\n") != data.count(b"\r\n") or data.count(b"\r") != data.count(b"\r\n"):
        fail(path, "lines must end in CR LF")
    lines = data.decode("utf-8").split("\r\n")[:-1]
    for l in lines:
        if not re.fullmatch(r"[a-z]=\S.*", l) and l != "s=":
            fail(path, f"bad line {l!r}")
    if lines[0] != "v=0":
        fail(path, "first line must be v=0")
    if not re.fullmatch(r"o=\S+ \d+ \d+ IN IP4 \S+", lines[1]):
        fail(path, f"origin {lines[1]}")
    first_m = next((i for i, l in enumerate(lines) if l.startswith("m=")), len(lines))
    session = [l[0] for l in lines[:first_m]]
    check_order(path, session, SESSION_ORDER, "session")
    if "s" not in session or "t" not in session:
        fail(path, "session lacks s= or t=")
    starts = [i for i, l in enumerate(lines) if l.startswith("m=")]
    if not starts:
        fail(path, "no media description")
    for n, s in enumerate(starts):
        block = lines[s:starts[n + 1] if n + 1 < len(starts) else len(lines)]
        check_order(path, [l[0] for l in block[1:]], MEDIA_ORDER[1:], "media")
        check_media(path, block)


if __name__ == "__main__":
    for p in sys.argv[1:]:
        check(p)
