"""Shared fixtures of the black-box tests: isolated directories, a process runner, Xvfb."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402

from korin_testing import ProcessRunner, XServer, isolated_env  # noqa: E402


@pytest.fixture
def env(tmp_path):
    """A fresh HOME and XDG directories; no DISPLAY, no sound server of the machine."""
    return isolated_env(tmp_path)


@pytest.fixture
def runner():
    r = ProcessRunner()
    yield r
    r.kill_all()


@pytest.fixture
def xserver():
    """A private Xvfb with RECORD and XTEST; `xserver.display` is ":N"."""
    server = XServer.start()
    yield server
    server.stop()


@pytest.fixture
def daemon_bin():
    return os.environ["KORIN_DAEMON_BIN"]


@pytest.fixture
def cli_bin():
    return os.environ["KORIN_CLI_BIN"]
