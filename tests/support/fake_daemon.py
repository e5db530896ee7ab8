"""A stand-in for korin-daemon's control socket: records each request line, sends a scripted reply."""

import os
import socket
import threading


class FakeDaemon:
    """Listens on `path`. `reply` is bytes, or a callable(request_line: bytes) -> bytes; None
    (or b"") closes the connection without writing anything. A callable may also give an
    iterable of chunks, sent one by one until it ends or the client goes away."""

    def __init__(self, path, reply):
        self.path = str(path)
        self.reply = reply
        self.requests = []
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._sock.listen(8)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            conn, _ = self._sock.accept()
            if self._stop:
                conn.close()
                return
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                out = self.reply(data) if callable(self.reply) else self.reply
                if isinstance(out, bytes):
                    out = [out]
                try:
                    for chunk in out or ():
                        conn.sendall(chunk)
                except OSError:  # the client has gone
                    pass

    def close(self):
        self._stop = True
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.path)
            s.close()
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._sock.close()
