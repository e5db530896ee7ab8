"""The recovery key in the Secret Service and the start-up announcement of leftover records."""

import contextlib
import os
import re
import stat
import time

import pytest

from listen_daemon import request, start_listen
from recovery_spool import (DAMAGED, KEY_HEX, damaged_record, file_state, held_by_a_writer, leftovers,  # noqa: F401
                            recovery_dir, secrets, write_record)
from secret_store import SecretService

UNAVAILABLE = "⚠  encrypted recovery unavailable; recordings remain in memory only: "


def listen(runner, daemon_bin, env, *args):
    proc = start_listen(runner, daemon_bin, env, *args)
    return proc


def unavailable_lines(proc):
    return [line for line in proc.stderr_lines if line.startswith(UNAVAILABLE)]


def test_first_start_creates_the_key_item_and_a_private_directory(runner, daemon_bin, env, secrets):
    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    stored = secrets.lookup()
    assert stored is not None and re.fullmatch(rb"[0-9a-f]{64}", stored), stored
    assert stat.S_IMODE(os.stat(recovery_dir(env)).st_mode) == 0o700
    assert unavailable_lines(proc) == []
    proc.kill()

    # The next start reuses the key instead of writing a new one.
    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    assert secrets.lookup() == stored
    assert unavailable_lines(proc) == []


@pytest.mark.parametrize("secret, reason", [
    (KEY_HEX[:63], "stored recovery key has invalid length"),
    (KEY_HEX + "0", "stored recovery key has invalid length"),
    (KEY_HEX[:10] + "zz" + KEY_HEX[12:], "stored key is not hexadecimal"),
    ("0" + "é" + KEY_HEX[3:], "stored key is not UTF-8"),
])
def test_a_bad_stored_key_is_reported_and_left_alone(runner, daemon_bin, env, secrets, secret, reason):
    secrets.store(secret)
    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    proc.wait_line(UNAVAILABLE, stream="stderr", timeout=60)
    assert unavailable_lines(proc) == [UNAVAILABLE + "credential vault error: " + reason]
    assert secrets.lookup() == secret.encode()
    assert not os.path.exists(recovery_dir(env))


def test_leftover_records_are_announced_oldest_first(runner, daemon_bin, env, secrets):
    secrets.store(KEY_HEX.upper())  # upper case names the same key
    key = bytes.fromhex(KEY_HEX)
    d = recovery_dir(env)
    stereo = write_record(d, key, 2000, 48000, 2, [[0.25] * 4800, [0.5] * 4800])  # 4800 frames: 1600 at 16 kHz
    mono = write_record(d, key, 1000, 16000, 1, [[0.1] * 10])
    foreign = write_record(d, bytes(32), 3000, 16000, 1, [[0.1] * 4])
    cut = write_record(d, key, 4000, 16000, 1, [[0.1] * 4, [0.2] * 4])
    with open(os.path.join(d, cut), "r+b") as f:
        f.truncate(os.path.getsize(os.path.join(d, cut)) - 3)
    with open(os.path.join(d, "5000-broken.krec"), "wb") as f:
        f.write(b"NOTAREC!" + bytes(16))

    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    announced = [line for line in proc.stdout_lines if line.startswith("[evt] recovery-available")]
    # The cut record ends after its one complete frame.
    assert announced == [f"[evt] recovery-available id={mono} samples=10",
                         f"[evt] recovery-available id={stereo} samples=1600",
                         f"[evt] recovery-available id={cut} samples=4"]
    # Standard error has its own reader: its lines may trail the ready line on standard output.
    proc.wait_line("unreadable", stream="stderr", timeout=60)
    assert [line for line in proc.stderr_lines if "unreadable" in line] == [
        "⚠  encrypted recovery record is unreadable: recovery authentication failed",
    ]
    assert sorted(os.listdir(d)) == sorted([stereo, mono, foreign, cut, "5000-broken.krec"])


@pytest.mark.parametrize("held", [False, True], ids=["writers-gone", "writers-live"])
def test_start_up_removes_what_writers_that_are_gone_left_and_nothing_a_live_one_holds(runner, daemon_bin, env,
                                                                                       secrets, held):
    secrets.store(KEY_HEX)
    d = recovery_dir(env)
    table = leftovers(d, bytes.fromhex(KEY_HEX))
    with contextlib.ExitStack() as writers:
        if held:  # another listen is writing them all, as far as this one can tell
            for name, _, _ in table:
                writers.enter_context(held_by_a_writer(os.path.join(d, name)))
        proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
        # Only readable records, each once: no copy is offered in its record's place or beside it.
        assert [line for line in proc.stdout_lines if line.startswith("[evt] recovery-")] == [
            f"[evt] recovery-available id={name} samples={samples}" for name, samples, _ in table if samples]
        assert sorted(os.listdir(d)) == sorted(name for name, _, stays in table if stays or held)


def test_fixture_mode_announces_but_refuses_retries(runner, daemon_bin, env, secrets):
    secrets.store(KEY_HEX)
    name = write_record(recovery_dir(env), bytes.fromhex(KEY_HEX), 1000, 16000, 1, [[0.3] * 8])
    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    assert f"[evt] recovery-available id={name} samples=8" in proc.stdout_lines
    reply = request(secrets.env(env), {"op": "retry_recovery", "id": name})
    assert "recovery retry is unavailable" in str(reply), reply
    assert os.path.exists(os.path.join(recovery_dir(env), name))


@pytest.fixture
def desktop_secrets(env, xserver, request):
    """A keyring started with a display, as on a desktop: a locked collection there brings up
    an unlock prompt that waits for the user, and a missing default one a prompt to create it,
    where a keyring without a display fails at once."""
    service = SecretService(xserver.env(env), login=request.node.callspec.params["keyring"] != "no default")
    yield service
    service.stop()


# How long start-up may take at most with a keyring that holds it up: the daemon's own bound
# on the key, plus room for a loaded machine.
KEYRING_WAIT = 20


@pytest.mark.parametrize("keyring, stored, reason", [
    ("locked", True, "item locked"),
    ("locked", False, "keyring locked"),
    ("stopped", True, "keyring did not answer within 5 s"),
    ("no default", False, "keyring has no default collection"),
])
def test_a_keyring_that_cannot_answer_does_not_hold_up_start_up(runner, daemon_bin, env, xserver, desktop_secrets,
                                                                 keyring, stored, reason):
    if stored:
        desktop_secrets.store(KEY_HEX)
        write_record(recovery_dir(env), bytes.fromhex(KEY_HEX), 1000, 16000, 1, [[0.3] * 8])
    if keyring == "locked":
        desktop_secrets.lock()
    elif keyring == "stopped":
        desktop_secrets.pause()
    denv = desktop_secrets.env(xserver.env(env))
    began = time.monotonic()
    proc = start_listen(runner, daemon_bin, denv, "--recovery-spool", "--print-only", "--emit-transcripts", ready=False)
    proc.wait_line("ipc socket: ", timeout=KEYRING_WAIT)
    assert request(denv, {"op": "ping"}) == {"ok": True}
    assert time.monotonic() - began < KEYRING_WAIT
    proc.wait_line(UNAVAILABLE, stream="stderr", timeout=10)
    assert unavailable_lines(proc) == [UNAVAILABLE + "credential vault error: " + reason]
    assert not [line for line in proc.stdout_lines if line.startswith("[evt] recovery-available")]

    # Dictation goes on without recovery.
    assert request(denv, {"op": "press", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] recording")
    assert request(denv, {"op": "release", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done")
    assert "final ⟶ hello world" in proc.stdout_lines

    # Nothing was written to the keyring behind the daemon's back.
    desktop_secrets.resume()
    assert desktop_secrets.items() == (1 if stored else 0)


def test_without_a_session_bus_recovery_is_off(runner, daemon_bin, env):
    proc = listen(runner, daemon_bin, env, "--recovery-spool")
    proc.wait_line(UNAVAILABLE, stream="stderr", timeout=60)
    [line] = unavailable_lines(proc)
    assert line.startswith(UNAVAILABLE + "credential vault error: "), line
    assert not os.path.exists(recovery_dir(env))


def test_without_the_option_the_secret_store_is_not_touched(runner, daemon_bin, env, secrets):
    proc = listen(runner, daemon_bin, secrets.env(env))
    time.sleep(0.2)
    assert secrets.lookup() is None
    assert not os.path.exists(recovery_dir(env))
    assert unavailable_lines(proc) == []


@pytest.mark.parametrize("kind", sorted(DAMAGED))
def test_a_damaged_record_at_start_up_is_a_warning_and_the_daemon_lives_on(runner, daemon_bin, env, secrets, kind):
    secrets.store(KEY_HEX)
    d = recovery_dir(env)
    name = damaged_record(d, bytes.fromhex(KEY_HEX), kind)
    before = file_state(os.path.join(d, name))
    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool", "--max-seconds", "30")
    assert request(secrets.env(env), {"op": "ping"}) == {"ok": True}
    if not isinstance(DAMAGED[kind], int):
        proc.wait_line("unreadable", stream="stderr", timeout=60)  # its own reader may trail
    announced = [line for line in proc.stdout_lines if line.startswith("[evt] recovery-available")]
    unreadable = [line for line in proc.stderr_lines if "unreadable" in line]
    if isinstance(DAMAGED[kind], int):
        assert (announced, unreadable) == ([f"[evt] recovery-available id={name} samples={DAMAGED[kind]}"], [])
    else:
        assert (announced, unreadable) == ([], ["⚠  encrypted recovery record is unreadable: " + DAMAGED[kind]])
    assert file_state(os.path.join(d, name)) == before


def test_a_record_whose_name_would_forge_protocol_lines_is_skipped_silently(runner, daemon_bin, env, secrets):
    secrets.store(KEY_HEX)
    d = recovery_dir(env)
    key = bytes.fromhex(KEY_HEX)
    kept = write_record(d, key, 1000, 16000, 1, [[0.1] * 10])
    forged = []
    for i, separator in enumerate(["\n", "\r", "\x1b", "\u0085", "\u2028", "\u2029"]):
        name = write_record(d, key, 2000 + i, 16000, 1, [[0.2] * 20])
        forged.append(f"2000-x{separator}[evt] recovery-cleared id=forged{i}.krec")
        os.rename(os.path.join(d, name), os.path.join(d, forged[-1]))

    proc = listen(runner, daemon_bin, secrets.env(env), "--recovery-spool")
    assert request(secrets.env(env), {"op": "ping"}) == {"ok": True}
    # Only the plain record is announced, and nothing is said of the others.
    assert [line for line in proc.stdout_lines if "recovery" in line or "forged" in line] == [
        f"[evt] recovery-available id={kept} samples=10"]
    assert not [line for line in proc.stderr_lines if "recovery" in line or "forged" in line]
    assert sorted(os.listdir(d)) == sorted([kept, *forged])
