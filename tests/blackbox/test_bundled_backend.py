"""The `bundled` and `auto` polish back-ends of `korin-daemon listen`: the daemon looks for the
chat server program beside its own executable, starts it on the fixed private address, waits
until it answers, warms the model up there and polishes through it; at shutdown it signals the
server it started. The daemon is installed into a private tree (it finds the program from its
own path) with tests/support/bundled_server.py as the program, which keeps a journal of how
it was started and what it was asked.

The private address is fixed, so no other entry of the suite uses it while this file runs (a
CTest resource lock), and a case skips when another program holds the port."""

import json
import os
import re
import shutil
import signal
import socket
import time
from dataclasses import dataclass, field

import pytest

from chat_server import ChatServer, chat_turns
from dictation_fixtures import window, xvfb  # noqa: F401
from descriptors import lasting_inheritable_descriptors
from dictation_rig import Dictation, Outcome, assert_polish_run
from listen_daemon import request, start_listen

PORT = 11435
HOST = f"127.0.0.1:{PORT}"
PRIVATE = f"http://{HOST}"
MODEL = "m-test"
SERVER_PROGRAM = os.path.join(os.path.dirname(__file__), "..", "support", "bundled_server.py")
WARMUP = {"model": MODEL, "stream": False,
          "messages": [{"role": "system", "content": "Reply with exactly one character."},
                       {"role": "user", "content": "ok"}],
          "options": {"temperature": 0.0, "num_predict": 1}}
WARMUP_OK = re.compile(rf"polish warmup ok \({MODEL}, \d+ ms\)")
POLISHED = re.compile(rf"✓ polished in \d+ ms \({MODEL}\)")
_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\S+ +(?P<event>(?:DEBUG|INFO|WARN) polish::backend.*)$")
NOT_FOUND = ("no bundled Ollama binary found and no override set. Set polish_backend=system to use your own "
             "Ollama install, or polish_backend=remote with polish_endpoint=<url>.")


def port_taken():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
        except OSError as e:
            return str(e)
    return None


def gone(pid):
    """Whether the process has exited (a zombie counts: it serves nothing any more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


class Journal:
    """What the stand-in program wrote: one record a line."""

    def __init__(self, path):
        self.path = path

    def records(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def of(self, event):
        return [r for r in self.records() if r["event"] == event]

    def requests(self):
        return [(r["method"], r["path"]) for r in self.of("request")]

    def chat_bodies(self):
        return [json.loads(r["body"]) for r in self.of("request") if r["method"] == "POST"]


@pytest.fixture(scope="module")
def daemon_image(tmp_path_factory):
    """One copy of the daemon per module; each test links it into a tree of its own."""
    path = tmp_path_factory.mktemp("image") / "korin-daemon"
    shutil.copy2(os.environ["KORIN_DAEMON_BIN"], path)
    return path


@pytest.fixture
def journal(tmp_path):
    reason = port_taken()
    if reason:
        pytest.skip(f"{HOST} is taken on this machine ({reason}); the private chat server needs it")
    j = Journal(str(tmp_path / "server-journal"))
    yield j
    # A stand-in left running would answer the next test's daemon on the fixed port.
    for record in j.of("start"):
        pid = record["pid"]
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                ours = f.read().endswith(b"\0serve\0")
        except FileNotFoundError:
            continue
        if ours and not gone(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    wait_for(lambda: port_taken() is None, 15, f"{HOST} to be free again")


def install(root, image, layout):
    """The daemon at root/bin/korin-daemon; layout maps paths relative to bin to "server" (a link
    to the stand-in), "dir" (a directory) or "plain" (a file that is not executable). Gives the
    daemon's path."""
    bin_dir = root / "bin"
    bin_dir.mkdir(parents=True)
    exe = bin_dir / "korin-daemon"
    try:
        os.link(image, exe)
    except OSError:
        shutil.copy2(image, exe)
    for rel, kind in layout.items():
        path = bin_dir / rel
        if kind == "dir":
            path.mkdir(parents=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "server":
            path.symlink_to(os.path.realpath(SERVER_PROGRAM))
        else:
            path.write_text("not a program\n")
            path.chmod(0o644)
    return exe


def daemon_env(env, journal, ready_after="0", reply="Polished."):
    # The server's address and keep-alive are the daemon's to set, whatever the user's are.
    return dict(env, BUNDLED_SERVER_JOURNAL=journal.path, BUNDLED_SERVER_READY_AFTER=ready_after,
                BUNDLED_SERVER_REPLY=reply, OLLAMA_HOST="127.0.0.1:1", OLLAMA_KEEP_ALIVE="5m",
                KORIN_LOG="info,polish::backend=debug")


def events(lines):
    """The daemon's polish::backend log events without their time stamps."""
    return [m["event"] for m in map(_LOG_LINE.match, lines) if m]


def shut_down(proc, env):
    assert request(env, {"op": "shutdown"}) == {"ok": True}
    assert proc.wait(timeout=20) == 0


@dataclass
class Found:
    id: str
    backend: str
    layout: dict
    chosen: str  # the candidate started, relative to bin
    events: list = field(default_factory=list)  # what the back-end logs before its search


AUTO = ["INFO polish::backend: backend=auto; spawning bundled Ollama"]
# The line after a bundled server's error: the ways on that need no bundled server.
WITHOUT_BUNDLED = "to go on without it: run with --no-polish, or use --polish-backend system, remote or embedded"
FOUND = [
    Found("bundled-beside", "bundled", {"ollama": "server"}, "ollama"),
    Found("auto-libexec-bin", "auto", {"../libexec/korin/bin/ollama": "server"}, "../libexec/korin/bin/ollama", AUTO),
    Found("resources", "bundled", {"../Resources/ollama": "server"}, "../Resources/ollama"),
    Found("libexec", "bundled", {"../libexec/korin/ollama": "server"}, "../libexec/korin/ollama"),
    # A directory of that name is passed over; the first of two programs is the one started.
    Found("directory-skipped", "bundled", {"ollama": "dir", "../libexec/korin/bin/ollama": "server",
                                           "../libexec/korin/ollama": "server"}, "../libexec/korin/bin/ollama"),
]


@pytest.mark.parametrize("case", FOUND, ids=[c.id for c in FOUND])
def test_the_bundled_server_is_started_warmed_up_and_signalled_at_shutdown(runner, env, tmp_path, daemon_image,
                                                                           journal, case):
    exe = install(tmp_path / "tree", daemon_image, case.layout)
    chosen = f"{exe.parent}/{case.chosen}"
    # auto does not ask the configured endpoint first.
    configured = ChatServer()
    try:
        env = daemon_env(env, journal, ready_after="1")
        proc = start_listen(runner, exe, env, "--polish-backend", case.backend, "--polish-endpoint",
                            configured.endpoint, "--polish-model", MODEL, ready=False)
        proc.wait_line("ipc socket: ", timeout=90)
        warmup = proc.wait_line(lambda l: l.startswith("polish warmup "), stream="stderr", timeout=90)
        assert WARMUP_OK.fullmatch(warmup), warmup
        assert f"polish backend: {case.backend.capitalize()} → {PRIVATE}" in proc.stderr_lines
        wait_for(lambda: len([e for e in events(proc.stdout_lines) if e.startswith("DEBUG")]) >= 2, 20,
                 "the server's output in the log")
        logged = events(proc.stdout_lines)
        assert [e for e in logged if e.startswith("INFO")] == case.events + [
            f"INFO polish::backend: spawning bundled ollama binary={chosen} host={HOST}",
            f"INFO polish::backend: bundled ollama ready at {PRIVATE}"]
        assert sorted(e for e in logged if e.startswith("DEBUG")) == [
            "DEBUG polish::backend::stderr: stand-in started", f"DEBUG polish::backend::stdout: serving on {HOST}"]

        [start] = journal.of("start")
        assert start["argv"] == [chosen, "serve"]
        assert start["env"] == {"OLLAMA_HOST": HOST, "OLLAMA_KEEP_ALIVE": "-1m"}
        assert start["stdin_null"] is True
        # The server inherits nothing of the daemon but its three standard streams.
        assert start["fds"] == [0, 1, 2]
        assert lasting_inheritable_descriptors(proc.pid) == {}
        # Probed until it answered, then warmed up once.
        records = journal.records()
        ready = next(i for i, r in enumerate(records) if r["event"] == "ready")
        before = [(r["method"], r["path"]) for r in records[:ready] if r["event"] == "request"]
        assert before and set(before) == {("GET", "/api/tags")}, records
        posts = [i for i, r in enumerate(records) if r.get("method") == "POST"]
        assert posts and min(posts) > ready, records
        assert journal.chat_bodies() == [WARMUP]
        assert configured.requests == []

        shut_down(proc, env)
        wait_for(lambda: journal.of("signal"), 20, "the server to be signalled")
        assert [r["signal"] for r in journal.of("signal")] == ["SIGTERM"]
        signalled = {f"INFO polish::backend: signaling bundled ollama for shutdown pid={start['pid']}",
                     f"INFO polish::backend: ipc shutdown watchdog signaling bundled ollama pid={start['pid']}"}
        assert signalled & set(events(proc.stdout_lines)), proc.transcript()
        wait_for(lambda: gone(start["pid"]), 20, "the server to exit")
    finally:
        configured.close()


@pytest.mark.parametrize("backend", ["bundled", "auto"])
def test_a_server_already_on_the_private_address_is_reused_and_left_alone(runner, env, tmp_path, daemon_image,
                                                                          journal, backend):
    exe = install(tmp_path / "tree", daemon_image, {"ollama": "server"})
    server = ChatServer(port=PORT)
    try:
        env = daemon_env(env, journal)
        proc = start_listen(runner, exe, env, "--polish-backend", backend, "--polish-model", MODEL, ready=False)
        proc.wait_line("ipc socket: ", timeout=90)
        warmup = proc.wait_line(lambda l: l.startswith("polish warmup "), stream="stderr", timeout=90)
        assert WARMUP_OK.fullmatch(warmup), warmup
        assert f"polish backend: {backend.capitalize()} → {PRIVATE}" in proc.stderr_lines
        assert [path for _, path, _ in server.requests] == ["/api/tags", "/api/chat"]
        assert server.chat_bodies() == [WARMUP]
        shut_down(proc, env)
        assert events(proc.stdout_lines) == (AUTO if backend == "auto" else []) + [
            f"INFO polish::backend: bundled ollama already ready host={HOST}"]
        assert journal.records() == []
    finally:
        server.close()


@dataclass
class Failure:
    id: str
    backend: str
    layout: dict
    stage: str
    message: object  # text, or a function of the daemon's bin directory
    events: object = ()  # the back-end's events, or a function of the bin directory


FAILURES = [
    Failure("bundled-nothing-found", "bundled", {}, "find_bundled_ollama", NOT_FOUND),
    Failure("auto-nothing-found", "auto", {}, "find_bundled_ollama", NOT_FOUND, AUTO),
    Failure("only-directories", "bundled", {"ollama": "dir", "../libexec/korin/bin/ollama": "dir"},
            "find_bundled_ollama", NOT_FOUND),
    # Found without looking at its mode; starting it is what fails.
    Failure("not-executable", "bundled", {"ollama": "plain"}, "spawn_bundled",
            lambda d: f"failed to spawn ollama at {d}/ollama: Permission denied (os error 13)",
            lambda d: [f"INFO polish::backend: spawning bundled ollama binary={d}/ollama host={HOST}"]),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c.id for c in FAILURES])
def test_startup_fails_when_no_bundled_server_can_be_started(runner, env, tmp_path, daemon_image, journal, case):
    exe = install(tmp_path / "tree", daemon_image, case.layout)
    d = str(exe.parent)
    result = runner.run([exe, "listen", "--polish-backend", case.backend],
                        dict(daemon_env(env, journal), KORIN_FIXTURE_TRANSCRIPT="x"), timeout=90)
    message = case.message(d) if callable(case.message) else case.message
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-2:] == [f"Error: polish backend: polish error in `{case.stage}`: {message}",
                                               WITHOUT_BUNDLED]
    assert "ipc socket" not in result.stdout
    assert events(result.stdout.splitlines()) == list(case.events(d) if callable(case.events) else case.events)


def test_a_server_that_never_answers_is_killed_after_thirty_seconds(runner, env, tmp_path, daemon_image, journal):
    exe = install(tmp_path / "tree", daemon_image, {"ollama": "server"})
    # It listens but answers the probe with 503 only: an answer that is not a success.
    result = runner.run([exe, "listen", "--polish-backend", "bundled"],
                        dict(daemon_env(env, journal, ready_after="never"), KORIN_FIXTURE_TRANSCRIPT="x"),
                        timeout=150)
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-2:] == [
        "Error: polish backend: polish error in `wait_for_ready`: bundled ollama did not become ready at "
        f"{PRIVATE} within 30s", WITHOUT_BUNDLED]
    [start] = journal.of("start")
    wait_for(lambda: gone(start["pid"]), 20, "the server to be killed")
    # Killed outright: the server saw no SIGTERM.
    assert journal.of("signal") == []
    assert len(journal.requests()) > 1 and set(journal.requests()) == {("GET", "/api/tags")}
    assert "ipc socket" not in result.stdout


def test_an_enhanced_dictation_is_polished_by_the_bundled_server(runner, env, tmp_path, daemon_image, journal, xvfb,
                                                                 window):
    reply = "Polished by the bundled server."
    exe = install(tmp_path / "tree", daemon_image, {"ollama": "server"})
    rig = Dictation(runner, exe, xvfb.env(daemon_env(env, journal, reply=reply)), tmp_path)
    try:
        rig.start("--inject-mode", "keystroke", "--emit-transcripts", "--enhanced-key", "f9", "--stt-timeout-secs",
                  "120", "--polish-backend", "bundled", "--polish-model", MODEL)
        rig.wait(lambda l: l.startswith("polish warmup ok "), stream="stderr", timeout=90)
        _, run = rig.dictate("enhanced")
        raw, *_ = assert_polish_run(run, "enhanced", [Outcome([POLISHED], "success")], final=reply)
        warm, polish = journal.chat_bodies()
        assert warm == WARMUP
        assert {k: v for k, v in polish.items() if k != "messages"} == {
            "model": MODEL, "stream": False, "options": {"temperature": 0.1, "num_predict": 512}}, polish
        assert chat_turns(polish)[1] == raw
        assert window.wait_for(lambda w: w.typed == reply, timeout=30), window.typed
    finally:
        rig.close()
