#!/usr/bin/python3
"""A DNS-SD peer on python3-zeroconf, IPv4 only.

browse <type>                  prints "ADD <name> <address> <port> <k=v,...>" and
                               "REMOVE <name>" lines until killed
register <type> <name> <address> <port> <k=v,...> <stop-file>
                               announces one service until the stop file exists
"""
import asyncio
import os
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def say(text):
    print(text, flush=True)


def txt_of(info):
    pairs = []
    for key, value in sorted(info.properties.items()):
        pairs.append(key.decode() + "=" + (value.decode() if value is not None else ""))
    return ",".join(pairs)


class Listener:
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=5000)
        if info is None:
            say("UNRESOLVED " + name)
            return
        say("ADD %s %s %d %s" % (name, ",".join(info.parsed_addresses()), info.port, txt_of(info)))

    def update_service(self, zc, type_, name):
        self.add_service(zc, type_, name)

    def remove_service(self, zc, type_, name):
        say("REMOVE " + name)


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    try:
        if sys.argv[1] == "browse":
            ServiceBrowser(zc, sys.argv[2] + ".local.", Listener())
            say("BROWSING")
            while True:
                time.sleep(0.1)
        elif sys.argv[1] == "register":
            type_, name, address, port, txt, stop = sys.argv[2:8]
            props = dict(p.split("=", 1) for p in txt.split(",") if p)
            info = ServiceInfo(type_ + ".local.", name + "." + type_ + ".local.", addresses=[bytes(map(int, address.split(".")))],
                               port=int(port), properties=props, server=name + ".local.")
            zc.register_service(info)
            say("REGISTERED")
            while not os.path.exists(stop):
                time.sleep(0.1)
            # Zeroconf.unregister_service only starts the goodbyes: closing
            # right after it can shut the sockets before the first one went
            # out (seen on a loaded machine). Wait for all of them.
            async def unregister():
                await (await zc.async_unregister_service(info))
            asyncio.run_coroutine_threadsafe(unregister(), zc.loop).result()
            say("UNREGISTERED")
    finally:
        zc.close()


if __name__ == "__main__":
    main()
