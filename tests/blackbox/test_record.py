"""`korin-daemon record`: a fixed-length recording from an ALSA file device, its level report,
its WAV copy and its one dictation run."""

import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402

from audio_alsa import AsoundRc, f32le  # noqa: E402

# 16 kHz values whose 16-bit form is exact; each repeated 3× at 48 kHz and on both channels,
# so the conversion to 16 kHz mono gives them back unchanged.
PATTERN = [0.5, -0.5, 0.25, -0.25, 1.0, -1.0, 2.0, -3.0, 0.75, 0.0]
EXPECTED = [16383, -16383, 8191, -8191, 32767, -32767, 32767, -32767, 24575, 0]


def pattern_device(home, frames_16k):
    values = [PATTERN[i % len(PATTERN)] for i in range(frames_16k)]
    raw = f32le([v for v in values for _ in range(3 * 2)])
    AsoundRc(home).capture("mic", raw).write()


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack("<4sI4s4sIHHIIHH4sI", data[:44])
    return header, data[44:]


def record(runner, daemon_bin, env, *args, cwd=None, timeout=60):
    return subprocess.run([daemon_bin, "record", *args], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def test_no_transcribe_saves_the_converted_samples_as_wav(daemon_bin, env, runner, tmp_path):
    pattern_device(env["HOME"], 16000)
    work = tmp_path / "work"
    work.mkdir()
    r = record(runner, daemon_bin, env, "--delay", "1", "--seconds", "2", "--no-transcribe", "--input-device",
               "mic", "--save-wav", "out/a.wav", cwd=work)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "recording in 1…"
    assert lines[1] == "● recording 2s — speak now"
    level = [l for l in lines if l.startswith("  captured ")]
    assert len(level) == 1
    assert "— peak 3.000 (9.5 dBFS), rms " in level[0], level[0]
    assert "✓ wav saved to out/a.wav" in lines
    assert not any("silence" in l for l in lines)

    header, body = read_wav(work / "out" / "a.wav")
    riff, size, wave, fmt_id, fmt_size, audio_fmt, channels, rate, byte_rate, align, bits, data_id, data_size = header
    assert (riff, wave, fmt_id, data_id) == (b"RIFF", b"WAVE", b"fmt ", b"data")
    assert (fmt_size, audio_fmt, channels, rate, byte_rate, align, bits) == (16, 1, 1, 16000, 32000, 2, 16)
    assert data_size == len(body) and size == 36 + data_size
    samples = struct.unpack(f"<{len(body) // 2}h", body)
    assert len(samples) >= 16000
    assert list(samples[:16000]) == [EXPECTED[i % len(EXPECTED)] for i in range(16000)]


def test_capture_start_failure_ends_record_with_the_audio_error(daemon_bin, env, runner):
    AsoundRc(env["HOME"]).capture("mic", f32le([0.0] * 480)).write()
    r = record(runner, daemon_bin, env, "--seconds", "1", "--no-transcribe", "--input-device", "nope")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: audio error in `"), r.stderr
    assert "● recording 1s — speak now" in r.stdout
    assert "captured" not in r.stdout


@pytest.fixture
def synthetic_model(env):
    models = os.path.join(env["XDG_CACHE_HOME"], "korin", "models")
    os.makedirs(models, exist_ok=True)
    out = os.path.join(models, "ggml-base.en.bin")
    gen = os.path.join(os.environ["KORIN_SOURCE_DIR"], "tests", "fixtures", "make_whisper_model.py")
    subprocess.run(["/usr/bin/python3", gen, "--dims", "small", "--out", out], check=True, timeout=120)
    return out


def test_print_only_runs_one_dictation_and_reports_it(daemon_bin, env, runner, synthetic_model):
    pattern_device(env["HOME"], 16000)
    r = record(runner, daemon_bin, env, "--seconds", "1", "--print-only", "--no-polish", "--input-device", "mic",
               timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()

    def index(prefix, start=0):
        for i in range(start, len(lines)):
            if lines[i].startswith(prefix):
                return i
        raise AssertionError(f"no line starting {prefix!r} in:\n" + r.stdout)

    i = index("● recording 1s — speak now")
    i = index("  captured ", i)
    i = index("transcribing…", i)
    i = index("✓ transcribed in ", i)
    if any(l.startswith("raw ⟶ ") for l in lines):
        raw = lines[index("raw ⟶ ", i)][len("raw ⟶ "):]
        final = lines[index("final ⟶ ", i)][len("final ⟶ "):]
        assert final == raw  # no polishing, no voice commands
        t = index("[timing] stage=dictation hotkey=quick audio_ms=", i)
        assert "aborted" not in lines[t]
        completed = lines[t + 1]
        assert completed.startswith("[evt-telemetry] ") and '"kind":"dictation_completed"' in completed
        assert '{"id":"base.en","kind":"whisper"}' in completed
        assert '"polish_outcome","value":"skipped"' in completed
        assert '"dictation_outcome","value":"normal"' in completed
        assert '"inject_mode","value":"keystroke"' in completed
        assert not any("polish_result" in l for l in lines)
    else:
        # The synthetic weights may decode to nothing at all.
        index("(empty transcript — nothing to inject)", i)
        index("[timing] stage=dictation hotkey=quick aborted=true", i)
    assert not any(l.startswith("[timing] stage=inject") for l in lines)


def test_without_the_embedded_model_record_ends_saying_how_to_go_on(daemon_bin, env, runner):
    result = record(runner, daemon_bin, env, "--seconds", "1")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Error: embedded polish model not found at "
        + os.path.join(env["XDG_CACHE_HOME"], "korin/models/polish/Qwen3-4B-Q4_K_M.gguf"),
        "to go on without it: run with --no-polish, or use a chat server with "
        "--polish-backend auto, bundled, system or remote"]
    assert "● recording" not in result.stdout


def test_the_readme_record_example_starts_recording_as_written(daemon_bin, env, runner, synthetic_model):
    """On a fresh machine: a Whisper model from `korin init`, no polish model. The run itself is
    the other tests' business: past start-up, it stops at the recording line."""
    with open(os.path.join(os.environ["KORIN_SOURCE_DIR"], "README.md")) as f:
        [example] = re.findall(r"`korin-daemon (record [^`]*)`", f.read())
    args = example.split()
    AsoundRc(env["HOME"]).capture("default", f32le([0.25] * 96000)).write()  # the machine's microphone
    seconds = args[args.index("--seconds") + 1]
    proc = runner.start([daemon_bin, *args], env)
    proc.wait_line(f"● recording {seconds}s — speak now", timeout=60)
