"""pytest fixtures of the dictation tests: a per-test sound server, model and daemon (`rig`),
the same under a module-wide private X server (`xrig`), and a focused window there."""

import pytest
from Xlib import display

from dictation_rig import Dictation
from korin_testing import XServer
from x_focus_client import FocusClient


@pytest.fixture(scope="module")
def xvfb():
    server = XServer.start()
    keeper = display.Display(server.display)  # Xvfb resets when its last client leaves
    yield server
    keeper.close()
    server.stop()


@pytest.fixture
def rig(runner, daemon_bin, env, tmp_path):
    r = Dictation(runner, daemon_bin, env, tmp_path)
    yield r
    r.close()


@pytest.fixture
def xrig(runner, daemon_bin, env, tmp_path, xvfb):
    r = Dictation(runner, daemon_bin, xvfb.env(env), tmp_path)
    yield r
    r.close()


@pytest.fixture
def window(xvfb):
    client = FocusClient(xvfb.display)
    yield client
    client.close()
