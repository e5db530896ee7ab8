#!/usr/bin/env python3
"""A stand-in for the chat server program that the daemon looks for beside itself and starts
with `serve`: it listens on $OLLAMA_HOST with the loopback chat server and keeps a journal of
how it was started (with its open descriptors), every request and the signal that ended it,
one JSON object a line.

Driven by the environment, which the daemon passes on:
  BUNDLED_SERVER_JOURNAL      the journal file (required)
  BUNDLED_SERVER_READY_AFTER  seconds before /api/tags answers 200 (503 until then, and at least
                              once); "never"
  BUNDLED_SERVER_REPLY        the content of every chat reply
"""

import json
import os
import signal
import sys
import threading
import time

from chat_server import ChatServer
from descriptors import own_descriptors

_lock = threading.Lock()


def note(**record):
    with _lock, open(os.environ["BUNDLED_SERVER_JOURNAL"], "a") as journal:
        journal.write(json.dumps(record) + "\n")


def stdin_is_null():
    null = os.stat(os.devnull)
    mine = os.fstat(0)
    return (mine.st_dev, mine.st_ino) == (null.st_dev, null.st_ino)


def main():
    fds = own_descriptors()
    note(event="start", argv=sys.argv, pid=os.getpid(), stdin_null=stdin_is_null(), fds=fds,
         env={k: os.environ.get(k) for k in ("OLLAMA_HOST", "OLLAMA_KEEP_ALIVE")})

    def ended(signum, frame):
        note(event="signal", signal=signal.Signals(signum).name)
        os._exit(0)

    signal.signal(signal.SIGTERM, ended)
    host, _, port = os.environ["OLLAMA_HOST"].rpartition(":")
    ready_after = os.environ.get("BUNDLED_SERVER_READY_AFTER", "0")
    began = time.monotonic()
    refused = 0
    tags_status = 200 if ready_after == "0" else 503

    # The server answers from its own threads as soon as it listens, before its constructor has
    # returned: what the requests see and change lives here, not on the server object.
    def on_request(method, path, body):
        nonlocal refused, tags_status
        # Ready once the time has passed and at least one probe was refused, whenever the daemon
        # gets round to probing; "ready" is in the journal before the first 200 is served.
        if path == "/api/tags" and tags_status != 200 and ready_after != "never":
            if refused and time.monotonic() - began >= float(ready_after):
                note(event="ready")
                tags_status = 200
            else:
                refused += 1
        note(event="request", method=method, path=path, body=body)

    ChatServer(chat_content=os.environ.get("BUNDLED_SERVER_REPLY", "Polished."), tags_status=lambda: tags_status,
               host=host, port=int(port), on_request=on_request)
    # One line on each stream; the CR LF one shows that the daemon strips the whole line end.
    print(f"serving on {host}:{port}", flush=True)
    sys.stderr.write("stand-in started\r\n")
    sys.stderr.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
