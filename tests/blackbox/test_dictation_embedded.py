"""Real dictation runs of `korin-daemon listen` that translate and polish through the embedded
worker: a stand-in worker sits beside a link of the daemon, sound comes from a private sound
server, the synthetic Whisper model transcribes and the text is typed into a focused window of
a private X server. The tests check how and when the worker is started, the request lines it
reads, the stage lines of each run and exactly what arrives in the window."""

import json
import re
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from descriptors import lasting_inheritable_descriptors
from dictation_fixtures import window, xrig, xvfb  # noqa: F401
from dictation_rig import Outcome, assert_polish_run
from embedded_worker_standin import EmbeddedWorkerStandin

LABEL = "tiny-gguf"  # the embedded model id: the label of the stage lines
DEFERRED = "polish backend: embedded; CPU-only worker spawn deferred until first polish/translate"
BACKEND = "polish backend: embedded → bundled llama.cpp worker"
LAZY_SPAWN = "embedded polish lazy spawn: loading worker on first polish/translate"

POLISHED_TEXT = "Polished by the worker."
TRANSLATED_TEXT = "Translated by the worker."
KEPT_TEXT = "Kept by the worker."

POLISHED = re.compile(rf"✓ polished in (?P<polish_ms>\d+) ms \({LABEL}\)")
WORKER_TIMED_OUT = [re.compile(rf"⚠  polish timed out in (?P<polish_ms>\d+) ms \({LABEL}\) — using raw"),
                    re.compile(r"polish-failed ⟶ timeout \((?P<polish_ms>\d+) ms\)")]
TRANSLATED = ["translating…", re.compile(rf"✓ translated in \d+ ms \({LABEL}\)"),
              f"translated ⟶ {TRANSLATED_TEXT}"]
STALE = r"WARN daemon\.polish: dropped stale embedded polish worker response request_id=1 response_id=7"

ok = EmbeddedWorkerStandin.ok

STALE_LATE = r"WARN daemon\.polish: dropped stale embedded polish worker response request_id=2 response_id=1"
ABANDONED = Outcome(["⚠  polish exceeded 3000 ms budget — cancelled, using raw", "polish-failed ⟶ timeout (3000 ms)"],
                    "fallback-timeout",
                    (r"WARN daemon\.timing: stage exceeded budget — cancelling stage=polish elapsed_ms=\d+ "
                     r"budget_ms=3000 cancelled=true",))


def failed(stage, message):
    error = f"polish error in `{stage}`: {message}"
    return Outcome([f"⚠  polish failed ({error}) — falling back to raw", f"polish-failed ⟶ {error}"], "fallback")


@dataclass
class Run:
    outcomes: object  # the run's Outcome list (several when timing decides), or a function of the worker
    final: str = None  # the text typed; None: the raw text
    tasks: tuple = ("polish",)  # the requests the worker reads during the run, in order
    spawns: bool = False  # the run starts the worker: it prints the lazy-spawn line
    before: object = None  # what happens to the worker's directory before the run


@dataclass
class Case:
    id: str
    args: list
    runs: list
    polish: list = field(default_factory=list)  # the worker's steps for polish requests
    translate: list = field(default_factory=list)  # and for translation requests
    prompt: str = "casual spoken English"  # part of the system prompt handed to the worker
    timeout_ms: str = "120000"
    gpu_layers: str = "0"
    echoed: tuple = ()  # lines of the worker that the daemon copies to its standard error


CASES = [
    # Diagnostics and a stale reply come first and are skipped; the second run goes to the
    # same worker, whose own time-out outcome keeps its text.
    Case("polished-then-reused", ["--polish-template", "technical"],
         [Run([Outcome([POLISHED], "success", (STALE,))], POLISHED_TEXT, spawns=True),
          Run([Outcome(WORKER_TIMED_OUT, "fallback-timeout")], KEPT_TEXT)],
         polish=[["loading tiny model", '{"id":7,"ok":true}', ok(f" {POLISHED_TEXT}")],
                 [ok(KEPT_TEXT, "fallback-timeout")]],
         prompt="technical spoken English", echoed=("loading tiny model",)),
    Case("error-reply", [], [Run([failed("embedded_sidecar", "model exploded")], spawns=True)],
         polish=[[EmbeddedWorkerStandin.failed("model exploded")]]),
    # Whether the exit is seen with the end of the output depends on timing; a dead worker is
    # never restarted, and writing to it fails without ending the daemon.
    Case("exits-mid-request", [],
         [Run([failed("embedded_sidecar_read", "worker exited before replying: exit status: 3"),
               failed("embedded_sidecar_read", "worker stdout closed before replying")], spawns=True),
          Run([failed("embedded_sidecar_write", "Broken pipe (os error 32)")], tasks=())],
         polish=[[{"exit": 3}]]),
    # A worker missing at the first polish is looked for again at the next.
    Case("missing-then-installed", [],
         [Run(lambda w: [failed("embedded_sidecar_spawn",
                                f"embedded polish worker not found beside daemon at {w.path}")],
              tasks=(), spawns=True, before=EmbeddedWorkerStandin.remove),
          Run([Outcome([POLISHED], "success")], POLISHED_TEXT, spawns=True, before=EmbeddedWorkerStandin.install)],
         polish=[[ok(POLISHED_TEXT)]]),
    # A request dropped at its budget gives up the worker at once: its late reply reaches the next
    # run first, which drops it as stale and polishes with its own.
    Case("abandoned-then-stale", ["--polish-timeout-secs", "3"],
         [Run([ABANDONED], spawns=True),
          Run([Outcome([POLISHED], "success", (STALE_LATE,))], POLISHED_TEXT)],
         polish=[[], [ok("Too late.").replace("{id}", "1"), ok(POLISHED_TEXT)]]),
    # The translation reaches polishing in English; the budget and GPU layers reach the worker.
    Case("translated-then-polished", ["--translate", "--polish-timeout-secs", "150", "--embedded-n-gpu-layers", "-1"],
         [Run([Outcome([*TRANSLATED, POLISHED], "success")], POLISHED_TEXT, ("translate", "polish"), spawns=True)],
         translate=[[ok(f"\n{TRANSLATED_TEXT}  ")]], polish=[[ok(POLISHED_TEXT)]],
         timeout_ms="150000", gpu_layers="-1"),
]


def children(pid):
    """The processes the daemon started and has not reaped."""
    found = set()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):  # a process that just ended
            continue
        if int(fields[1]) == pid:
            found.add(int(stat.parent.name))
    return found


def ordered(line):
    """A request line decoded with its members as (name, value) lists, in their order."""
    return json.loads(line, object_pairs_hook=list)


def check_request(line, value, rid, task, text, samples):
    """`text` is the raw text (which Whisper may have left untrimmed) or a trimmed translation."""
    assert line.endswith("}\n") and "\n" not in line[:-1], line
    members = ordered(line)
    assert [k for k, _ in members] == ["id", "transcript", "task"], line
    transcript = dict(members[1][1])
    assert [k for k, _ in members[1][1]] == ["text", "language", "duration"], line
    assert [k for k, _ in transcript["duration"]] == ["secs", "nanos"], line
    assert value["id"] == rid and value["task"] == task, line
    sent = value["transcript"]["text"]
    assert (sent if text == TRANSLATED_TEXT else sent.strip()) == text, line
    # The English-only model transcribes in English, and a translation is English too.
    assert value["transcript"]["language"] == "en", line
    # The duration of the captured audio: samples at 16 kHz.
    assert value["transcript"]["duration"] == {"secs": samples // 16000, "nanos": samples % 16000 * 62500}, line


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_dictation_polishes_through_the_embedded_worker(xrig, window, tmp_path, case):
    worker = EmbeddedWorkerStandin(tmp_path / "bin", xrig.daemon_bin)
    worker.script(polish=case.polish, translate=case.translate)
    model = tmp_path / "tiny.gguf"
    model.write_bytes(b"GGUF")  # only its existence is checked before the worker has it
    xrig.daemon_bin = worker.daemon
    # A generous transcription floor: an ASan daemon on a loaded machine transcribes slowly.
    xrig.start("--inject-mode", "keystroke", "--emit-transcripts", "--enhanced-key", "f9", "--stt-timeout-secs", "120",
               "--polish-backend", "embedded", "--embedded-model-path", model, "--embedded-model-id", LABEL,
               *case.args)
    xrig.wait(DEFERRED, stream="stderr", timeout=60)
    xrig.wait(BACKEND, stream="stderr", timeout=60)
    assert children(xrig.proc.pid) == set() and worker.log() == [], "a worker was started before the first polish"

    typed = ""
    seen = 0  # request lines the worker had read before the run
    spawns = 0
    for n, step in enumerate(case.runs):
        if step.before:
            step.before(worker)
        start, run = xrig.dictate("enhanced")
        outcomes = step.outcomes(worker) if callable(step.outcomes) else step.outcomes
        raw, outcome, polish_ms, matches = assert_polish_run(run, "enhanced", outcomes, step.final)
        shown = "\n".join(map(str, run))
        assert all(int(m["polish_ms"]) == polish_ms for m in matches if "polish_ms" in m.groupdict()), shown
        xrig.assert_logged(start, outcome.events)
        if step.spawns:
            spawns += 1
            xrig.wait(LAZY_SPAWN, stream="stderr", timeout=60)
        assert xrig.proc.stderr_lines.count(LAZY_SPAWN) == spawns, xrig.proc.transcript()

        samples = int(re.search(r" samples=(\d+)$", next(l for l in run if str(l).startswith(
            "[timing] stage=dictation "))).group(1))
        requests = worker.requests()
        assert len(requests) == seen + len(step.tasks), requests
        for i, ((_, line, value), task) in enumerate(zip(requests[seen:], step.tasks)):
            translated = task == "polish" and "translate" in step.tasks
            check_request(line, value, seen + i + 1, task, TRANSLATED_TEXT if translated else raw, samples)
        seen = len(requests)

        typed += raw if step.final is None else step.final
        assert window.wait_for(lambda w: w.typed == typed, timeout=30), (n, window.typed, typed)

    # One worker process served every request, started with the daemon's settings.
    starts = worker.starts()
    assert len(starts) == 1, starts
    args = starts[0]["argv"]
    assert args[:3] == ["--model-path", str(model), "--system-prompt"], args
    assert case.prompt in args[3] and args[4:] == ["--timeout-ms", case.timeout_ms], args
    assert starts[0]["gpu_layers"] == case.gpu_layers
    # The worker inherits nothing of the daemon (its control socket above all) but the three
    # standard streams; nothing the daemon holds would leak into a later child.
    assert starts[0]["fds"] == [0, 1, 2], starts[0]
    assert lasting_inheritable_descriptors(xrig.proc.pid) == {}
    assert {pid for pid, _, _ in worker.requests()} == {starts[0]["pid"]}
    assert children(xrig.proc.pid) <= {starts[0]["pid"]}
    for said in case.echoed:
        xrig.wait(f"embedded polish worker: {said}", stream="stderr", timeout=60)
