"""The `korin` client against a fake daemon: every subcommand's output, errors and exit status."""

import json
import os
import signal
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from fake_daemon import FakeDaemon  # noqa: E402

STATUS = {
    "running": True, "pid": 4242, "uptime_secs": 17, "hotkey": "F8", "enhanced_hotkey": None,
    "model": "base.en", "language": None, "translate": False, "inject_mode_quick": "clipboard",
    "inject_mode_enhanced": "keystroke", "polish_backend": "bundled", "polish_endpoint": "http://127.0.0.1:11435",
    "polish_model": "qwen3:4b", "polish_template": "casual", "no_polish": False,
}


def sock_path(env):
    return os.path.join(env["XDG_CACHE_HOME"], "korin", "korin.sock")


@pytest.fixture
def daemon(env):
    made = []

    def start(reply):
        d = FakeDaemon(sock_path(env), reply)
        made.append(d)
        return d

    yield start
    for d in made:
        d.close()


def run(runner, cli_bin, env, *args):
    return runner.run([cli_bin, *args], env)


@pytest.mark.parametrize("args, reply, request_line, code, stdout, stderr", [
    (["ping"], b'{"ok":true}\n', '{"op":"ping"}', 0, "pong\n", ""),
    (["ping"], b'{"ok":"yes"}\n', '{"op":"ping"}', 1, "",
     'Error: unexpected ping response: {"ok":"yes"}\n'),
    (["shutdown"], b'{"ok":true}\n', '{"op":"shutdown"}', 0, "✓ shutdown requested\n", ""),
    (["shutdown"], b'{"error":"no"}\n', '{"op":"shutdown"}', 1, "",
     'Error: unexpected shutdown response: {"error":"no"}\n'),
    (["press", "quick"], b'{"ok":true}\n', '{"op":"press","which":"quick"}', 0, "✓ press quick\n", ""),
    (["release", "enhanced"], b'{"ok":true}\n', '{"op":"release","which":"enhanced"}', 0,
     "✓ release enhanced\n", ""),
    (["press", "quick"], b'{"error":"busy"}\n', None, 1, "", "Error: daemon refused: busy\n"),
    (["press", "quick"], b'{"ok":1}\n', None, 1, "", 'Error: unexpected response: {"ok":1}\n'),
    (["set-inject-mode", "enhanced", 'we"ird'], b'{"error":"unknown inject mode: we\\"ird"}\n',
     '{"op":"set_inject_mode","value":"we\\"ird","which":"enhanced"}', 1, "",
     'Error: daemon refused: unknown inject mode: we"ird\n'),
    (["set-inject-mode", "quick", "clipboard-only"], b'{"ok":true}\n', None, 0,
     "✓ quick inject mode → clipboard-only\n", ""),
    (["set-inject-mode", "quick", "x"], b'{"ok":false}\n', None, 1, "",
     'Error: unexpected response: {"ok":false}\n'),
    # Framing of the reply: no final line break is fine; anything after the first line is never read.
    (["ping"], b'{"ok":true}', None, 0, "pong\n", ""),
    (["ping"], b'{"ok":true}\n{"ok":false}\ngarbage', None, 0, "pong\n", ""),
    (["ping"], b'{"ok":true} x\n', None, 1, "",
     "Error: decode response\n\nCaused by:\n    trailing characters at line 1 column 13\n"),
    (["ping"], b'\xff\n', None, 1, "",
     "Error: read response\n\nCaused by:\n    stream did not contain valid UTF-8\n"),
    (["ping"], None, None, 1, "", "Error: daemon closed the connection before replying\n"),
])
def test_subcommands_against_a_scripted_daemon(runner, cli_bin, env, daemon, args, reply, request_line, code,
                                               stdout, stderr):
    d = daemon(reply)
    r = run(runner, cli_bin, env, *args)
    assert (r.returncode, r.stdout, r.stderr) == (code, stdout, stderr)
    if request_line is not None:
        assert d.requests == [request_line.encode() + b"\n"]




@pytest.mark.parametrize("changes, expected", [
    ({}, [
        "korin-daemon: running (PID 4242)",
        "  uptime         17 s",
        "  hotkey         F8",
        "  enhanced       null",
        "  model          base.en  language=null",
        "  inject quick   clipboard",
        "  inject enhanced keystroke",
        "  polish         qwen3:4b @ http://127.0.0.1:11435  backend=bundled  (no_polish=false)",
        "  polish style   casual",
    ]),
    ({"pid": None, "polish_backend": "embedded", "no_polish": True, "enhanced_hotkey": "Ctrl+F9",
      "language": "de", "uptime_secs": 1.5}, [
        "korin-daemon: running (PID ?)",
        "  uptime         1.5 s",
        "  hotkey         F8",
        "  enhanced       Ctrl+F9",
        "  model          base.en  language=de",
        "  inject quick   clipboard",
        "  inject enhanced keystroke",
        "  polish         embedded llama.cpp  (no_polish=true)",
        "  polish style   casual",
    ]),
])
def test_status_listing(runner, cli_bin, env, daemon, changes, expected):
    reply = dict(STATUS)
    for k, v in changes.items():
        if v is None and k == "pid":
            del reply[k]
        else:
            reply[k] = v
    daemon(json.dumps(reply, separators=(",", ":")).encode() + b"\n")
    r = run(runner, cli_bin, env, "status")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == expected


def test_status_of_an_error_reply_shows_question_marks(runner, cli_bin, env, daemon):
    daemon(b'{"error":"x"}\n')
    r = run(runner, cli_bin, env, "status")
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == "korin-daemon: running (PID ?)"
    assert "  polish         ? @ ?  backend=?  (no_polish=?)" in r.stdout.splitlines()


def test_status_json_is_pretty_and_key_sorted(runner, cli_bin, env, daemon):
    daemon(json.dumps(STATUS).encode() + b"\n")
    r = run(runner, cli_bin, env, "status", "--json")
    assert r.returncode == 0, r.stderr
    assert r.stdout == json.dumps(STATUS, indent=2, sort_keys=True) + "\n"
    keys = [line.split('"')[1] for line in r.stdout.splitlines()[1:-1]]
    assert keys[0] == "enhanced_hotkey" and keys[-1] == "uptime_secs"


def test_no_daemon(runner, cli_bin, env):
    path = sock_path(env)
    r = run(runner, cli_bin, env, "press", "quick")
    assert r.returncode == 1
    assert r.stderr == (f"Error: could not connect to {path} - is korin-daemon running?\n\n"
                        "Caused by:\n    No such file or directory (os error 2)\n")
    # A stale socket file with nobody behind it.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    r = run(runner, cli_bin, env, "ping")
    assert r.returncode == 1
    assert r.stderr.endswith("Caused by:\n    Connection refused (os error 111)\n")


def test_a_daemon_that_never_answers_is_given_up_on(runner, cli_bin, env):
    # Listening but never served, as a stopped daemon: the kernel takes the connection and the
    # request, and no reply ever comes.
    path = sock_path(env)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)
        s.listen(8)
        r = run(runner, cli_bin, env, "status")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"Error: korin-daemon at {path} did not answer within 5 s; it may still carry out the "
                        "request later\n\nCaused by:\n    no reply to the request\n")


def test_a_reply_longer_than_a_request_may_be_is_refused(runner, cli_bin, env, daemon):
    # Whatever serves the socket may answer without end; the client stops at the length the
    # daemon allows a request.
    def endless(_request):
        while True:
            yield b"x" * 65536

    daemon(endless)
    r = run(runner, cli_bin, env, "status")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error: the reply from {sock_path(env)} is longer than 1048576 bytes\n"


@pytest.mark.parametrize("args, code", [
    ([], 2), (["press", "Quick"], 2), (["press"], 2), (["press", "quick", "extra"], 2), (["bogus"], 2),
    (["status", "--bogus"], 2), (["init", "--model"], 2), (["set-inject-mode", "quick"], 2),
    (["set-inject-mode", "left", "clipboard"], 2), (["--help"], 0), (["status", "--help"], 0), (["--version"], 0),
])
def test_usage(runner, cli_bin, env, args, code):
    r = run(runner, cli_bin, env, *args)
    assert r.returncode == code
    if code == 2:
        assert r.stdout == "" and r.stderr.startswith("error: ")
    else:
        assert r.stderr == "" and r.stdout
    if args == ["press", "Quick"]:
        assert "quick, enhanced" in r.stderr
    if args == ["--version"]:
        assert r.stdout == "korin-cli 1.0.0-beta.6\n"


def test_where(runner, cli_bin, env, tmp_path):
    r = run(runner, cli_bin, env, "where")
    assert (r.returncode, r.stdout) == (0, env["XDG_CACHE_HOME"] + "/korin/models\n")
    assert not os.path.exists(os.path.join(env["XDG_CACHE_HOME"], "korin"))
    for value in ("", "relative/dir"):
        e = dict(env, XDG_CACHE_HOME=value)
        r = run(runner, cli_bin, e, "where")
        assert (r.returncode, r.stdout) == (0, env["HOME"] + "/.cache/korin/models\n")
    e = {k: v for k, v in env.items() if k not in ("XDG_CACHE_HOME", "HOME")}
    e["HOME"] = ""
    r = run(runner, cli_bin, e, "where")
    # With no HOME the account's home directory is used; only a missing one is an error.
    assert r.returncode in (0, 1)
    if r.returncode == 1:
        assert r.stderr == "Error: no cache dir on this platform\n"


@pytest.mark.parametrize("args, reply", [
    (["where"], None), (["--help"], None), (["--version"], None), (["ping"], b'{"ok":true}\n'),
    (["status"], json.dumps(STATUS).encode() + b"\n"), (["status", "--json"], json.dumps(STATUS).encode() + b"\n"),
    (["press", "quick"], b'{"ok":true}\n'),
], ids=["where", "help", "version", "ping", "status", "status-json", "press"])
def test_output_that_cannot_be_written_is_a_failure(cli_bin, env, daemon, args, reply):
    if reply is not None:
        daemon(reply)
    with open("/dev/full", "w") as full:
        r = subprocess.run([cli_bin, *args], env=env, stdout=full, stderr=subprocess.PIPE, timeout=30, text=True)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: write standard output") and "No space left on device" in r.stderr, r.stderr


@pytest.mark.parametrize("ignored", [False, True], ids=["sigpipe-default", "sigpipe-ignored"])
def test_a_closed_pipe_keeps_ending_the_client_quietly(cli_bin, env, ignored):
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([cli_bin, "where"], env=env, stdout=w, stderr=subprocess.PIPE, timeout=30,
                              restore_signals=not ignored,
                              preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored else None)
    finally:
        os.close(w)
    assert proc.returncode == (0 if ignored else -signal.SIGPIPE)
    assert proc.stderr == b""


# Binds as this user, then serves as another: the peer credentials are those of the listener.
FOREIGN_SERVER = r"""
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.setgid(65534)
os.setuid(65534)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.recv(4096)
        c.sendall(b'{"ok":true}\n')
    except OSError:  # a refusing client hangs up at once
        pass
    c.close()
"""


def test_a_socket_served_by_another_user_is_refused(runner, cli_bin, env):
    path = sock_path(env)
    os.makedirs(os.path.dirname(path), mode=0o700)
    server = subprocess.Popen([sys.executable, "-c", FOREIGN_SERVER, path], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline() == "ready\n"
        for args in (["ping"], ["shutdown"], ["status"], ["press", "quick"]):
            r = run(runner, cli_bin, env, *args)
            assert (r.returncode, r.stdout) == (1, ""), (args, r.stdout)
            assert r.stderr == (f"Error: {path} is served by uid 65534, not by this user (uid {os.geteuid()}); "
                                "refusing to talk to it\n"), args
    finally:
        server.kill()
        server.wait()
