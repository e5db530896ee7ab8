"""The chat model warm-up that listen sends once the HTTP back-end is resolved."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from chat_server import ChatServer  # noqa: E402
from listen_daemon import start_listen  # noqa: E402


@pytest.fixture
def chat():
    server = ChatServer()
    yield server
    server.close()


@pytest.mark.parametrize("status, expected", [
    (200, lambda line: line.startswith("polish warmup ok (m-test, ") and line.endswith(" ms)")),
    (404, lambda line: line == "polish warmup failed (m-test): polish error in `warmup`: HTTP 404 Not Found — "
                              "first dictation may be slow"),
])
def test_system_backend_warms_the_model_up(runner, daemon_bin, env, chat, status, expected):
    chat.chat_status = status
    proc = start_listen(runner, daemon_bin, env, "--polish-backend", "system", "--polish-endpoint",
                        chat.endpoint + "/", "--polish-model", "m-test")
    line = proc.wait_line(lambda l: l.startswith("polish warmup "), stream="stderr", timeout=20)
    assert expected(line), line
    assert [path for _, path, _ in chat.requests] == ["/api/tags", "/api/chat"]
    assert chat.chat_bodies() == [{
        "model": "m-test", "stream": False,
        "messages": [{"role": "system", "content": "Reply with exactly one character."},
                     {"role": "user", "content": "ok"}],
        "options": {"temperature": 0.0, "num_predict": 1}}]


def test_probe_and_warmup_end_at_the_response_head(runner, daemon_bin, env):
    # Both replies hold their body back until the warm-up has reported: only the heads count.
    server = ChatServer(hold_bodies=True)
    try:
        proc = start_listen(runner, daemon_bin, env, "--polish-backend", "system", "--polish-endpoint",
                            server.endpoint, "--polish-model", "m-test")
        line = proc.wait_line(lambda l: l.startswith("polish warmup "), stream="stderr", timeout=60)
        assert re.fullmatch(r"polish warmup ok \(m-test, \d+ ms\)", line), line
        assert [path for _, path, _ in server.requests] == ["/api/tags", "/api/chat"]
    finally:
        server.close()


def test_no_warmup_with_the_no_polish_template(runner, daemon_bin, env, chat):
    proc = start_listen(runner, daemon_bin, env, "--polish-backend", "system", "--polish-endpoint", chat.endpoint,
                        "--polish-template", "no-polish")
    proc.wait_line(lambda l: l.startswith("polish backend: System → "), stream="stderr", timeout=20)
    import time
    time.sleep(0.5)
    assert [path for _, path, _ in chat.requests] == ["/api/tags"]
    assert "polish warmup" not in proc.transcript()
