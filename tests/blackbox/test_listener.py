"""The global hotkey listener inside a running daemon (fixture mode: no model, no audio)."""

import subprocess
import time

import pytest

from korin_testing import XServer
from x_key_recorder import KeyRecorder

HOTKEY_OBSERVED = '"value":"hotkey-observed"'


def start_daemon(runner, daemon_bin, env, *args):
    env = dict(env, KORIN_FIXTURE_TRANSCRIPT="hello world", KORIN_LOG="info,daemon.hotkey=debug")
    proc = runner.start([daemon_bin, "listen", "--print-only", "--no-polish", *args], env)
    return proc


def xdotool(xserver, *args):
    subprocess.run(["xdotool", *args], env=xserver.env({}), check=True)


def observed(proc, value):
    """The daemon's hotkey records so far whose outcome or reason is `value`."""
    return [line for line in proc.stdout_lines if HOTKEY_OBSERVED in line and f'"{value}"' in line]


def until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "key, press, release_first, release_rest",
    [
        # The chord ends as soon as Shift goes up; the later release of A sends nothing.
        ("ctrl+shift+a", ["Control_L", "Shift_L", "a"], ["Shift_L"], ["a", "Control_L"]),
        ("f8", ["F8"], ["F8"], []),
        ("right-shift", ["Shift_R"], ["Shift_R"], []),
    ],
)
def test_hotkey_session_starts_and_ends(runner, daemon_bin, env, xserver, key, press, release_first, release_rest):
    proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", key)
    proc.wait_line("global hotkey listener recording", timeout=20)
    for _ in range(2):  # the second round shows nothing of the first one lingers
        for k in press:
            xdotool(xserver, "keydown", k)
        proc.wait_line("[evt] recording")
        for k in release_first:
            xdotool(xserver, "keyup", k)
        proc.wait_line("[evt] fixture-done")
        for k in release_rest:
            xdotool(xserver, "keyup", k)
    observed = [line for line in proc.stdout_lines if HOTKEY_OBSERVED in line]
    assert len(observed) == 4, proc.transcript()


@pytest.mark.parametrize("record", [False, None])
def test_listener_failure_leaves_ipc_working(runner, daemon_bin, cli_bin, env, record):
    """No RECORD extension (record=False) or no display at all (None)."""
    server = XServer.start(record=False) if record is False else None
    try:
        run_env = server.env(env) if server else env
        kind = "XRecordExtensionError" if server else "MissingDisplayError"
        proc = start_daemon(runner, daemon_bin, run_env)
        warning = proc.wait_line("global hotkey listener unavailable", stream="stderr", timeout=20)
        assert warning.startswith(f"⚠  global hotkey listener unavailable: X RECORD listen failed: {kind}.")
        assert warning.endswith("; continuing with IPC press/release only")
        proc.wait_line('"value":"listener-unavailable"')
        ping = runner.run([cli_bin, "ping"], run_env)
        assert ping.returncode == 0, ping.stderr
    finally:
        if server:
            server.stop()


@pytest.mark.parametrize(
    "key, press, repeats_refused",
    [
        # Every repeated press of a held single key reaches the worker, which refuses it.
        ("f8", ["F8"], True),
        # A held chord's main key presses once; its repeats send nothing.
        ("ctrl+shift+a", ["Control_L", "Shift_L", "a"], False),
    ],
)
def test_held_key_autorepeat(runner, daemon_bin, env, xserver, key, press, repeats_refused):
    # The X server's own autorepeat, which the fixture otherwise turns off: 100 ms, 25 a second.
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "25"], check=True)
    try:
        proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", key)
        proc.wait_line("global hotkey listener recording", timeout=20)
        for k in press:
            xdotool(xserver, "keydown", k)
        proc.wait_line("[evt] recording")
        if repeats_refused:
            until(lambda: len(observed(proc, "already-running")) >= 5)  # held through five repeats
        else:
            time.sleep(1.0)  # held: about twenty repeats
        for k in reversed(press):
            xdotool(xserver, "keyup", k)
        proc.wait_line("[evt] fixture-done")
        # The forwarding record of the release may follow the worker's last line.
        until(lambda: len(observed(proc, "worker-accepted")) >= len(observed(proc, "already-running")) + 2)
        time.sleep(0.3)  # anything late would show up here
    finally:
        subprocess.run(["xset", "-display", xserver.display, "r", "off"], check=False)
    out = proc.stdout_lines
    accepted = observed(proc, "worker-accepted")
    refused = observed(proc, "already-running")
    assert out.count("[evt] recording") == 1, proc.transcript()
    assert out.count("[evt] fixture-done") == 1, proc.transcript()
    if repeats_refused:
        assert len(refused) >= 5, proc.transcript()
        assert len(accepted) == len(refused) + 2  # the first press, the repeats, one release
    else:
        assert refused == [] and len(accepted) == 2, proc.transcript()


def forwarded(proc, hotkey):
    """The listener's forwarding records so far for the quick or the enhanced hotkey."""
    return [line for line in observed(proc, "worker-accepted") if f'"value":"{hotkey}"' in line]


def test_a_held_key_in_tap_mode_is_one_tap(runner, daemon_bin, env, xserver):
    recorder = KeyRecorder(xserver.display)
    f8 = recorder.keycode("F8")
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "25"], check=True)
    try:
        proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", "f8", "--activation-mode", "tap-to-toggle")
        proc.wait_line("global hotkey listener recording", timeout=20)
        xdotool(xserver, "keydown", "F8")
        proc.wait_line("[evt] recording")
        recorder.wait_for(lambda r: r.presses(f8) >= 6)  # held through five repeats
        xdotool(xserver, "keyup", "F8")
        xdotool(xserver, "key", "F8")  # the tap that ends the session
        proc.wait_line("[evt] fixture-done")
    finally:
        subprocess.run(["xset", "-display", xserver.display, "r", "off"], check=False)
        recorder.close()
    # The last command, the second tap's release, is ignored without a trace: its forwarding
    # record is the last to wait for.
    until(lambda: len(forwarded(proc, "quick")) >= 4)
    out = proc.stdout_lines
    assert out.count("[evt] recording") == 1, proc.transcript()
    assert out.count("[evt] fixture-done") == 1, proc.transcript()
