"""A loopback HTTP/1.1 file host with scripted replies, for download tests and benchmarks.

Each route serves bytes (or a file) the way a file host would, with faults on request:
no Content-Length, ranges honoured, ignored, answered with a wrong start or refused with 416,
every request (with a Range or without) answered with 206 and the whole file,
a body cut off after N bytes, a connection that goes quiet (before the head, or after N body
bytes, or then trickles one byte at a time), an error status with a body, or a redirect.
With a certificate it speaks HTTPS; `make_test_ca` makes a certificate authority and a
certificate for 127.0.0.1 signed by it."""

import os
import select
import socket
import ssl
import subprocess
import threading


class Route:
    def __init__(self, data=b"", *, file=None, status=200, reason=None, length=True, ranges="honour",
                 cut_at=None, location=None, headers=(), silent=False, stall_at=None, trickle_every=None):
        self.data = data
        self.file = file          # serve this file instead of `data` (sent with sendfile)
        self.status = status      # 200 serves the content; anything else sends `data` as the body
        self.reason = reason
        self.length = length      # send Content-Length
        self.ranges = ranges      # "honour" | "ignore" | "wrong" | "refuse" | "whole-206"
        self.cut_at = cut_at      # close after this many body bytes
        self.location = location  # redirect target (status 3xx)
        self.headers = list(headers)
        self.silent = silent                # read the request, then never answer
        self.stall_at = stall_at            # go quiet after this many body bytes, keeping the connection
        self.trickle_every = trickle_every  # after stalling, one more byte every this many seconds
        self.sent = 0                       # body bytes sent on the latest connection

    def size(self):
        return os.path.getsize(self.file) if self.file else len(self.data)


REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found", 404: "Not Found",
           416: "Range Not Satisfiable", 500: "Internal Server Error"}


def make_test_ca(directory):
    """Writes ca.pem and, signed by it, server.pem and server.key for 127.0.0.1; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    ca, ca_key, cert, key, csr, ext = (os.path.join(directory, name) for name in (
        "ca.pem", "ca.key", "server.pem", "server.key", "server.csr", "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=korin test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    return ca, cert, key


def unreachable_url(path="/models"):
    """The address of a host that is gone: a connection is refused at once, as without a network."""
    with HttpServer() as gone:
        return gone.url(path)


class HttpServer:
    def __init__(self, cert=None, key=None):
        self._tls = None
        if cert is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(cert, key)
        self.routes = {}
        self.requests = []  # (method, path, {lower-case header: value})
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path="", scheme=None):
        return f"{scheme or ('https' if self._tls else 'http')}://127.0.0.1:{self.port}{path}"

    def close(self):
        self._stop = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stop:
            conn, _ = self._sock.accept()
            if self._stop:
                conn.close()
                break
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        if self._tls is not None:
            try:
                conn = self._tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()  # a client that refused the certificate
                return
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            self.requests.append((method, path, headers))
            route = self.routes.get(path)
            try:
                if route is not None and route.silent:
                    _wait_for_close(conn)
                elif route is None:
                    self._send(conn, 404, "Not Found", [], b"no such route\n", True)
                else:
                    self._reply(conn, route, headers.get("range"))
            except (BrokenPipeError, ConnectionResetError):
                pass

    def _send(self, conn, status, reason, headers, body, length, cut_at=None):
        out = [f"HTTP/1.1 {status} {reason}", "Connection: close"]
        if length:
            out.append(f"Content-Length: {len(body)}")
        out += headers
        conn.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        conn.sendall(body if cut_at is None else body[:cut_at])

    def _reply(self, conn, route, range_header):
        reason = route.reason or REASONS.get(route.status, "Unknown")
        extra = list(route.headers)
        if route.status != 200:
            if route.location:
                extra.append(f"Location: {route.location}")
            self._send(conn, route.status, reason, extra, route.data, route.length)
            return
        size = route.size()
        start, status = 0, 200
        if route.ranges == "whole-206":
            status = 206
            extra.append(f"Content-Range: bytes 0-{size - 1}/{size}")
        elif range_header and route.ranges != "ignore":
            start = int(range_header.split("=", 1)[1].split("-", 1)[0])
            if route.ranges == "refuse" or start >= size:
                self._send(conn, 416, REASONS[416], [f"Content-Range: bytes */{size}"], b"", True)
                return
            status = 206
            shown = start + 7 if route.ranges == "wrong" else start
            extra.append(f"Content-Range: bytes {shown}-{size - 1}/{size}")
        count = size - start
        if route.cut_at is not None:
            count = min(count, route.cut_at)
        if route.stall_at is not None:
            count = min(count, route.stall_at)
        route.sent = 0
        out = [f"HTTP/1.1 {status} {REASONS[status]}", "Connection: close"]
        if route.length:
            out.append(f"Content-Length: {size - start}")
        conn.sendall(("\r\n".join(out + extra) + "\r\n\r\n").encode("latin-1"))
        if route.file:
            with open(route.file, "rb") as f:
                conn.sendfile(f, offset=start, count=count)
        else:
            conn.sendall(route.data[start:start + count])
        route.sent = count
        if route.stall_at is None:
            return
        at = start + count
        # Each byte goes out only while the client is still there, so `sent` counts what it got.
        while route.trickle_every is not None and at < size:
            if select.select([conn], [], [], route.trickle_every)[0]:
                return
            conn.sendall(route.data[at:at + 1])
            at += 1
            route.sent += 1
        _wait_for_close(conn)


def _wait_for_close(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
