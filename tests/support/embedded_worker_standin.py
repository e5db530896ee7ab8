#!/usr/bin/python3
"""A stand-in for the embedded polish worker, and the test side that installs and scripts it.

The daemon starts its worker from the file `korin-embedded-polish` in the directory of its own
executable, found through /proc/self/exe. `EmbeddedWorkerStandin` therefore hard-links (or
copies; a symbolic link would resolve to the build directory) the daemon into a directory of
the test and copies this file beside it under the worker's name.

Run as the worker, this file answers the JSON lines on its standard input from `replies.json`
beside it, read afresh for every request: {"polish": [step, ...], "translate": [step, ...]}.
The n-th request of a task takes the n-th step of that task, the last step serving every later
request; a task without steps gets no answer. A step is a list of actions: a text is printed
as one line on standard output, with "{id}" replaced by the request's id and "{raw}" by the
request's transcript as JSON; {"exit": N} ends the worker with status N at once. Everything
the worker sees (its start with arguments, environment and open descriptors, every request
line as read) is appended to `worker.log` beside it, one JSON record a line."""

import json
import os
import shutil
import stat
import sys

WORKER_NAME = "korin-embedded-polish"
GPU_LAYERS_ENV = "KORIN_EMBEDDED_N_GPU_LAYERS"


def _worker_main():
    from descriptors import own_descriptors
    fds = own_descriptors()
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    log = open(os.path.join(here, "worker.log"), "a", encoding="utf-8")

    def record(**fields):
        log.write(json.dumps(fields) + "\n")
        log.flush()

    record(event="start", pid=os.getpid(), argv=sys.argv[1:], gpu_layers=os.environ.get(GPU_LAYERS_ENV), fds=fds)
    served = {}
    for line in sys.stdin:
        record(event="request", pid=os.getpid(), line=line)
        request = json.loads(line)
        task = request["task"]
        n = served.get(task, 0)
        served[task] = n + 1
        with open(os.path.join(here, "replies.json"), encoding="utf-8") as f:
            steps = json.load(f).get(task, [])
        if not steps:
            continue
        for action in steps[min(n, len(steps) - 1)]:
            if isinstance(action, dict):
                sys.stdout.flush()
                os._exit(action["exit"])
            text = action.replace("{id}", str(request["id"])).replace("{raw}", json.dumps(request["transcript"]))
            sys.stdout.write(text + "\n")
        sys.stdout.flush()


class EmbeddedWorkerStandin:
    """A directory holding a link of the daemon and this stand-in as its embedded worker."""

    def __init__(self, directory, daemon_bin):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.daemon = self.dir / "korin-daemon"
        try:
            os.link(daemon_bin, self.daemon)
        except OSError:
            shutil.copy2(daemon_bin, self.daemon)
        self.path = self.dir / WORKER_NAME
        self.install()
        self.script()

    def install(self):
        shutil.copyfile(__file__, self.path)
        shutil.copyfile(os.path.join(os.path.dirname(__file__), "descriptors.py"), self.dir / "descriptors.py")
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def remove(self):
        self.path.unlink()

    def script(self, polish=(), translate=()):
        """The steps of each task (see the module text)."""
        (self.dir / "replies.json").write_text(json.dumps({"polish": list(polish), "translate": list(translate)}))

    def log(self):
        log = self.dir / "worker.log"
        return [json.loads(l) for l in log.read_text().splitlines()] if log.exists() else []

    def starts(self):
        return [r for r in self.log() if r["event"] == "start"]

    def requests(self):
        """Each request as (worker pid, the line as read, its decoded value)."""
        return [(r["pid"], r["line"], json.loads(r["line"])) for r in self.log() if r["event"] == "request"]

    @staticmethod
    def ok(polished, outcome="polished"):
        """A successful reply whose raw transcript is the request's own."""
        return '{"id":{id},"ok":true,"value":{"raw":{raw},"polished":' + json.dumps(polished) + \
            ',"outcome":' + json.dumps(outcome) + "}}"

    @staticmethod
    def failed(error):
        return '{"ok":false,"error":' + json.dumps(error) + ',"id":{id}}'


if __name__ == "__main__":
    _worker_main()
