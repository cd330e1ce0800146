#!/usr/bin/env python3
"""Asks the echo host through every proxy of a list, many at a time, until each has answered.

Usage: probe.py LIST EXPECTED DEADLINE_S [CONCURRENCY]

LIST holds host:port:user:pass lines (HTTP proxies); EXPECTED the exit address each line must show, one a
line in the same order (the server's /root/ip.list). A proxy that fails is asked again (after 0.2 s) until
the deadline. Prints one line: "answered N/M in S s, wrong W" and exits 0 when all answered correctly.
"""

import asyncio
import base64
import sys
import time

ECHO6 = "2001:db8:ec0::80"


async def ask(host, port, user, password):
    reader, writer = await asyncio.open_connection(host, port)
    try:
        auth = ""
        if user:
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            auth = f"Proxy-Authorization: Basic {token}\r\n"
        writer.write(f"GET http://[{ECHO6}]/ HTTP/1.1\r\nHost: [{ECHO6}]\r\n{auth}Connection: close\r\n\r\n".encode())
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), 10)
    finally:
        writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n", 1)[0]:
        raise OSError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
    return body.decode().strip()


async def main():
    lines = [l.strip() for l in open(sys.argv[1]) if l.strip()]
    expected = [l.strip() for l in open(sys.argv[2]) if l.strip()]
    deadline = time.monotonic() + float(sys.argv[3])
    limit = asyncio.Semaphore(int(sys.argv[4]) if len(sys.argv) > 4 else 400)
    start = time.monotonic()
    answered = 0
    wrong = 0

    async def one(i, line):
        nonlocal answered, wrong
        host, port, *rest = line.split(":", 3)
        user = rest[0] if rest else ""
        password = rest[1] if len(rest) > 1 else ""
        while time.monotonic() < deadline:
            async with limit:
                try:
                    got = await asyncio.wait_for(ask(host, int(port), user, password), 15)
                except (OSError, asyncio.TimeoutError):
                    got = None
            if got is not None:
                answered += 1
                if i < len(expected) and got != expected[i]:
                    wrong += 1
                return
            await asyncio.sleep(0.2)

    await asyncio.gather(*(one(i, l) for i, l in enumerate(lines)))
    print(f"answered {answered}/{len(lines)} in {time.monotonic() - start:.1f} s, wrong {wrong}")
    return 0 if answered == len(lines) and wrong == 0 else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
