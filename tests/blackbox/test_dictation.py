"""Real dictation sessions of `korin-daemon listen`: sound played into a private sound server is
captured through ALSA's `pulse` device, transcribed by the synthetic Whisper model and typed
into a focused window of a private X server. The model's weights mean nothing, so the text is
gibberish (or nothing): the tests check the session's lines and that exactly the printed final
text arrives."""

import os
import re
import subprocess

import pytest

from dictation_fixtures import rig, window, xrig, xvfb  # noqa: F401
from dictation_rig import (DURATION, FINISHING, FINISHING_EARLY, SILENCE_WARNING, aborted_timing, act, assert_lines,
                           telemetry)
from listen_daemon import request

CAPTURED = re.compile(r"  captured (\d+) samples \((Released|Cap)\) — peak \d\.\d{3} \(-?\d+\.\d dBFS\), "
                      r"rms \d\.\d{3} \(-?\d+\.\d dBFS\)")
SILENT_CAPTURED = re.compile(r"  captured (\d+) samples \((Released|Cap)\) — peak 0\.000 \(-120\.0 dBFS\), "
                             r"rms 0\.000 \(-120\.0 dBFS\)")


def released(reason="Released", name="Quick"):
    return re.compile(rf"○ released after \d+\.\ds \({reason}, {name}\)")


def session_start(counter=1, hotkey="quick", name="Quick"):
    return [act("capture-start", "recording-started", "succeeded", "none", hotkey),
            "[evt] recording",
            f"● recording (session {counter} · {name}) — release to transcribe"]


def session_end(reason="Released", hotkey="quick", name="Quick", silent=False):
    return ["[evt] idle",
            act("capture-stop", "recording-stopped", "succeeded", "none", hotkey),
            released(reason, name),
            SILENT_CAPTURED if silent else CAPTURED]


def silent_settle(hotkey="quick"):
    return [SILENCE_WARNING,
            aborted_timing(hotkey),
            act("pipeline-complete", "text-injected", "ignored", "silent-capture", hotkey),
            "(silent capture - nothing to inject)",
            FINISHING_EARLY,
            "[evt] pipeline-settled"]


def test_spoken_dictation_is_transcribed_and_typed_as_printed(xrig, window):
    xrig.start("--inject-mode", "keystroke", "--emit-transcripts", hotkeys=True)
    start = xrig.mark()
    xrig.key("keydown", "F8")
    xrig.wait("[evt] recording")
    xrig.play(xrig.speech())
    xrig.key("keyup", "F8")
    xrig.run_settled()
    lines = xrig.lines(start)
    head = session_start() + session_end() + ["transcribing…", re.compile(r"✓ transcribed in (\d+) ms")]
    m = assert_lines(lines[:len(head)], head)
    samples, stt_ms = int(m[1].group(1)), int(m[2].group(1))
    assert samples > 16000, "the speech should give more than a second of audio"
    tail = lines[len(head):]
    if tail[0] == "(empty transcript — nothing to inject)":
        # The synthetic weights may decode to nothing at all.
        assert_lines(tail, ["(empty transcript — nothing to inject)", aborted_timing(), "[evt] pipeline-settled",
                            act("pipeline-complete", "text-injected", "ignored", "cancelled")])
        assert window.typed == ""
    else:
        raw = tail[0].removeprefix("raw ⟶ ")
        m = assert_lines(tail, [
            f"raw ⟶ {raw}",
            f"final ⟶ {raw}",  # neither polishing nor voice commands touch it
            re.compile(r"\[timing\] stage=inject ms=(\d+)"),
            "✓ injected (Keystroke)",
            re.compile(rf"\[timing\] stage=dictation hotkey=quick audio_ms={samples // 16} stt_ms={stt_ms} "
                       rf"polish_ms=0 total_ms=(\d+) samples={samples}"),
            ("dictation_completed", ("duration", DURATION),
             ("model", (("id", "base.en"), ("kind", "whisper"))), ("inject_mode", "keystroke"),
             ("hotkey", "quick"), ("polish_success", "skipped"), ("outcome", "normal")),
            "[evt] pipeline-settled",
            act("pipeline-complete", "text-injected", "succeeded", "none"),
        ])
        assert raw and raw == raw.strip()
        inject_ms, total_ms = int(m[0].group(1)), int(m[1].group(1))
        assert inject_ms >= 120  # the settle pause before typing counts
        assert total_ms >= stt_ms + inject_ms
        assert window.wait_for(lambda w: w.typed == raw, timeout=30), (window.typed, raw)
    # The hand-off line comes once, after the capture report.
    out = xrig.proc.stdout_lines[start:]
    assert out.count(FINISHING) == 1
    assert out.index(FINISHING) > next(i for i, l in enumerate(out) if l.startswith("  captured "))
    assert not [l for l in xrig.proc.stderr_lines if l.startswith("⚠  pipeline error")]


def test_a_mode_switch_while_recording_decides_how_that_session_is_delivered(xrig, window):
    xrig.start("--inject-mode", "clipboard", "--emit-transcripts")
    start = xrig.mark()
    xrig.press()
    xrig.wait("[evt] recording")
    assert request(xrig.env, {"op": "set_inject_mode", "which": "quick", "value": "keystroke"}) == {"ok": True}
    xrig.play(xrig.speech())
    xrig.release()
    xrig.run_settled()
    run = xrig.lines(start)
    run = run[run.index("transcribing…"):]
    if "(empty transcript — nothing to inject)" in run:
        pytest.skip("the synthetic model decoded this audio to nothing: nothing to deliver")
    final = next(l for l in run if isinstance(l, str) and l.startswith("final ⟶ ")).removeprefix("final ⟶ ")
    assert "✓ injected (Keystroke)" in run, run
    completed = next(r for r in run if isinstance(r, tuple) and r[0] == "dictation_completed")
    assert ("inject_mode", "keystroke") in completed, completed
    assert window.wait_for(lambda w: w.typed == final, timeout=30), (window.typed, final)
    assert window.pastes == []


def test_print_only_prints_the_final_text_without_emit_transcripts(rig):
    # Nothing is typed, so the final line is where the dictation ends up; the raw line and
    # the partials still belong to --emit-transcripts alone.
    rig.start("--print-only")
    _, run = rig.dictate("quick")
    finals = [l for l in run if isinstance(l, str) and l.startswith("final ⟶ ")]
    assert len(finals) == 1, "\n".join(map(str, run))
    assert finals[0].removeprefix("final ⟶ ").strip()
    assert not [l for l in run if isinstance(l, str) and l.startswith(("raw ⟶ ", "✓ injected"))]
    assert not [l for l in rig.proc.stdout_lines if l.startswith("[partial] ")]


def test_played_silence_is_a_silent_capture(rig):
    rig.start("--print-only")
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    rig.play(rig.synth("silence", 1.5))
    rig.release()
    rig.settled()
    m = assert_lines(rig.lines(start), session_start() + session_end(silent=True) + silent_settle())
    assert int(m[1].group(1)) > 0, "the played silence should arrive as zero samples, not as nothing"
    assert "transcribing…" not in rig.proc.stdout_lines


def test_a_hold_on_a_stalled_source_is_an_incomplete_capture(rig):
    # A suspended sink's monitor delivers nothing at all, as a stalled microphone would.
    subprocess.run(["pactl", "suspend-sink", "vsink", "1"], env=rig.env, check=True, timeout=10)
    rig.start("--print-only")
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    # The level meter ticks at most every 150 ms: 16 ticks are a hold of more than 2 s.
    for _ in range(16):
        rig.wait(lambda l: l.startswith("[lvl] "))
    rig.release()
    rig.settled()
    lines = rig.lines(start)
    m = assert_lines(lines, session_start() + session_end(silent=True) + [
        SILENCE_WARNING,
        aborted_timing(),
        act("pipeline-complete", "text-injected", "failed", "capture-stop-failed"),
        FINISHING_EARLY,
        "[evt] pipeline-settled",
    ])
    assert m[1].group(1) == "0"
    err = rig.wait(lambda l: l.startswith("⚠  capture incomplete: "), stream="stderr")
    about = re.fullmatch(r"⚠  capture incomplete: received 0 of about (\d+) expected samples; no text was injected",
                         err)
    assert about, err
    held = float(re.search(r"after (\d+\.\d)s", lines[5]).group(1))
    assert abs(int(about.group(1)) / 16000 - held) <= 0.051, (err, held)
    assert "transcribing…" not in rig.proc.stdout_lines


def test_capture_start_failure_leaves_no_session(rig):
    rig.start("--print-only", device="nope")
    start = rig.mark()
    rig.press()
    err = rig.wait(lambda l: l.startswith("⚠  capture start failed: "), stream="stderr")
    assert err.startswith("⚠  capture start failed: audio error in `"), err
    rig.release()  # no session: refused
    rig.wait(lambda l: '"reason",{"type":"action_reason","value":"unknown"}' in l)
    assert rig.lines(start) == [act("capture-start", "recording-started", "failed", "capture-start-failed"),
                                act("hotkey-observed", "recording-started", "ignored", "unknown")]


def test_hold_to_talk_keeps_the_hotkey_of_the_press(rig):
    # An enhanced hotkey without a polish back-end: the no-polish template needs none.
    rig.start("--print-only", "--enhanced-key", "f9", "--polish-template", "no-polish")
    start = rig.mark()
    rig.press("quick")
    rig.wait("[evt] recording")
    rig.press("enhanced")  # already recording
    rig.wait(lambda l: "already-running" in l)
    rig.release("enhanced")  # ends the quick session
    rig.settled()
    rig.release("quick")  # nothing left to end
    rig.wait(lambda l: '"reason",{"type":"action_reason","value":"unknown"}' in l)
    assert_lines(rig.lines(start),
                 session_start()
                 + [act("hotkey-observed", "recording-started", "ignored", "already-running", "enhanced")]
                 + session_end(silent=True) + silent_settle()
                 + [act("hotkey-observed", "recording-started", "ignored", "unknown", "quick")])


def test_tap_to_toggle_ignores_releases_and_toggles_on_any_press(rig):
    rig.start("--print-only", "--activation-mode", "tap-to-toggle", "--vad-silence-secs", "0",
              "--enhanced-key", "f9", "--polish-template", "no-polish")
    start = rig.mark()
    rig.press("enhanced")
    rig.wait("[evt] recording")
    rig.release("enhanced")  # ignored without a trace
    rig.press("quick")  # ends the enhanced session
    rig.settled()
    assert_lines(rig.lines(start),
                 session_start(hotkey="enhanced", name="Enhanced")
                 + session_end(hotkey="enhanced", name="Enhanced", silent=True) + silent_settle("enhanced"))


@pytest.mark.parametrize("mode, extra, event, reason", [
    # Hold-to-talk has no silence detector: only the cap ends a held key's recording.
    ("hold-to-talk", ["--max-seconds", "5"], "[evt] max-duration-autostop", "Cap"),
    ("tap-to-toggle", [], "[evt] vad-autostop", "Released"),
], ids=["hold-max-seconds", "tap-vad"])
def test_auto_stop_ends_the_session(rig, mode, extra, event, reason):
    # Two seconds of silence end a toggled recording after about three, well before the cap
    # ends the held one: a silence detector in hold-to-talk would show.
    rig.start("--print-only", "--activation-mode", mode, "--vad-silence-secs", "2", *extra)
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    rig.play(rig.synth("silence", 30), wait=False)
    rig.settled(timeout=60)
    lines = rig.lines(start)
    assert lines.count(event) == 1, lines
    lines.remove(event)
    assert not {"[evt] max-duration-autostop", "[evt] vad-autostop"} & set(lines), lines
    assert_lines(lines, session_start() + session_end(reason, silent=True) + silent_settle())
    # The auto-stop reached the worker as a command from the level meter.
    auto = act("hotkey-observed", "worker-accepted", "succeeded", "none")
    assert [telemetry(l) for l in rig.proc.stdout_lines[start:]].count(auto) == 1
    if mode == "hold-to-talk":
        rig.release()  # the user lets go after the auto-stop: no session any more
        rig.wait(lambda l: '"reason",{"type":"action_reason","value":"unknown"}' in l)


def sanitizer_build():
    cache = os.path.join(os.environ["KORIN_BUILD_DIR"], "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        return "KORIN_SANITIZE:BOOL=ON" in f.read()


def suppressions_used(stderr_lines):
    """The rows (count, bytes, template) of LeakSanitizer's table of suppressions that matched;
    None when it printed none."""
    try:
        at = stderr_lines.index("Suppressions used:")
    except ValueError:
        return None
    rows = []
    for line in stderr_lines[at + 2:]:  # after the table's header
        if line.startswith("---"):
            break
        rows.append(tuple(line.split()))
    return rows


@pytest.mark.skipif(not sanitizer_build(), reason="only the sanitizer build looks for leaks")
@pytest.mark.parametrize("extra", [[], ["--stream-phrases"]], ids=["dictation", "streaming"])
def test_a_shutdown_after_a_session_finds_only_the_known_leak(xrig, window, extra):
    # The daemon ends without running destructors: the leak check runs before that end, and
    # it finds nothing but the one block libxdo loses, whose suppression shows in its table.
    xrig.start("--inject-mode", "keystroke", *extra)
    xrig.press()
    xrig.wait("[evt] recording")
    xrig.play(xrig.speech())
    xrig.release()
    xrig.settled()
    assert request(xrig.env, {"op": "shutdown"}) == {"ok": True}
    assert xrig.proc.wait(timeout=120) == 0, xrig.proc.transcript()
    assert suppressions_used(xrig.proc.stderr_lines) == [("1", "72", "XkbGetMap")], xrig.proc.transcript()
