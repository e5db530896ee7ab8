"""A sound server that dies or stops answering while `korin-daemon listen` records through ALSA's
`pulse` device: the session ends within a bound, its recovery record is kept, and the next
dictation works as soon as the server is back."""

import os
import re
import signal
import time

import pytest

from dictation_rig import Dictation, heard
from recovery_spool import KEY, KEY_HEX, read_record, recovery_dir, secrets  # noqa: F401

# Far above the daemon's own bound on a capture's answer, far below "never".
ANSWER_TIMEOUT = 45
AVAILABLE = re.compile(r"\[evt\] recovery-available id=(\S+)")
STOP_FAILED = "⚠  capture stop failed: audio error in `capture_stop`: "
START_FAILED = "⚠  capture start failed: "


@pytest.fixture
def rig(runner, daemon_bin, env, tmp_path, secrets):
    secrets.store(KEY_HEX)
    r = Dictation(runner, daemon_bin, secrets.env(env), tmp_path)
    yield r
    r.close()


def record_while_loud(rig):
    """Presses and waits until the capture hears the tone being played. Gives the first line's index."""
    rig.play(rig.synth("tone", 60, "sine", "440", "vol", "0.5"), wait=False)
    start = rig.mark()
    rig.press()
    rig.wait(heard(0.1), timeout=ANSWER_TIMEOUT)
    return start


def settle_after_the_fault(rig, start):
    """Releases and waits for the session to settle. A capture that did not answer its stop ends
    through the stop failure and keeps its record; one that noticed the loss of its server ends as
    a recording does. Either way the worker is free again."""
    rig.release()
    rig.settled(timeout=ANSWER_TIMEOUT)
    out = rig.proc.stdout_lines[start:]
    if "○ released after" in "\n".join(out):
        return
    rig.wait(lambda l: l.startswith(STOP_FAILED), stream="stderr", timeout=ANSWER_TIMEOUT)
    ids = [m.group(1) for m in map(AVAILABLE.fullmatch, out) if m]
    assert len(ids) == 1, "\n".join(out)
    assert out.index("[evt] idle") < out.index(f"[evt] recovery-available id={ids[0]}") < out.index(
        "[evt] pipeline-settled")
    _, samples = read_record(os.path.join(recovery_dir(rig.env), ids[0]), KEY)
    assert max(map(abs, samples)) > 0.1, "the record holds what was heard before the fault"


def sound_server_threads(rig):
    """The daemon's threads that talk to the sound server: a capture thread and the sound-server
    client library's own."""
    names = []
    for task in os.listdir(f"/proc/{rig.proc.pid}/task"):
        try:
            with open(f"/proc/{rig.proc.pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # it has just ended
    return [n for n in names if n in ("korin-audio-cap", "threaded-ml")]


def dictate_again(rig):
    """One more dictation, through to its run's settled line."""
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording", timeout=ANSWER_TIMEOUT)
    rig.play(rig.speech())
    rig.release()
    rig.run_settled()
    assert "transcribing…" in rig.lines(start)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["kill", "term"])
def test_a_server_that_dies_while_recording_ends_the_session_and_a_new_one_takes_over(rig, sig):
    rig.start("--recovery-spool", "--print-only")
    start = record_while_loud(rig)
    rig.pulse.proc.send_signal(sig)
    rig.pulse.proc.wait(timeout=30)
    settle_after_the_fault(rig, start)
    # With its server gone, the capture lets go of the device and its threads end.
    deadline = time.monotonic() + ANSWER_TIMEOUT
    while threads := sound_server_threads(rig):
        assert time.monotonic() < deadline, f"still running after the server died: {threads}"
        time.sleep(0.05)

    # No server: the press fails at once and leaves no session.
    rig.press()
    rig.wait(lambda l: l.startswith(START_FAILED), stream="stderr", timeout=ANSWER_TIMEOUT)
    rig.restart_sound()
    dictate_again(rig)


def test_a_server_that_stops_answering_bounds_the_stop_and_the_start(rig):
    rig.start("--recovery-spool", "--print-only")
    start = record_while_loud(rig)
    os.kill(rig.pulse.proc.pid, signal.SIGSTOP)
    try:
        settle_after_the_fault(rig, start)
        # A capture start that never gets its answer fails as well.
        rig.press()
        rig.wait(lambda l: l.startswith(START_FAILED), stream="stderr", timeout=ANSWER_TIMEOUT)
    finally:
        os.kill(rig.pulse.proc.pid, signal.SIGCONT)
    dictate_again(rig)
