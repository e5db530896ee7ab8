"""Damaged Whisper model files: `listen` and `record` end with the model load error, never a signal."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402

from whisper_fixture import synthetic_model  # noqa: E402

HEADER_FIELDS = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                 "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
INT_MAX = 2**31 - 1
MEL_FILTERS = 4 + 4 * len(HEADER_FIELDS)  # n_mel, n_fft of the mel filters follow the header

MODEL_LOAD = "Error: stt error in `model_load`: failed to create a new whisper context"


def offset(field):
    if field == "filters.n_mel":
        return MEL_FILTERS
    if field == "filters.n_fft":
        return MEL_FILTERS + 4
    return 4 + 4 * HEADER_FIELDS.index(field)


PATCHES = [
    ("ftype", 99), ("ftype", -1), ("ftype", 4), ("ftype", 10), ("ftype", 15), ("ftype", 30), ("ftype", 1099),
    ("n_audio_head", 0), ("n_audio_head", -1), ("n_audio_head", 3), ("n_audio_head", INT_MAX),
    ("n_text_head", 0), ("n_text_head", -1), ("n_text_head", 3), ("n_text_head", INT_MAX),
    ("n_audio_state", 0), ("n_text_state", 0), ("n_text_state", 128),
    ("n_mels", INT_MAX), ("n_text_ctx", INT_MAX), ("n_audio_ctx", INT_MAX), ("n_vocab", INT_MAX),
    ("n_vocab", 1000), ("filters.n_mel", 40), ("filters.n_fft", 200),
]

COMMANDS = {
    "listen": ["listen", "--no-polish"],
    "record": ["record", "--seconds", "1", "--polish-template", "no-polish", "--print-only"],
}


def patched_model(env, field, value):
    data = bytearray(synthetic_model("small").read_bytes())
    struct.pack_into("<i", data, offset(field), value)
    models = os.path.join(env["XDG_CACHE_HOME"], "korin", "models")
    os.makedirs(models, exist_ok=True)
    with open(os.path.join(models, "ggml-base.en.bin"), "wb") as f:
        f.write(data)


@pytest.mark.parametrize("command", sorted(COMMANDS))
@pytest.mark.parametrize("field, value", PATCHES, ids=[f"{f}={v}" for f, v in PATCHES])
def test_a_damaged_header_ends_the_load_with_model_load(runner, daemon_bin, env, command, field, value):
    patched_model(env, field, value)
    result = runner.run([daemon_bin, *COMMANDS[command]], env, timeout=60)
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    assert MODEL_LOAD in result.stderr.splitlines(), result.stderr[-2000:]
    assert "whisper engine loaded" not in result.stdout


def model_file(env):
    models = os.path.join(env["XDG_CACHE_HOME"], "korin", "models")
    os.makedirs(models, exist_ok=True)
    return os.path.join(models, "ggml-base.en.bin")


# Files at the model's path that whisper.cpp cannot load.
UNLOADABLE = {
    "empty": lambda path: open(path, "wb").close(),
    "cut": lambda path: open(path, "wb").write(synthetic_model("small").read_bytes()[:100_000]),
    "directory": os.makedirs,
}


@pytest.mark.parametrize("command", sorted(COMMANDS))
@pytest.mark.parametrize("what", sorted(UNLOADABLE))
def test_a_model_file_that_cannot_load_is_named_with_how_to_fetch_it_again(runner, daemon_bin, env, command, what):
    path = model_file(env)
    UNLOADABLE[what](path)
    result = runner.run([daemon_bin, *COMMANDS[command]], env, timeout=60)
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    lines = result.stderr.splitlines()
    assert MODEL_LOAD in lines, result.stderr[-2000:]
    assert lines[lines.index(MODEL_LOAD) + 1:] == [
        f"the model file {path} cannot be loaded: fetch it again with `korin init --model base.en`"]
