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


def pytest_collection_modifyitems(config, items):
    """KORIN_TEST_SHARD=i/n keeps every n-th case from the i-th on: CTest runs the shards of a
    slow file side by side."""
    shard = os.environ.get("KORIN_TEST_SHARD")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    kept = items[index - 1::count]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept
