"""Drives korin-inject-probe: one JSON request line in, one JSON reply line out."""

import json
import os
import subprocess

import pytest


def probe_bin():
    return os.path.join(os.environ["KORIN_BUILD_DIR"], "korin-inject", "korin-inject-probe")


class Probe:
    def __init__(self, runner, env):
        self.process = runner.start([probe_bin()], env)
        self.started = self._reply(timeout=15)

    def _reply(self, timeout=15):
        return json.loads(self.process.wait_line(lambda line: line.startswith("{"), timeout=timeout))

    def call(self, op, timeout=30, **fields):
        self.process.proc.stdin.write((json.dumps({"op": op, **fields}) + "\n").encode())
        self.process.proc.stdin.flush()
        return self._reply(timeout)

    def close(self):
        self.process.proc.stdin.close()
        return self.process.wait()


def clipboard(env, target=None):
    """What another client reads from CLIPBOARD; None when nothing can be read."""
    argv = ["xclip", "-selection", "clipboard", "-o"] + (["-t", target] if target else [])
    result = subprocess.run(argv, env=env, capture_output=True, timeout=15)
    return result.stdout if result.returncode == 0 else None


def seed_clipboard(env, text):
    """Hands CLIPBOARD to xclip (which serves it until someone else takes it)."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=env, input=text.encode(), check=True,
                   timeout=15, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if clipboard(env) == text.encode():
            return
    raise AssertionError("xclip did not take the clipboard")


def clear_clipboard(display_name):
    """Leaves CLIPBOARD without an owner (a serving xclip then exits)."""
    from Xlib import X, display
    from Xlib.protocol import request
    d = display.Display(display_name)
    try:
        request.SetSelectionOwner(display=d.display, window=X.NONE, selection=d.intern_atom("CLIPBOARD"),
                                  time=X.CurrentTime)
        d.sync()
    finally:
        d.close()


@pytest.fixture
def xenv(xvfb, env):
    """The environment of a test on the module's X server (`xvfb`)."""
    # Each test starts from an empty clipboard: a leftover owner would answer for it.
    clear_clipboard(xvfb.display)
    yield xvfb.env(env)


@pytest.fixture
def probe(runner, xenv):
    p = Probe(runner, xenv)
    assert p.started == {"ready": True}
    yield p
    p.close()
