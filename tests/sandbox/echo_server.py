#!/usr/bin/env python3
"""IP-echo host of the test sandbox.

Answers every HTTP request on port 80 and every HTTPS request on port 443 with the caller's address as the
body (no port, no trailing newline, like the public echo services), on every address of its namespace, IPv4
and IPv6 alike. It also accepts bare TCP connections on 443 and lets them go: the deployment's IPv6 check
only needs the handshake. Usage: echo_server.py CERT KEY READY_FILE [HTTP_PORT HTTPS_PORT]
"""

import socket
import ssl
import sys
import threading

MAX_HEADER = 64 * 1024


def caller_address(peer):
    host = peer[0]
    # A dual-stack socket reports IPv4 callers as mapped addresses; the body carries the plain IPv4 form.
    if host.startswith("::ffff:") and "." in host:
        host = host[len("::ffff:"):]
    return host.split("%", 1)[0]


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_HEADER:
            return None
    return data


def serve(conn, peer, tls_context):
    try:
        conn.settimeout(30)
        if tls_context is not None:
            conn = tls_context.wrap_socket(conn, server_side=True)
        while True:
            head = read_head(conn)
            if head is None:
                return
            request_line = head.split(b"\n", 1)[0].decode("latin-1").strip()
            headers = head.decode("latin-1").lower()
            body = caller_address(peer).encode()
            keep = "connection: close" not in headers and request_line.endswith("HTTP/1.1")
            if request_line.startswith("HEAD "):
                payload = b""
            else:
                payload = body
            response = (
                "HTTP/1.1 200 OK\r\n"
                "Content-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\n"
                f"Connection: {'keep-alive' if keep else 'close'}\r\n"
                "\r\n"
            ).encode() + payload
            conn.sendall(response)
            if not keep:
                return
    except (OSError, ssl.SSLError, UnicodeError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(port):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.bind(("::", port))
    sock.listen(4096)
    return sock


def accept_loop(sock, tls_context):
    while True:
        try:
            conn, peer = sock.accept()
        except OSError:
            continue
        threading.Thread(target=serve, args=(conn, peer, tls_context), daemon=True).start()


def main():
    cert, key, ready = sys.argv[1:4]
    http_port, https_port = (int(p) for p in sys.argv[4:6]) if len(sys.argv) >= 6 else (80, 443)
    tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls_context.load_cert_chain(cert, key)
    plain = listen(http_port)
    secure = listen(https_port)
    threading.Thread(target=accept_loop, args=(secure, tls_context), daemon=True).start()
    with open(ready, "w") as f:
        f.write("ready\n")
    accept_loop(plain, None)


if __name__ == "__main__":
    main()
