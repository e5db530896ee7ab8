"""A sound server that dies, loses its source or stops answering while `korin-daemon listen` or
`record` records through ALSA's `pulse` device: the user is told at once that nothing more is
being recorded, what was captured is transcribed, the session ends within a bound, its recovery
record is kept, and the next dictation works as soon as the server is back."""

import os
import re
import signal
import subprocess
import time

import pytest

from dictation_rig import LOAD_TIMEOUT, RUN_TIMEOUT, Dictation, heard
from recovery_spool import KEY, KEY_HEX, read_record, recovery_dir, secrets  # noqa: F401

# Far above the daemon's own bound on a capture's answer, far below "never".
ANSWER_TIMEOUT = 45
AVAILABLE = re.compile(r"\[evt\] recovery-available id=(\S+)")
STOP_FAILED = "⚠  capture stop failed: audio error in `capture_stop`: "
START_FAILED = "⚠  capture start failed: "
STREAM_LOST = re.compile(r"⚠  audio stream lost after (\d+\.\d)s — nothing more is being recorded: .+")
CUT_SHORT = re.compile(r"⚠  audio stream lost: only the first (\d+\.\d)s of the recording were captured")
STREAM_ERROR = re.compile(r"\S+ +ERROR korin_audio: audio stream error err=\S.*")
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\S+ +[A-Z]+ ")
# Level lines that hear the tone before the fault: about two seconds of it in the recording.
HEARD_TICKS = 13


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


def end_server(sig):
    def fault(rig):
        rig.pulse.proc.send_signal(sig)
        rig.pulse.proc.wait(timeout=30)
    return fault


def unload_source(rig):
    """The null sink goes, and its monitor, the capture's source, with it; the server runs on. With
    nothing playing, the capture is moved to the stand-in sink the server makes, which stays quiet
    for a couple of seconds."""
    rig.stop_playing()
    subprocess.run(["pactl", "unload-module", "module-null-sink"], env=rig.env, check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Each fault, and whether the server is gone after it.
SOURCE_LOSSES = {
    "kill": (end_server(signal.SIGKILL), True),
    "term": (end_server(signal.SIGTERM), True),
    "unload": (unload_source, False),
}


@pytest.mark.parametrize("loss", SOURCE_LOSSES.values(), ids=SOURCE_LOSSES.keys())
def test_a_source_lost_while_recording_is_told_delivers_what_was_captured_and_a_new_server_takes_over(rig, loss):
    fault, server_gone = loss
    rig.start("--recovery-spool", "--print-only")
    start = record_while_loud(rig)
    for _ in range(HEARD_TICKS):
        rig.wait(heard(0.1), timeout=ANSWER_TIMEOUT)
    at_fault = rig.mark()
    fault(rig)
    # Told while the key is still held: what is said from here on is not recorded.
    notice = STREAM_LOST.fullmatch(rig.wait(STREAM_LOST.fullmatch, stream="stderr", timeout=ANSWER_TIMEOUT))
    at_release = rig.mark()
    rig.release()
    rig.run_settled()
    out = rig.proc.stdout_lines[start:]
    shown = "\n".join(out)
    assert any(map(STREAM_ERROR.fullmatch, out)), shown
    # The loss adds the log line to standard output and nothing else.
    assert all(l.startswith("[lvl] ") or LOG_LINE.match(l) for l in rig.proc.stdout_lines[at_fault:at_release]), shown

    # What was captured is transcribed; the end of the session says how much that was.
    lines = rig.lines(start)
    assert any(isinstance(l, str) and l.startswith("○ released after") for l in lines), shown
    assert "transcribing…" in lines, shown
    captured = int(next(l for l in out if l.startswith("  captured ")).split()[1])
    assert captured >= 1.5 * 16000, shown
    summary = CUT_SHORT.fullmatch(rig.wait(CUT_SHORT.fullmatch, stream="stderr", timeout=30))
    assert abs(float(summary[1]) - captured / 16000) <= 0.1, summary[0]
    assert notice[1] == summary[1], (notice[0], summary[0])
    # The run completed, and the record of the session went with it.
    assert len([l for l in out if l.startswith("[evt] recovery-cleared id=")]) == 1, shown

    # The capture lets go of the device and its threads end.
    deadline = time.monotonic() + ANSWER_TIMEOUT
    while threads := sound_server_threads(rig):
        assert time.monotonic() < deadline, f"still running after the source was lost: {threads}"
        time.sleep(0.05)
    if server_gone:
        # No server: the press fails at once and leaves no session.
        rig.press()
        rig.wait(lambda l: l.startswith(START_FAILED), stream="stderr", timeout=ANSWER_TIMEOUT)
    rig.restart_sound()
    dictate_again(rig)


def test_record_tells_of_a_server_that_died_and_transcribes_what_it_captured(rig):
    rec = rig.runner.start([rig.daemon_bin, "record", "--delay", "0", "--seconds", "5", "--print-only",
                            "--no-polish", "--input-device", "pulse"], rig.env)
    rec.wait_line("capture started", timeout=LOAD_TIMEOUT)
    rig.play(rig.synth("tone", 2, "sine", "440", "vol", "0.5"))  # the whole tone is in the recording
    end_server(signal.SIGKILL)(rig)
    notice = STREAM_LOST.fullmatch(rec.wait_line(STREAM_LOST.fullmatch, stream="stderr", timeout=ANSWER_TIMEOUT))
    assert rec.wait(timeout=RUN_TIMEOUT) == 0, rec.transcript()
    out = rec.stdout_lines
    assert any(map(STREAM_ERROR.fullmatch, out)), rec.transcript()
    captured = int(next(l for l in out if l.startswith("  captured ")).split()[1])
    assert captured >= 1.9 * 16000, rec.transcript()
    assert "transcribing…" in out, rec.transcript()
    summary = CUT_SHORT.fullmatch(next(filter(CUT_SHORT.fullmatch, rec.stderr_lines), ""))
    assert summary and summary[1] == notice[1], rec.transcript()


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
