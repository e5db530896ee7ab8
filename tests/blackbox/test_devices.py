"""`korin-daemon devices`: the exact listing over known ALSA devices."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from audio_alsa import AsoundRc, f32le  # noqa: E402
from audio_pulse import PulseServer  # noqa: E402

HEADER = "default input: default\n\nall input devices:\n"


def run_devices(runner, daemon_bin, env):
    return runner.run([daemon_bin, "devices"], env, timeout=60)


def device_lines(stdout):
    assert stdout.startswith(HEADER), stdout
    return stdout[len(HEADER):].splitlines()


def test_lists_capture_devices_in_order_and_skips_playback_only(runner, daemon_bin, env):
    rc = AsoundRc(env["HOME"])
    rc.capture("mic_one", f32le([0.0] * 480))
    rc.playback_only("speakers")
    rc.capture("pulse", f32le([0.1] * 480))
    rc.raw('pcm.intmic { type lfloat slave { pcm "mic_one" format FLOAT_LE } '
           'hint { show on description "integer only" } }')
    rc.raw('pcm.lawmic { type mulaw slave { pcm "mic_one" format S16_LE } '
           'hint { show on description "mu-law only" } }')
    rc.write()
    result = run_devices(runner, daemon_bin, env)
    assert result.returncode == 0, result.stderr
    lines = device_lines(result.stdout)
    names = [line.split("] ", 1)[1].split(" — ")[0] for line in lines]
    assert "null" not in names and "speakers" not in names
    ours = [line for line in lines if any(n in line for n in ("mic_one", "pulse", "intmic", "lawmic"))]
    assert [line.split("] ", 1)[1] for line in ours] == [
        "mic_one — 48000 Hz, 2 ch, F32",
        "pulse — 48000 Hz, 2 ch, F32",
        "intmic — 48000 Hz, 2 ch, I16",
        "lawmic — <no config: The requested stream type is not supported by the device.>",
    ]
    # Indices count listed devices only, from 0, in listing order.
    assert [line.split("]")[0] for line in lines] == [f"  [{i}" for i in range(len(lines))]
    assert result.stderr == ""


def test_no_capture_device_gives_the_heading_only(runner, daemon_bin, env):
    AsoundRc(env["HOME"]).playback_only("speakers").write()
    result = run_devices(runner, daemon_bin, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == HEADER
    assert result.stderr == ""


def test_device_names_are_printed_byte_for_byte(runner, daemon_bin, env):
    AsoundRc(env["HOME"]).capture("Mic_Ünïcode-2", f32le([0.0] * 480)).write()
    result = run_devices(runner, daemon_bin, env)
    assert result.returncode == 0
    assert "  [0] Mic_Ünïcode-2 — 48000 Hz, 2 ch, F32\n" in result.stdout


def test_lists_the_pulse_device_of_a_running_sound_server(runner, daemon_bin, env):
    AsoundRc(env["HOME"]).write()
    try:
        server = PulseServer.start(env)
    except RuntimeError as e:
        pytest.fail(str(e))
    try:
        result = run_devices(runner, daemon_bin, env)
    finally:
        server.stop()
    assert result.returncode == 0, result.stderr
    lines = device_lines(result.stdout)
    pulse = [line for line in lines if line.split("] ", 1)[1].startswith("pulse — ")]
    assert len(pulse) == 1, result.stdout
    assert pulse[0].endswith(" — 48000 Hz, 2 ch, F32"), pulse[0]
