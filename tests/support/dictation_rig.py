"""Real dictation under `korin-daemon listen`: a private sound server heard through ALSA's
`pulse` device, the synthetic Whisper model installed as base.en, presses over the control
socket, and helpers that turn the daemon's standard output into the lines of one session."""

import json
import re
import subprocess
import time
from typing import NamedTuple

import pytest

from audio_alsa import AsoundRc
from audio_pulse import PulseServer, speech_wav
from listen_daemon import request, start_listen
from whisper_fixture import install_model

# Generous: an ASan daemon on a loaded two-core machine loads and transcribes slowly.
LOAD_TIMEOUT = 90
RUN_TIMEOUT = 180

SPEECH = "hello there, this is a dictation test of the whole pipeline"
SILENCE_WARNING = ("⚠  signal is effectively silence (peak < -40 dBFS). Mic may be muted, wrong device, "
                   "or input gain too low.")
FINISHING = "finishing dictation — hold the hotkey again after text appears"
FINISHING_EARLY = "finishing dictation - hold the hotkey again after text appears"

_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT")


def aborted_timing(hotkey="quick"):
    return (f"[timing] stage=dictation hotkey={hotkey} aborted=true audio_ms=0 stt_ms=0 polish_ms=0 "
            "total_ms=0 samples=0")


def heard(above):
    """A predicate on stdout lines: a level line whose peak is above `above` (0..1)."""
    return lambda l: l.startswith("[lvl] peak=") and float(l.split()[1][len("peak="):]) > above


def telemetry(line):
    """A telemetry line as (kind, (name, value), ...); a model id object becomes a sorted tuple."""
    prefix = "[evt-telemetry] "
    if not line.startswith(prefix):
        return None
    record = json.loads(line[len(prefix):])
    fields = []
    for name, typed in record["fields"]:
        value = typed["value"]
        fields.append((name, tuple(sorted(value.items())) if isinstance(value, dict) else value))
    return (record["kind"], *fields)


class OneOf:
    """Equal to any of its values: for a telemetry value that depends on timing."""

    def __init__(self, *values):
        self.values = values

    def __eq__(self, other):
        return other in self.values

    def __repr__(self):
        return f"OneOf{self.values}"


DURATION = OneOf("under5s", "under15s", "under30s", "under60s", "over60s")


def act(action, effect, outcome, reason, hotkey="quick"):
    """The telemetry tuple of an action record with its hotkey field."""
    return ("action_effect", ("action", action), ("expected_effect", effect), ("action_outcome", outcome),
            ("reason", reason), ("hotkey", hotkey))


def _from_other_threads(line, rec):
    # Forwarding records come from the control socket and the level meter, the listener's
    # start-up record from the main thread, level and live-preview lines from their own
    # threads: they interleave with the worker's lines.
    if rec is not None:
        return rec[0] == "action_effect" and (rec[2] == ("expected_effect", "worker-accepted")
                                              or rec[1] in (("action", "hotkey-listener-start"),
                                                            ("action", "preview-transcribe")))
    return line.startswith(("[lvl] ", "[partial] ", "[evt] preview-"))


def session_lines(lines):
    """Protocol and progress lines of the worker and its runs: log lines, blank lines, the
    hand-off's "finishing dictation —" line (printed while the run starts) and lines of
    other threads are left out; telemetry lines become tuples."""
    out = []
    for line in lines:
        rec = telemetry(line)
        if _LOG_LINE.match(line) or line == "" or line == FINISHING or _from_other_threads(line, rec):
            continue
        out.append(rec if rec is not None else line)
    return out


def assert_lines(actual, expected):
    """Each expected item is an exact line or telemetry tuple, or a compiled pattern that must
    match the whole line. Gives the matches of the patterns, in order."""
    shown = "\n".join(map(str, actual))
    assert len(actual) == len(expected), f"expected {len(expected)} lines, got:\n{shown}"
    groups = []
    for i, (got, want) in enumerate(zip(actual, expected)):
        if isinstance(want, re.Pattern):
            m = want.fullmatch(got) if isinstance(got, str) else None
            assert m, f"line {i} {got!r} does not match {want.pattern!r} in:\n{shown}"
            groups.append(m)
        else:
            assert got == want, f"line {i}: {got!r} != {want!r} in:\n{shown}"
    return groups


class Outcome(NamedTuple):
    """What a run's translation and polish stages show."""
    lines: list  # what the run prints between its raw and its final line
    label: str  # the polish label of the run
    events: tuple = ()  # patterns of the run's log lines


def latency_bucket(ms):
    for limit, name in ((250, "under250ms"), (1000, "under1s"), (3000, "under3s"), (10000, "under10s")):
        if ms < limit:
            return name
    return "over10s"


def same_line(want, got):
    if isinstance(want, re.Pattern):
        return isinstance(got, str) and want.fullmatch(got) is not None
    return want == got


def assert_polish_run(run, hotkey, outcomes, final=None, whisper="base.en"):
    """Checks the lines of one keystroke-injected run (from its "transcribing…" on) whose stage
    lines are those of one of `outcomes`; `final` is the text typed, None for the raw text.
    Gives the raw text, the outcome met, the run's polish time and the matches of its patterns."""
    shown = "\n".join(map(str, run))
    raw = run[2].removeprefix("raw ⟶ ")
    final = raw if final is None else final
    stage = run[3:next((i for i, l in enumerate(run) if str(l).startswith("final ⟶ ")), len(run))]
    chosen = [o for o in outcomes if stage and same_line(o.lines[0], stage[0])]
    assert chosen, f"unexpected stage lines in:\n{shown}"
    outcome = chosen[0]
    timing = re.compile(rf"\[timing\] stage=dictation hotkey={hotkey} audio_ms=\d+ stt_ms=\d+ "
                        r"polish_ms=(?P<polish_ms>\d+) total_ms=\d+ samples=\d+")
    polish_ms = next((int(timing.fullmatch(l)["polish_ms"]) for l in run if isinstance(l, str)
                      and timing.fullmatch(l)), None)
    assert polish_ms is not None, shown
    success = outcome.label if outcome.label in ("success", "skipped") else "fallback"
    # A run that polishes reports how; under --no-polish the quick hotkey's does not.
    result = [] if hotkey == "quick" else [
        ("polish_result", ("outcome", outcome.label), ("provider", "local"), ("latency", latency_bucket(polish_ms)))]
    matches = assert_lines(run, [
        "transcribing…",
        re.compile(r"✓ transcribed in \d+ ms"),
        f"raw ⟶ {raw}",
        *outcome.lines,
        f"final ⟶ {final}",
        re.compile(r"\[timing\] stage=inject ms=\d+"),
        "✓ injected (Keystroke)",
        timing,
        ("dictation_completed", ("duration", DURATION), ("model", (("id", whisper), ("kind", "whisper"))),
         ("inject_mode", "keystroke"), ("hotkey", hotkey), ("polish_success", success), ("outcome", "normal")),
        *result,
        "[evt] pipeline-settled",
        act("pipeline-complete", "text-injected", "succeeded", "none", hotkey),
    ])
    assert raw and raw == raw.strip()
    return raw, outcome, polish_ms, matches


class Dictation:
    """One test's sound server, model and daemon."""

    def __init__(self, runner, daemon_bin, env, tmp_path, sound=True):
        self.runner = runner
        self.daemon_bin = daemon_bin
        self.env = env
        self.tmp = tmp_path
        # The JACK plugin leaks and talks on standard error when no JACK server runs.
        AsoundRc(env["HOME"]).raw("pcm.!jack { type null }").write()
        install_model(env["XDG_CACHE_HOME"], "base.en")
        self.pulse = PulseServer.start(env) if sound else None
        self.proc = None
        self._players = []
        if sound:
            self._players.append(self._low_latency_listener())

    def restart_sound(self):
        """A new sound server on the same runtime directory, after the old one died."""
        self.pulse.stop()
        self.pulse = PulseServer.start(self.env)
        self._players.append(self._low_latency_listener())

    def _low_latency_listener(self, timeout=20):
        """An idle null sink renders in blocks of up to two seconds, so a new capture would hear
        nothing for a second or two. A recorder asking for 10 ms keeps the blocks small: once it
        has received its first bytes, every capture gets its samples in real time."""
        sink = self.tmp / "latency-keeper.raw"
        with open(sink, "wb") as out:
            keeper = subprocess.Popen(["parec", "-d", "vsink.monitor", "--latency-msec=10"], env=self.env,
                                      stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while sink.stat().st_size == 0:
            assert keeper.poll() is None and time.monotonic() < deadline, "parec heard nothing from the sink"
            time.sleep(0.02)
        return keeper

    def start(self, *args, device="pulse", hotkeys=False):
        """listen with real capture and transcription; polishing off unless args turn it on.
        With `hotkeys`, returns once the global hotkey listener sees key events."""
        argv = ["--no-polish", *args]
        # A transcription on a loaded machine (OpenMP threads crowded off the CPU) can take many
        # times its usual length: tests not about the budget run with the largest one.
        if "--stt-timeout-secs" not in args:
            argv += ["--stt-timeout-secs", "180"]
        if device is not None:
            argv += ["--input-device", device]
        env = dict(self.env, KORIN_LOG="info,daemon.hotkey=debug") if hotkeys else self.env
        self.proc = start_listen(self.runner, self.daemon_bin, env, *argv, fixture=None, ready=False)
        self.proc.wait_line("ipc socket: ", timeout=LOAD_TIMEOUT)
        if hotkeys:
            self.proc.wait_line("global hotkey listener recording", timeout=LOAD_TIMEOUT)
        return self.proc

    def key(self, *xdotool_args):
        subprocess.run(["xdotool", *xdotool_args], env=self.env, check=True, timeout=10)

    def mark(self):
        """Index of the next stdout line, to read one session's lines from."""
        return len(self.proc.stdout_lines)

    def lines(self, start=0):
        return session_lines(self.proc.stdout_lines[start:])

    def send(self, op, which="quick"):
        reply = request(self.env, {"op": op, "which": which})
        assert reply == {"ok": True}, reply
        return reply

    def press(self, which="quick"):
        return self.send("press", which)

    def release(self, which="quick"):
        return self.send("release", which)

    def wait(self, predicate, stream="stdout", timeout=RUN_TIMEOUT):
        return self.proc.wait_line(predicate, stream=stream, timeout=timeout)

    def settled(self, timeout=RUN_TIMEOUT):
        return self.wait(lambda l: l == "[evt] pipeline-settled", timeout=timeout)

    def run_settled(self, timeout=RUN_TIMEOUT):
        """Waits for a run's settle task: its settled line and the record that follows it."""
        self.settled(timeout)
        return self.wait(lambda l: '"value":"pipeline-complete"' in l, timeout=30)

    def dictate(self, hotkey):
        """One spoken session on `hotkey`, waited for until its run has settled. Gives the index
        of the session's first stdout line and the run's lines from "transcribing…" on; skips
        the test when the synthetic model heard nothing in the speech."""
        start = self.mark()
        self.press(hotkey)
        self.wait("[evt] recording")
        self.play(self.speech())
        self.release(hotkey)
        self.run_settled()
        lines = self.lines(start)
        run = lines[lines.index("transcribing…"):]
        if "(empty transcript — nothing to inject)" in run:
            pytest.skip("the synthetic model decoded this audio to nothing: nothing to translate or polish")
        return start, run

    def assert_logged(self, start, patterns):
        """Each pattern matches the end of a log line written since stdout line `start`."""
        logs = self.proc.stdout_lines[start:]
        for pattern in patterns:
            assert any(re.search(pattern + "$", l) for l in logs), f"no log line {pattern!r} in:\n" + "\n".join(logs)

    def under_a_second(self):
        """One session of a loud tone, released as soon as the tone is heard, so that the
        capture holds well under a second; waits until its run has settled. Gives the index
        of the session's first stdout line and the captured sample count."""
        self.play(self.synth("tone", 60, "sine", "440", "vol", "0.5"), wait=False)
        start = self.mark()
        self.press()
        self.wait(heard(0.1), timeout=30)
        self.release()
        self.run_settled()
        captured = next(l for l in self.proc.stdout_lines[start:] if l.startswith("  captured "))
        samples = int(captured.split()[1])
        assert 0 < samples < 16000, captured
        return start, samples

    # --- sound ---

    def speech(self, words=SPEECH):
        return speech_wav(self.tmp / f"speech-{len(self._players)}.wav", words)

    def synth(self, name, seconds, *effect):
        """A 48 kHz stereo file from sox's synthesiser: silence without an effect. Never
        dithered, so silence is exact zeros."""
        path = self.tmp / f"{name}.wav"
        argv = ["sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", str(path)]
        argv += ["synth", str(seconds), *effect] if effect else ["trim", "0", str(seconds)]
        subprocess.run(argv, check=True, timeout=30)
        return path

    def play(self, wav, wait=True):
        """Plays into the server's sink; waits until the whole file has been played."""
        player = self.pulse.play(wav)
        self._players.append(player)
        if wait:
            assert player.wait(timeout=60) == 0
        return player

    def stop_playing(self):
        """Ends every player and the low-latency listener: the sink falls idle."""
        for p in self._players:
            if p.poll() is None:
                p.kill()
                p.wait()

    def close(self):
        self.stop_playing()
        if self.pulse is not None:
            self.pulse.stop()
