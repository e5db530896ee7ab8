"""A real dictation run held open, fenced and timed out: the busy refusal, the stage budgets
of transcription and injection, and IPC `stop` in the middle of a run. Sound comes from a
private sound server through ALSA's `pulse` device; the synthetic Whisper model transcribes."""

import re

import pytest

from dictation_fixtures import rig, window, xrig, xvfb  # noqa: F401
from dictation_rig import aborted_timing, act, assert_lines
from listen_daemon import request

FENCED_EVENTS = ("stt aborted by run fence (stop/shutdown/superseded) — no inject",
                 "run fenced before inject (stop/shutdown/superseded) — discarding result, no inject",
                 "run fenced during inject settle — discarding result, no inject")


def record_speech(rig):
    """One spoken session, released: its run is in flight when this returns."""
    rig.press()
    rig.wait("[evt] recording")
    rig.play(rig.speech())
    rig.release()


def pipeline_error(rig):
    return rig.wait(lambda l: l.startswith("⚠  pipeline error"), stream="stderr", timeout=30)


def run_lines(rig, start):
    """The lines of the run, from "transcribing…" on."""
    lines = rig.lines(start)
    return lines[lines.index("transcribing…"):]


def test_press_during_a_run_is_refused_and_the_settled_line_frees_the_worker(rig):
    rig.start("--print-only", "--enhanced-key", "f9", "--polish-template", "no-polish")
    record_speech(rig)
    # Commands are handled in order, so this press meets the run that the release started.
    rig.press("enhanced")
    rig.wait("⚠  pipeline busy — ignoring Enhanced press until the previous dictation finishes", stream="stderr")
    busy = act("hotkey-observed", "recording-started", "ignored", "pipeline-busy", "enhanced")
    rig.release("enhanced")  # no session while the run is in flight
    unknown = act("hotkey-observed", "recording-started", "ignored", "unknown", "enhanced")
    rig.settled()
    # A client that presses as soon as it reads the settled line must be served.
    start = rig.mark()
    rig.press("quick")
    rig.wait("[evt] recording")
    rig.release("quick")
    rig.settled()
    out = rig.proc.stdout_lines
    lines = rig.lines()
    assert lines.count(busy) == 1 and lines.count(unknown) == 1
    assert lines.index(busy) < lines.index(unknown) < lines.index("[evt] pipeline-settled")
    assert sum(l.startswith("⚠  pipeline busy") for l in rig.proc.stderr_lines) == 1
    assert "● recording (session 2 · Quick) — release to transcribe" in out[start:]


def test_zero_stt_budget_on_short_audio_overruns_and_injects_nothing(rig):
    # Under a second of audio leaves the floor of 0 s as the whole budget.
    rig.start("--print-only", "--stt-timeout-secs", "0", "--emit-transcripts")
    start, _ = rig.under_a_second()
    assert_lines(run_lines(rig, start), [
        "transcribing…",
        aborted_timing(),
        ("dictation_completed", ("outcome", "timeout"), ("hotkey", "quick")),
        "[evt] pipeline-settled",
        act("pipeline-complete", "text-injected", "failed", "unknown"),
    ])
    assert pipeline_error(rig) == "⚠  pipeline error: stt timeout: transcription exceeded 0 ms budget"
    overrun = re.compile(r"stt timeout: transcription exceeded budget \(\d+ ms / 0 ms budget\)")
    assert any(overrun.fullmatch(l) for l in rig.proc.stderr_lines), rig.proc.stderr_lines
    logs = "\n".join(rig.proc.stdout_lines[start:])
    assert "WARN daemon.timing: blocking stage exceeded budget; retaining task ownership stage=stt" in logs
    assert "WARN daemon.timing: stt timed out; run fenced and native task retained until runtime release" in logs


def test_a_zero_inject_budget_still_gives_typing_its_time(xrig, window):
    # The budget of a keystroke injection is the plain one plus what its characters take to type.
    xrig.start("--inject-mode", "keystroke", "--inject-timeout-secs", "0", "--emit-transcripts")
    start = xrig.mark()
    record_speech(xrig)
    xrig.run_settled()
    lines = run_lines(xrig, start)
    if "(empty transcript — nothing to inject)" in lines:
        pytest.skip("the synthetic model decoded this audio to nothing: no injection to time")
    final = next(l for l in lines if str(l).startswith("final ⟶ "))
    assert lines[lines.index(final) + 2] == "✓ injected (Keystroke)", lines
    assert lines[-1] == act("pipeline-complete", "text-injected", "succeeded", "none"), lines
    assert not any(l.startswith("⚠  inject exceeded") for l in xrig.proc.stderr_lines)
    text = final.removeprefix("final ⟶ ")
    assert window.wait_for(lambda w: len(w.typed) >= len(text), timeout=30), window.typed
    assert window.typed == text
    assert window.pastes == []


def test_ipc_stop_during_the_run_fences_it(xrig, window):
    xrig.start("--inject-mode", "keystroke")
    start = xrig.mark()
    record_speech(xrig)
    xrig.wait("transcribing…")
    assert request(xrig.env, {"op": "stop"}) == {"ok": True}
    xrig.run_settled()
    lines = run_lines(xrig, start)
    assert lines[-3:] == [aborted_timing(), "[evt] pipeline-settled",
                          act("pipeline-complete", "text-injected", "ignored", "cancelled")], lines
    logs = xrig.proc.stdout_lines[start:]
    assert not any(l.startswith(("✓ injected", "[timing] stage=inject")) for l in logs)
    assert sum(any(event in l for event in FENCED_EVENTS) for l in logs) == 1, "\n".join(logs)
    assert "fenced=true" in next(l for l in logs if "ipc stop — fenced in-flight dictation run" in l)
    assert not any(l.startswith("⚠  pipeline error") for l in xrig.proc.stderr_lines)
    assert window.typed == ""
    # The settled run left the slot empty: another stop fences nothing.
    assert request(xrig.env, {"op": "stop"}) == {"ok": True}
    xrig.wait(lambda l: "ipc stop — fenced in-flight dictation run" in l and "fenced=false" in l, timeout=30)
