#!/usr/bin/env python3
"""Holds one CONNECT tunnel through an HTTP proxy open across a change on the server.

Usage: tunnel.py PROXY_HOST PROXY_PORT USER PASS TARGET_HOST TARGET_PORT OUT_FILE

Asks the echo host once through the tunnel and writes "first ADDRESS" to OUT_FILE, then waits (at most 120 s)
until OUT_FILE.go exists, asks again over the same connection and appends "second ADDRESS". A tunnel that
broke in between leaves the second line out.
"""

import base64
import os
import socket
import sys
import time


def ask(sock, host):
    sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: qj-test\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("closed")
        body += chunk
    return body[:length].decode()


def main():
    phost, pport, user, password, thost, tport, out = sys.argv[1:8]
    sock = socket.create_connection((phost, int(pport)), timeout=20)
    target = f"[{thost}]:{tport}" if ":" in thost else f"{thost}:{tport}"
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nProxy-Authorization: Basic {auth}\r\n\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            sys.exit("proxy closed the connection")
        reply += chunk
    if b" 200" not in reply.split(b"\r\n", 1)[0]:
        sys.exit("CONNECT refused: " + reply.split(b"\r\n", 1)[0].decode())
    with open(out, "w") as f:
        f.write(f"first {ask(sock, thost)}\n")
    deadline = time.time() + 120
    while not os.path.exists(out + ".go") and time.time() < deadline:
        time.sleep(0.1)
    try:
        second = ask(sock, thost)
    except OSError as e:
        print(f"tunnel broke: {e}", file=sys.stderr)
        return
    with open(out, "a") as f:
        f.write(f"second {second}\n")


if __name__ == "__main__":
    main()
