"""Paced capture through a private PulseAudio server, with the audio library's own capture code.

The capture runs in korin-audio-tests (PacedCapture.*), started here inside the server's
environment; it plays the speech with paplay while it records."""

import os
import subprocess
import sys
import wave

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from audio_alsa import AsoundRc  # noqa: E402
from audio_pulse import PulseServer, speech_wav  # noqa: E402


def audio_tests_bin():
    path = os.path.join(os.environ["KORIN_BUILD_DIR"], "korin-audio", "korin-audio-tests")
    if not os.path.exists(path):
        pytest.skip("korin-audio-tests is not built in this configuration")
    return path


def test_speech_played_into_the_server_is_captured_in_real_time(env, tmp_path):
    binary = audio_tests_bin()
    # The JACK plugin leaks and talks on standard error when no JACK server runs.
    AsoundRc(env["HOME"]).raw("pcm.!jack { type null }").write()
    wav = speech_wav(tmp_path / "speech.wav",
                     "this is a paced capture test through the sound server, one two three four", rate=44100)
    with wave.open(str(wav)) as w:
        seconds = w.getnframes() / w.getframerate()
    try:
        server = PulseServer.start(env)
    except RuntimeError as e:
        pytest.fail(str(e))
    try:
        run_env = dict(env, KORIN_TEST_PULSE_SPEECH=str(wav), KORIN_TEST_PULSE_SPEECH_SECONDS=f"{seconds:.3f}",
                       KORIN_LOG="off")
        result = subprocess.run([binary, "--gtest_filter=PacedCapture.*", "--gtest_brief=1"], env=run_env,
                                capture_output=True, text=True, timeout=300)
    finally:
        server.stop()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 test" in result.stdout and "SKIPPED" not in result.stdout, result.stdout
