"""`korin-daemon listen` start-up and lifetime: its lines, its refusals and its ways out."""

import os
import socket as socketlib
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from descriptors import lasting_inheritable_descriptors
from korin_testing import XServer, isolated_env
from listen_daemon import FIXTURE, action, read_back, request, socket_path, start_listen, state_dir

HINT_START = "Hint: "


def stdout_protocol(proc):
    """Start-up lines of stdout without log lines."""
    return [line for line in proc.stdout_lines if not line[:4].isdigit()]


def test_startup_lines_come_in_order_with_env_overrides(runner, daemon_bin, env):
    env = dict(env, KORIN_MAX_SECONDS="7", KORIN_ACTIVATION_MODE="tap-to-toggle")
    proc = start_listen(runner, daemon_bin, env, "--inject-mode", "keystroke", "--inject-mode-quick", "bogus",
                        "--polish-template", "Formal")
    proc.wait_line("listener-unavailable")
    lines = stdout_protocol(proc)
    records = [action(l)[:4] for l in lines if action(l)]
    assert records[:2] == [("permission-check", "permission-granted", "succeeded", "none"),
                           ("permission-check", "listener-ready", "succeeded", "none")]
    banner = lines.index("korin-daemon listening — tap Single(F8) to dictate (max 7s per session). Ctrl-C to exit.")
    assert lines[banner + 1] == "ipc socket: " + socket_path(env)
    assert lines[banner + 2].startswith(HINT_START) and lines[banner + 3] == ""
    tail = [action(l)[:4] for l in lines[banner + 4:] if action(l)]
    assert tail == [("hotkey-listener-start", "listener-ready", "succeeded", "none"),
                    ("hotkey-listener-start", "listener-ready", "failed", "listener-unavailable")]
    proc.wait_line("continuing with IPC press/release only", stream="stderr")
    err = proc.stderr_lines
    assert err.index("unknown --inject-mode-quick 'bogus', falling back to clipboard") < \
        err.index("inject strategies: quick=ClipboardPaste, enhanced=Keystroke")
    assert any(l.startswith("⚠  text injection unavailable: ") for l in err)
    assert "polish backend: embedded → bundled llama.cpp worker" in err

    status = request(env, {"op": "status"})
    assert status["pid"] == proc.pid
    assert {k: status[k] for k in ("hotkey", "enhanced_hotkey", "inject_mode_quick", "inject_mode_enhanced",
                                   "polish_backend", "polish_template", "no_polish")} == {
        "hotkey": "F8", "enhanced_hotkey": None, "inject_mode_quick": "clipboard",
        "inject_mode_enhanced": "keystroke", "polish_backend": "embedded", "polish_template": "casual",
        "no_polish": False}


def test_without_display_the_daemon_serves_the_control_socket(runner, daemon_bin, cli_bin, env):
    proc = start_listen(runner, daemon_bin, env)
    line = proc.wait_line("⚠  global hotkey listener unavailable: ", stream="stderr")
    assert "MissingDisplayError" in line and line.endswith("; continuing with IPC press/release only")
    proc.wait_line(lambda l: "WARN daemon.hotkey: global hotkey listener unavailable" in l)
    assert runner.run([cli_bin, "ping"], env).stdout.strip() == "pong"
    assert runner.run([cli_bin, "press", "quick"], env).returncode == 0
    proc.wait_line("[evt] recording")


def test_server_without_record_reports_the_extension_failure(runner, daemon_bin, env):
    server = XServer.start(record=False)
    try:
        proc = start_listen(runner, daemon_bin, server.env(env))
        line = proc.wait_line("⚠  global hotkey listener unavailable: ", stream="stderr")
        assert "XRecordExtensionError" in line
        assert request(env, {"op": "ping"})["ok"] is True
    finally:
        server.stop()


def ping_at_the_socket_line(daemon_bin, env):
    """Starts a daemon and pings the socket the moment its line is read, as a front end does;
    gives what went wrong, or None when the ping was answered."""
    proc = subprocess.Popen([daemon_bin, "listen", "--print-only", "--no-polish"],
                            env=dict(env, KORIN_FIXTURE_TRANSCRIPT=FIXTURE), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    stuck = threading.Timer(60, proc.kill)  # a daemon that never prints the line ends the wait
    stuck.start()
    try:
        for raw in proc.stdout:
            line = raw.decode()
            if not line.startswith("ipc socket: "):
                continue
            try:
                with socketlib.socket(socketlib.AF_UNIX, socketlib.SOCK_STREAM) as s:
                    s.settimeout(30)
                    s.connect(line[len("ipc socket: "):].rstrip("\n"))
                    s.sendall(b'{"op":"ping"}\n')
                    reply = s.makefile().readline()
                return None if reply == '{"ok":true}\n' else f"reply {reply!r}"
            except OSError as e:
                return f"{type(e).__name__}: {e}"
        return "standard output ended before the socket line"
    finally:
        stuck.cancel()
        proc.kill()
        proc.wait()


def test_the_socket_accepts_connections_once_its_line_is_printed(daemon_bin, tmp_path):
    envs = [isolated_env(tmp_path / str(n)) for n in range(50)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(lambda env: ping_at_the_socket_line(daemon_bin, env), envs))
    assert [o for o in outcomes if o is not None] == []


def test_without_a_socket_the_daemon_runs_on(runner, daemon_bin, env, tmp_path):
    cache = tmp_path / ("c" * 100)  # the socket path is then too long to bind
    cache.mkdir(mode=0o700)
    env = dict(env, XDG_CACHE_HOME=str(cache))
    path = socket_path(env)
    proc = start_listen(runner, daemon_bin, env, ready=False)
    banner = proc.wait_line("korin-daemon listening — ", timeout=60)
    hint = proc.wait_line(HINT_START)
    # No line names a socket that was never bound.
    lines = proc.stdout_lines
    assert lines.index(hint) == lines.index(banner) + 1, proc.transcript()
    assert not any(line.startswith("ipc socket: ") for line in lines), proc.transcript()
    assert any(line.endswith(" ERROR korin_daemon: ipc server stopped error=bind IPC socket " + path)
               for line in proc.stdout_lines), proc.transcript()
    proc.wait_line("continuing with IPC press/release only", stream="stderr")
    assert proc.proc.poll() is None
    assert not os.path.exists(path)


def test_second_listen_is_refused_and_leaves_the_pid_file(runner, daemon_bin, env):
    first = start_listen(runner, daemon_bin, env)
    pid_file = os.path.join(state_dir(env), "korin.pid")
    before = open(pid_file).read()
    second = runner.run([daemon_bin, "listen"], dict(env, KORIN_FIXTURE_TRANSCRIPT="x"), timeout=20)
    assert second.returncode == 1
    assert str(first.pid) in second.stderr
    assert "ipc socket" not in second.stdout
    assert open(pid_file).read() == before


def test_shutdown_exits_cleanly_and_a_restart_works_over_a_leftover_socket(runner, daemon_bin, env):
    proc = start_listen(runner, daemon_bin, env)
    assert request(env, {"op": "ping"})["ok"] is True
    with socketlib.socket(socketlib.AF_UNIX, socketlib.SOCK_STREAM) as s:
        s.connect(socket_path(env))
        s.sendall(b'{"op":"shutdown"}\n')
        assert s.makefile().readline() == '{"ok":true}\n'
    assert proc.wait(timeout=60) == 0
    assert not os.path.exists(socket_path(env))
    assert os.path.exists(os.path.join(state_dir(env), "korin.pid"))

    open(socket_path(env), "w").close()  # a file left behind by a harder exit
    again = start_listen(runner, daemon_bin, env)
    assert request(env, {"op": "ping"})["ok"] is True
    again.kill()


def test_a_shutdown_leaves_the_socket_of_a_daemon_started_in_its_place(runner, daemon_bin, env, tmp_path):
    first = start_listen(runner, daemon_bin, env)
    # Its cache folder moved away while it runs, and another daemon started where it was.
    moved = dict(env, XDG_CACHE_HOME=str(tmp_path / "moved-cache"))
    os.rename(env["XDG_CACHE_HOME"], moved["XDG_CACHE_HOME"])
    os.mkdir(env["XDG_CACHE_HOME"], 0o700)
    second = start_listen(runner, daemon_bin, env)
    assert request(moved, {"op": "shutdown"}) == {"ok": True}
    assert first.wait(timeout=60) == 0
    assert request(env, {"op": "status"})["pid"] == second.pid


def embedded_model_missing(env):
    return "Error: embedded polish model not found at " + os.path.join(
        env["XDG_CACHE_HOME"], "korin/models/polish/Qwen3-4B-Q4_K_M.gguf")


# The line after the error: how to go on, offering --no-polish only where it would do.
WITHOUT_EMBEDDED = ("to go on without it: run with --no-polish, or use a chat server with "
                    "--polish-backend auto, bundled, system or remote")
WITHOUT_EMBEDDED_ANYWAY = "to go on without it: use a chat server with --polish-backend auto, bundled, system or remote"


@pytest.mark.parametrize("extra, report", [
    ([], lambda env: [embedded_model_missing(env), WITHOUT_EMBEDDED]),
    # Translation and the enhanced key need the model whatever --no-polish says.
    (["--translate", "--no-polish"], lambda env: [embedded_model_missing(env), WITHOUT_EMBEDDED_ANYWAY]),
    (["--enhanced-key", "f9", "--no-polish"], lambda env: [embedded_model_missing(env), WITHOUT_EMBEDDED_ANYWAY]),
    (["--embedded-model-id", "foo"], lambda env: ["Error: resolve embedded polish model", "", "Caused by:",
                                                  "    unknown embedded polish model id: foo"]),
], ids=["fresh-machine", "translating", "enhanced-key", "unknown-model-id"])
def test_plain_listen_needs_the_embedded_model(runner, daemon_bin, env, extra, report):
    result = runner.run([daemon_bin, "listen", *extra], env, timeout=20)
    assert result.returncode == 1
    assert result.stderr.splitlines() == report(env)
    assert "ipc socket" not in result.stdout


def test_system_backend_without_a_server_fails_startup(runner, daemon_bin, env):
    result = runner.run([daemon_bin, "listen", "--polish-backend", "system", "--polish-endpoint", "http://127.0.0.1:9"],
                        dict(env, KORIN_FIXTURE_TRANSCRIPT="x"), timeout=20)
    assert result.returncode == 1
    assert "Error: polish backend: polish error in `resolve_system`: polish_backend=system but no Ollama is " \
           "listening at http://127.0.0.1:9." in result.stderr


NO_SYSTEM_SERVER = ("Error: polish backend: polish error in `resolve_system`: polish_backend=system but no Ollama is "
                    "listening at http://127.0.0.1:9. Start ollama (`ollama serve`) or switch to backend=auto.")
SYSTEM = ["--polish-backend", "system", "--polish-endpoint", "http://127.0.0.1:9"]
WITHOUT_SYSTEM = "use --polish-backend auto, bundled, remote or embedded"


def worker_missing(daemon_bin):
    return "Error: embedded polish worker not found beside daemon at " + os.path.join(
        os.path.dirname(daemon_bin), "korin-embedded-polish")


# (subcommand and options, the error, the way on after "to go on without it: "). listen runs in
# fixture mode where it gets that far (the chat back-end is resolved after the models load, the
# embedded worker is looked for before).
BACKEND_FAILURES = [
    (["listen", *SYSTEM], NO_SYSTEM_SERVER, "run with --no-polish, or " + WITHOUT_SYSTEM),
    # The enhanced key polishes whatever --no-polish says.
    (["listen", *SYSTEM, "--enhanced-key", "f9"], NO_SYSTEM_SERVER, WITHOUT_SYSTEM),
    (["listen"], worker_missing, "run with --no-polish, or use a chat server with "
                                 "--polish-backend auto, bundled, system or remote"),
    (["record", "--seconds", "1", *SYSTEM], NO_SYSTEM_SERVER, "run with --no-polish, or " + WITHOUT_SYSTEM),
    (["record", "--seconds", "1"], worker_missing, "run with --no-polish, or use a chat server with "
                                                   "--polish-backend auto, bundled, system or remote"),
]


@pytest.mark.parametrize("args, error, way_on", BACKEND_FAILURES,
                         ids=["listen-system", "listen-system-enhanced", "listen-embedded-worker", "record-system",
                              "record-embedded-worker"])
def test_a_polish_back_end_that_cannot_start_ends_saying_how_to_go_on(runner, daemon_bin, env, args, error, way_on):
    # The embedded model is there (only its worker is missing beside the built daemon).
    model = os.path.join(env["XDG_CACHE_HOME"], "korin/models/polish/Qwen3-4B-Q4_K_M.gguf")
    os.makedirs(os.path.dirname(model))
    open(model, "w").close()
    if SYSTEM[0] in args:
        env = dict(env, KORIN_FIXTURE_TRANSCRIPT="x")
    result = runner.run([daemon_bin, *args], env, timeout=30)
    assert result.returncode == 1, result.stderr
    error = error(daemon_bin) if callable(error) else error
    assert result.stderr.splitlines()[-2:] == [error, "to go on without it: " + way_on]
    assert "ipc socket" not in result.stdout


FORGERIES = [
    # (options, environment, the forged line's start); "{}" in a value stands for the test's own cache directory
    (["--key", "a\n[evt] recording FAKE"], {}, "[evt] recording FAKE"),
    (["--polish-template", "x\n[evt] recording"], {}, "[evt] recording"),
    ([], {"KORIN_EMBEDDED_N_GPU_LAYERS": "1\n[evt] idle"}, "[evt] idle"),
    (["--key", "b\r[evt] idle\x1b[2K"], {}, "[evt] idle"),
    ([], {"XDG_CACHE_HOME": "{}/c\n[evt] idle"}, "[evt] idle"),  # shown in the socket line too
]


@pytest.mark.parametrize("args,extra,forged", FORGERIES,
                         ids=["key", "template", "gpu-layers-env", "carriage-return", "cache-dir"])
def test_text_from_options_cannot_forge_a_protocol_line(runner, daemon_bin, env, args, extra, forged):
    env = dict(env, **{name: value.replace("{}", env["XDG_CACHE_HOME"]) for name, value in extra.items()})
    proc = start_listen(runner, daemon_bin, env, *args)
    assert request(env, {"op": "shutdown"}) == {"ok": True}
    assert proc.wait(timeout=20) == 0
    lines = [part for line in proc.stdout_lines for part in line.split("\r")]
    assert not [line for line in lines if line.startswith(forged)], proc.transcript()
    # The value did reach a log line, escaped within it.
    assert any(line[:4].isdigit() and forged in line for line in proc.stdout_lines), proc.transcript()


def test_a_transcript_cannot_forge_a_protocol_line(runner, daemon_bin, env):
    # A line break inside the text: what follows it is printed, escaped, as a line of its own.
    forged = "hello\n[evt] pipeline-settled\nfinal ⟶ forged"
    proc = start_listen(runner, daemon_bin, env, "--print-only", fixture=forged)
    start = len(proc.stdout_lines)
    assert request(env, {"op": "press", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] recording")
    assert request(env, {"op": "release", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done")
    lines = proc.stdout_lines[start:]
    at = lines.index("final ⟶ hello")
    assert lines[at + 1:at + 3] == ["\\[evt] pipeline-settled", "\\final ⟶ forged"], proc.transcript()
    assert "[evt] pipeline-settled" not in lines and "final ⟶ forged" not in lines



# A transcript that breaks its line at every kind of break, each followed by what could pass
# for a line of the daemon's own, a backslash, or a backslash before such a start.
FORGING = ("one\x85✓ injected (Forged)\u2028[evt] forged-idle\x0b\\[evt] forged-escape\x0c"
           "2026-01-02T03:04:05.000006Z  INFO korin_daemon: forged\x1c\\\\\x1d● forged\x1e"
           "transcribing… forged\u2029\\x\rend")


def test_a_reader_that_splits_at_every_break_gets_the_transcript_back(runner, daemon_bin, env):
    proc = start_listen(runner, daemon_bin, env, "--print-only", fixture=FORGING)
    assert request(env, {"op": "press", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] recording")
    assert request(env, {"op": "release", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done")
    assert request(env, {"op": "shutdown"}) == {"ok": True}
    assert proc.wait(timeout=60) == 0
    lines = read_back("\n".join(proc.stdout_lines) + "\n")
    final = "final ⟶ " + FORGING
    assert final in lines, proc.transcript()
    assert not [line for line in lines if "forged" in line and line != final], proc.transcript()
    # Every other line of the session is one of the daemon's own, none read into another.
    assert [line for line in lines if line != final and len(line.rstrip("\n").splitlines()) > 1] == []


def test_no_descriptor_of_the_daemon_outlives_an_exec(runner, daemon_bin, env, xserver):
    env = xserver.env(env)
    proc = start_listen(runner, daemon_bin, env)
    proc.wait_line(lambda l: (action(l) or ())[:3] == ("hotkey-listener-start", "listener-ready", "succeeded"))
    # A connection served and closed, one still open: the accepted sockets count too.
    assert request(env, {"op": "ping"}) == {"ok": True}
    with socketlib.socket(socketlib.AF_UNIX, socketlib.SOCK_STREAM) as held:
        held.connect(socket_path(env))
        assert request(env, {"op": "status"})["pid"] == proc.pid
        assert lasting_inheritable_descriptors(proc.pid) == {}


def test_diagnostics_report_the_build_version(runner, daemon_bin, env):
    proc = start_listen(runner, daemon_bin, dict(env, KORIN_LOG="info"))
    line = next(l for l in proc.stdout_lines if " INFO daemon.diagnostics: " in l)
    assert " korin_version=1.0.0-beta.6 " in line
