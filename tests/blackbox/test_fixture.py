"""Fixture-mode dictation under a private X server: global keys and the control socket drive
a session whose fixed transcript is injected for real."""

import subprocess
import time

import pytest

from dictation_fixtures import xvfb  # noqa: F401
from inject_probe import clear_clipboard, clipboard
from listen_daemon import FIXTURE, request, session_lines, start_listen
from x_focus_client import FocusClient

READY = "global hotkey listener recording"


@pytest.fixture
def xenv(xvfb, env):
    clear_clipboard(xvfb.display)
    e = xvfb.env(env)
    e["KORIN_LOG"] = "info,daemon.hotkey=debug"
    return e


@pytest.fixture
def window(xvfb):
    client = FocusClient(xvfb.display)
    yield client
    client.close()


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=10)


def wait_until(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def session_of(proc, start):
    """The fixture worker's lines from line `start` on (listener and IPC records left out: they
    are written by other threads and may interleave)."""
    return [line for line in session_lines(proc.stdout_lines[start:])
            if not (isinstance(line, tuple) and line[0] in ("hotkey-observed", "ipc-command", "hotkey-listener-start"))]


def expected_session(mode_name, hotkey="quick", debug="Quick"):
    return [
        ("capture-start", "recording-started", "succeeded", "none", hotkey),
        "[evt] recording",
        f"● recording (fixture · {debug}) — release to emit",
        "[evt] idle",
        ("capture-stop", "recording-stopped", "succeeded", "none", hotkey),
        f"final ⟶ {FIXTURE}",
        ("pipeline-complete", "text-injected", "succeeded", "none", hotkey),
        f"✓ injected ({mode_name})",
        "[evt] fixture-done",
    ]


def test_global_key_session_types_the_fixture_into_the_focused_window(runner, daemon_bin, xenv, window):
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "keystroke", "--emit-transcripts", "true")
    proc.wait_line(READY, timeout=15)
    start = len(proc.stdout_lines)
    xdotool(xenv, "keydown", "F8")
    proc.wait_line("● recording (fixture · Quick)")
    xdotool(xenv, "keyup", "F8")
    proc.wait_line("[evt] fixture-done")
    assert session_of(proc, start) == expected_session("Keystroke")
    assert window.wait_for(lambda w: w.typed == FIXTURE), window.typed
    accepted = ("hotkey-observed", "worker-accepted", "succeeded", "none", "quick")
    assert wait_until(lambda: session_lines(proc.stdout_lines[start:]).count(accepted) == 2), proc.transcript()


def test_control_socket_session_leaves_the_text_on_the_clipboard(runner, daemon_bin, cli_bin, xenv, window):
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "clipboard-only", "--emit-transcripts", "true")
    start = len(proc.stdout_lines)
    assert runner.run([cli_bin, "press", "quick"], xenv).returncode == 0
    assert runner.run([cli_bin, "release", "quick"], xenv).returncode == 0
    proc.wait_line("[evt] fixture-done")
    assert session_of(proc, start) == expected_session("ClipboardOnly")
    assert clipboard(xenv) == FIXTURE.encode()
    assert window.typed == ""


def test_live_inject_mode_applies_to_the_next_session(runner, daemon_bin, cli_bin, xenv, window):
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "clipboard-only")
    assert request(xenv, {"op": "set_inject_mode", "which": "quick", "value": "keystroke"})["ok"] is True
    assert request(xenv, {"op": "status"})["inject_mode_quick"] == "keystroke"
    runner.run([cli_bin, "press", "quick"], xenv)
    runner.run([cli_bin, "release", "quick"], xenv)
    proc.wait_line("✓ injected (Keystroke)")
    assert window.wait_for(lambda w: w.typed == FIXTURE), window.typed


def test_releasing_a_chord_modifier_first_ends_the_session(runner, daemon_bin, xenv, window):
    proc = start_listen(runner, daemon_bin, xenv, "--key", "ctrl+shift+a", "--inject-mode", "clipboard-only")
    proc.wait_line(READY, timeout=15)
    start = len(proc.stdout_lines)
    xdotool(xenv, "keydown", "ctrl", "keydown", "shift", "keydown", "a")
    proc.wait_line("● recording (fixture · Quick)")
    xdotool(xenv, "keyup", "shift")
    proc.wait_line("[evt] fixture-done")
    # The main key's late release must send nothing: the worker would refuse it as "unknown".
    xdotool(xenv, "keyup", "a", "keyup", "ctrl")
    xdotool(xenv, "keydown", "ctrl", "keydown", "shift", "keydown", "a", "keyup", "a", "keyup", "shift", "keyup", "ctrl")
    proc.wait_line("[evt] fixture-done")
    lines = session_lines(proc.stdout_lines[start:])
    assert ("hotkey-observed", "recording-started", "ignored", "unknown", "quick") not in lines, proc.transcript()
    assert lines.count("[evt] recording") == 2
