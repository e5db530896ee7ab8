"""Live preview and phrase streaming of real sessions: speech played into a private sound
server, transcribed by the synthetic Whisper model. Its text means nothing (it may be empty),
so the tests check the sessions' protocol lines, not the words."""

import re
import subprocess
import threading
import time

import pytest

from chat_server import ChatServer
from dictation_rig import FINISHING, RUN_TIMEOUT, Dictation, heard
from x_apps import DeviceKeyboard, keys_down
from x_focus_client import FocusClient

FLUSHING = re.compile(r"○ released after \d+\.\ds \(Quick\) — flushing final phrase")
STREAM_TIMING = re.compile(r"\[timing\] stage=dictation hotkey=quick streaming=true audio_ms=(\d+) stt_ms=0 "
                           r"polish_ms=0 total_ms=(\d+) samples=0")
PHRASE_OUTCOMES = ("[evt] phrase-pasted", "[evt] phrase-skipped", "[evt] phrase-failed")
FLUSH_EXCEEDED = ("⚠  phrase segmenter flush exceeded 30000 ms; fenced_active_run=true; waiting up to 5000 ms for "
                  "worker to stop")
NOT_STOPPED = "⚠  phrase segmenter did not stop after cancellation; reporting completion with the run fenced"


@pytest.fixture
def rig(runner, daemon_bin, env, tmp_path):
    r = Dictation(runner, daemon_bin, env, tmp_path)
    yield r
    r.close()


def test_streaming_session_delivers_phrases_and_settles_without_a_run(rig):
    rig.start("--print-only", "--stream-phrases", "--emit-transcripts")
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    rig.play(rig.speech("first phrase of the stream"))
    rig.play(rig.synth("pause", 1.5))
    rig.play(rig.speech("and the second one"))
    rig.release()
    rig.settled()
    rig.wait(lambda l: l == FINISHING, timeout=30)
    out = rig.proc.stdout_lines[start:]

    flushing = next(i for i, l in enumerate(out) if FLUSHING.fullmatch(l))
    timing = [STREAM_TIMING.fullmatch(l) for l in out]
    timing_at = next(i for i, m in enumerate(timing) if m)
    settled_at = out.index("[evt] pipeline-settled")
    assert out.index("[evt] idle") < flushing < timing_at < settled_at < out.index(FINISHING)
    audio_ms, total_ms = int(timing[timing_at].group(1)), int(timing[timing_at].group(2))
    assert audio_ms == total_ms and audio_ms >= 1000

    queued = out.count("[evt] phrase-queued")
    transcribing = out.count("[evt] phrase-transcribing")
    outcomes = [l for l in out if l in PHRASE_OUTCOMES]
    finals = sum(l.startswith("final ⟶ ") for l in out)
    assert queued >= 1, "at least the final cut holds the played speech"
    # Phrases still queued at the release may be dropped untranscribed, and without an
    # injector none fails.
    assert 1 <= transcribing <= queued
    assert "[evt] phrase-failed" not in outcomes
    segmenter = [l for l in rig.proc.stderr_lines if "phrase segmenter" in l]
    if segmenter:
        # A machine too busy to finish the passes within the release's flush wait: the session
        # is fenced, and the pass it cancels ends without an outcome (its text may be printed).
        assert segmenter in ([FLUSH_EXCEEDED], [FLUSH_EXCEEDED, NOT_STOPPED]), segmenter
        unfinished = transcribing - len(outcomes)
        assert unfinished in (0, 1)
        assert 0 <= finals - outcomes.count("[evt] phrase-pasted") <= unfinished
    else:
        # Each phrase transcribed ends in exactly one outcome.
        assert len(outcomes) == transcribing
        assert finals == outcomes.count("[evt] phrase-pasted")
    # Streaming has no live preview, no final run and no capture summary.
    assert not [l for l in out if l.startswith(("[partial] ", "[evt] preview-", "transcribing…", "  captured "))]


def capture_streams(rig):
    """How many capture streams the daemon has open in the sound server: what the desktop's
    microphone indicator shows."""
    listed = subprocess.run(["pactl", "list", "source-outputs"], env=rig.env, capture_output=True, text=True,
                            check=True, timeout=10).stdout
    return listed.count(f'application.process.id = "{rig.proc.pid}"')


def test_the_microphone_closes_at_the_release_while_the_last_phrase_is_delivered(rig):
    released, polishing, answer = threading.Event(), threading.Event(), threading.Event()

    def reply(body):
        # After the release the last phrase's polish waits for the test: the flush runs on.
        if released.is_set() and body["messages"][0]["content"] != "Reply with exactly one character.":
            polishing.set()
            answer.wait(RUN_TIMEOUT)
        return 200, "Polished.", 0

    chat = ChatServer(chat_reply=reply)
    try:
        rig.start("--print-only", "--stream-phrases", "--enhanced-key", "f9", "--polish-backend", "system",
                  "--polish-endpoint", chat.endpoint, "--polish-model", "m-test", "--polish-timeout-secs", "300")
        rig.wait(lambda l: l.startswith("polish warmup ok "), stream="stderr", timeout=60)
        start = rig.mark()
        rig.press("enhanced")
        rig.wait("[evt] recording")
        # Released while the speech goes on, so the last phrase holds speech, not a pause.
        rig.play(rig.speech(), wait=False)
        # A final cut shorter than a quarter second is dropped unheard: hold the key over a few
        # level ticks of speech.
        for _ in range(3):
            rig.wait(heard(0.1))
        assert capture_streams(rig) == 1
        released.set()
        rig.release("enhanced")
        deadline = time.monotonic() + RUN_TIMEOUT
        while not polishing.wait(0.05):
            if "[evt] phrase-skipped" in rig.proc.stdout_lines[start:]:
                pytest.skip("the synthetic model decoded the last phrase to nothing: nothing to polish")
            assert time.monotonic() < deadline, "the last phrase was never polished"
        deadline = time.monotonic() + 20
        while capture_streams(rig):
            assert time.monotonic() < deadline, "the microphone stayed open while the last phrase was polished"
            time.sleep(0.05)
        assert "[evt] pipeline-settled" not in rig.proc.stdout_lines[start:], "the flush was still running"
        answer.set()
        rig.settled()
        assert "[evt] phrase-pasted" in rig.proc.stdout_lines[start:]
    finally:
        answer.set()
        chat.close()


def test_live_preview_reports_its_passes_while_recording(rig):
    rig.start("--print-only", "--emit-transcripts")
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    player = rig.play(rig.speech("a longer sentence for the live preview to work on while the key is held"),
                      wait=False)
    line = rig.wait(lambda l: l.startswith("[evt] preview-ok samples="), timeout=RUN_TIMEOUT)
    assert player.wait(timeout=60) == 0
    rig.release()
    rig.run_settled()
    out = rig.proc.stdout_lines[start:]
    assert int(line.removeprefix("[evt] preview-ok samples=")) >= 16000, "a pass needs a second of audio"
    assert out.index(line) < out.index("[evt] idle"), "the preview runs while recording"
    assert "[evt] preview-degraded" not in " ".join(out)
    # Each [partial] line shows new text.
    partials = [l for l in out if l.startswith("[partial] ")]
    assert all(a != b for a, b in zip(partials, partials[1:]))
    assert "transcribing…" in out, "the final run transcribes the whole recording again"


def test_without_emitted_transcripts_there_is_no_preview(rig):
    rig.start("--print-only")
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    rig.play(rig.speech("nobody shows this text while recording"))
    rig.release()
    rig.run_settled()
    assert not [l for l in rig.proc.stdout_lines[start:] if l.startswith(("[partial] ", "[evt] preview-"))]


def test_a_phrase_typed_while_the_hotkey_is_held_arrives_exactly(runner, daemon_bin, env, tmp_path, xserver):
    # The held key repeats all through the session, each repeat a press the window must not get,
    # while the phrase is typed into the same window.
    window = FocusClient(xserver.display)
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "25"], check=True)
    rig = Dictation(runner, daemon_bin, xserver.env(env), tmp_path)
    try:
        rig.start("--stream-phrases", "--emit-transcripts", "--inject-mode", "keystroke", "--key", "f8", hotkeys=True)
        start = rig.mark()
        rig.key("keydown", "F8")
        rig.wait("[evt] recording")
        rig.play(rig.speech("first phrase of the stream, typed while the key is held"))
        rig.play(rig.synth("pause", 1.5))
        first = rig.wait(lambda l: l in PHRASE_OUTCOMES)
        rig.key("keyup", "F8")
        rig.settled()
        out = rig.proc.stdout_lines[start:]
        if first != "[evt] phrase-pasted":
            pytest.skip("the synthetic model gave the first phrase no text to type")
        # Phrases after the first go out after a space, which "final ⟶" does not show.
        finals = [l.removeprefix("final ⟶ ") for l in out if l.startswith("final ⟶ ")]
        outcomes = [l for l in out if l in PHRASE_OUTCOMES or l == "[evt] phrase-preserved-clipboard"]
        typed = " ".join(text for text, outcome in zip(finals, outcomes) if outcome == "[evt] phrase-pasted")
        assert window.wait_for(lambda w: w.typed == typed, timeout=30), (window.typed, typed)
        assert "F8" not in [name for edge, name in window.keys if edge == "press"], window.keys
    finally:
        rig.close()
        window.close()


@pytest.mark.parametrize("let_go", [True, False], ids=["let-go-while-typed", "held-through"])
def test_a_chords_modifiers_let_go_of_while_a_phrase_is_typed_end_the_session(runner, daemon_bin, env, tmp_path,
                                                                              xserver, let_go):
    # The modifiers are set aside for the phrase's keys: the server shows them up, and drops the
    # release the hands make meanwhile.
    window = FocusClient(xserver.display)
    hands = DeviceKeyboard(xserver.display)
    chord = ("Control_L", "Shift_L")
    rig = Dictation(runner, daemon_bin, xserver.env(env), tmp_path)
    try:
        rig.start("--stream-phrases", "--emit-transcripts", "--inject-mode", "keystroke", "--key", "ctrl+shift+f5",
                  hotkeys=True)
        start = rig.mark()
        hands.keydown(*chord, "F5")
        rig.wait("[evt] recording")
        rig.play(rig.speech("first phrase of the stream, typed while the key is held"))
        rig.play(rig.synth("pause", 1.5), wait=False)
        typing = rig.wait(lambda l: l.startswith("final ⟶ ") or l in PHRASE_OUTCOMES)
        if not typing.startswith("final ⟶ ") or not typing.removeprefix("final ⟶ "):
            pytest.skip("the synthetic model gave the first phrase no text to type")
        assert window.wait_for(lambda w: len(w.typed) >= 1, timeout=30), window.keys
        if let_go:
            hands.keyup(*chord)
            assert len(window.typed) < len(typing.removeprefix("final ⟶ ")), "the phrase was typed before the release"
        else:
            rig.wait(lambda l: l in PHRASE_OUTCOMES)
            assert not [l for l in rig.proc.stdout_lines[start:] if FLUSHING.fullmatch(l)], "ended while held"
            assert keys_down(xserver.display, chord) == set(chord), rig.proc.transcript()
            hands.keyup(*chord)
        rig.wait(lambda l: FLUSHING.fullmatch(l) is not None, timeout=60)
        hands.keyup("F5")
        rig.settled()
        assert keys_down(xserver.display, chord) == set()
    finally:
        hands.keyup(*chord, "F5")
        hands.close()
        rig.close()
        window.close()


def test_a_chords_main_key_held_while_a_phrase_types_its_character(runner, daemon_bin, env, tmp_path, xserver):
    # The phrase needs the very key the user holds for the chord: a press of it would be dropped
    # by the server, and a release of it would take the key from the user's hand.
    window = FocusClient(xserver.display)
    hands = DeviceKeyboard(xserver.display)
    chord = ("Control_L", "Shift_L", "space")
    rig = Dictation(runner, daemon_bin, xserver.env(env), tmp_path)
    try:
        rig.start("--stream-phrases", "--emit-transcripts", "--inject-mode", "keystroke", "--key", "ctrl+shift+space",
                  hotkeys=True)
        start = rig.mark()
        hands.keydown(*chord)
        rig.wait("[evt] recording")
        rig.play(rig.speech("first phrase of the stream, typed while the key is held"))
        rig.play(rig.synth("pause", 1.5))
        if rig.wait(lambda l: l in PHRASE_OUTCOMES) != "[evt] phrase-pasted":
            pytest.skip("the synthetic model gave the first phrase no text to type")
        typed = next(l for l in rig.proc.stdout_lines[start:] if l.startswith("final ⟶ ")).removeprefix("final ⟶ ")
        if " " not in typed:
            pytest.skip("the synthetic model gave the first phrase no space to type")
        assert window.wait_for(lambda w: w.typed == typed, timeout=30), (window.typed, typed)
        assert not [l for l in rig.proc.stdout_lines[start:] if FLUSHING.fullmatch(l)], "ended while held"
        assert keys_down(xserver.display, chord) == set(chord), rig.proc.transcript()
        hands.keyup(*chord)
        rig.wait(lambda l: FLUSHING.fullmatch(l) is not None, timeout=60)
        rig.settled()
        assert keys_down(xserver.display, chord) == set()
    finally:
        hands.keyup(*chord)
        hands.close()
        rig.close()
        window.close()
