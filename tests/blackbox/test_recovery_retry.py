"""Retrying encrypted recovery records through `retry_recovery` on a real `korin-daemon listen`:
the synthetic Whisper model transcribes the record's audio, nothing is typed, and the record
is cleared only when the run got through. Records come from the tests' own writer, sealed with
the key stored in a private Secret Service, or from a real dictation that did not complete
(sound from a private sound server through ALSA's `pulse` device)."""

import contextlib
import math
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from audio_alsa import AsoundRc, f32le
from dictation_fixtures import window, xvfb  # noqa: F401
from dictation_rig import DURATION, RUN_TIMEOUT, Dictation, aborted_timing, act, assert_lines, heard, telemetry
from listen_daemon import request
from recovery_spool import (DAMAGED, HEADER, KEY, KEY_HEX, MAGIC, damaged_record, file_state,  # noqa: F401
                            held_by_a_writer, read_frames, read_record, recovery_dir, secrets, wav_frames,
                            write_record)

NOT_AVAILABLE = "⚠  recovery record is no longer available"
AUTH_FAILED = "⚠  recovery authentication failed: "
RETRY_FAILED = "⚠  recovery retry failed: "
CANCELLED = "⚠  recovery retry was cancelled before completion"
NO_AUDIO = "⚠  recovery record held no audio; nothing to deliver"
EMPTY = "(empty transcript — nothing to inject)"
RECORD_ID = re.compile(r"(\d+)-[0-9a-f]{32}\.krec")
# Lifts the transcription budget to its cap: an ASan build on a loaded machine is slow.
FULL_BUDGET = ("--stt-timeout-secs", "180")
UNKNOWN = "1-00000000000000000000000000000000.krec"
TONE = [0.5 * math.sin(2 * math.pi * 440 * i / 16000) for i in range(8000)]  # half a second at 16 kHz


@pytest.fixture
def srig(runner, daemon_bin, env, tmp_path, xvfb, secrets):
    """The dictation rig under the private X server, with the recovery key in the Secret Service."""
    secrets.store(KEY_HEX)
    r = Dictation(runner, daemon_bin, secrets.env(xvfb.env(env)), tmp_path)
    r.secrets = secrets
    yield r
    r.close()


def retry(rig, record_id):
    """Sends the retry and waits for the worker's settled line; gives the retry's lines."""
    start = rig.mark()
    assert request(rig.env, {"op": "retry_recovery", "id": record_id}) == {"ok": True}
    rig.settled()
    return rig.lines(start)


def recovery_errors(rig):
    return [line for line in rig.proc.stderr_lines if line.startswith("⚠  recovery ")]


def completed_run(name, samples, lines):
    """Checks the lines of a retry whose run got through, or whose transcript came out empty
    (the synthetic weights may decode to nothing at all); gives True for the first."""
    head = [f"[evt] recovery-retrying id={name} samples={samples}", "transcribing…",
            re.compile(r"✓ transcribed in (\d+) ms")]
    stt_ms = assert_lines(lines[:len(head)], head)[0].group(1)
    tail = lines[len(head):]
    if tail[0] == EMPTY:
        assert_lines(tail, [EMPTY, aborted_timing(), f"[evt] recovery-available id={name}", "[evt] pipeline-settled"])
        return False
    raw = tail[0].removeprefix("raw ⟶ ")
    assert_lines(tail, [
        f"raw ⟶ {raw}",
        f"final ⟶ {raw}",  # a retry never polishes
        re.compile(rf"\[timing\] stage=dictation hotkey=quick audio_ms={samples // 16} stt_ms={stt_ms} polish_ms=0 "
                   rf"total_ms=\d+ samples={samples}"),
        ("dictation_completed", ("duration", DURATION), ("model", (("id", "base.en"), ("kind", "whisper"))),
         ("inject_mode", "clipboard-only"), ("hotkey", "quick"), ("polish_success", "skipped"), ("outcome", "normal")),
        f"[evt] recovery-cleared id={name}",
        "[evt] pipeline-settled",
    ])
    assert raw and raw == raw.strip()
    return True


def restart_and_retry(rig, name, samples):
    """Shuts the daemon down and starts the next one, which announces the record; its retry gets
    through (or the test is skipped when the synthetic model decodes the audio to nothing)."""
    assert request(rig.env, {"op": "shutdown"}) == {"ok": True}
    assert rig.proc.wait(timeout=30) == 0
    start_and_retry(rig, name, samples)


def start_and_retry(rig, name, samples):
    rig.start("--recovery-spool", "--print-only", "--emit-transcripts", *FULL_BUDGET)
    assert f"[evt] recovery-available id={name} samples={samples}" in rig.proc.stdout_lines
    if not completed_run(name, samples, retry(rig, name)):
        pytest.skip("the synthetic model decoded this audio to nothing: no completed retry to check")


def test_a_completed_retry_prints_the_transcript_clears_the_record_and_types_nothing(srig, window):
    rate, channels, frames = wav_frames(srig.speech())  # 48 kHz stereo in 250 ms frames, as captured
    assert (rate, channels) == (48000, 2)
    frames[-1] = frames[-1][:len(frames[-1]) // 6 * 6]  # whole stereo frames, three to a 16 kHz sample
    samples = sum(map(len, frames)) // 6
    name = write_record(recovery_dir(srig.env), KEY, 1000, rate, channels, frames)
    # An injector that types: the retry must not use it.
    srig.start("--recovery-spool", "--inject-mode", "keystroke", "--emit-transcripts", *FULL_BUDGET)
    assert f"[evt] recovery-available id={name} samples={samples}" in srig.proc.stdout_lines
    completed = completed_run(name, samples, retry(srig, name))
    path = os.path.join(recovery_dir(srig.env), name)
    if not completed:
        assert recovery_errors(srig) == [CANCELLED] and os.path.exists(path)
        pytest.skip("the synthetic model decoded this audio to nothing: no completed retry to check")
    assert not os.path.exists(path)
    assert recovery_errors(srig) == []
    assert (window.typed, window.keys, window.pastes) == ("", [], [])
    # A retry writes no action record of a dictation.
    assert not [line for line in srig.lines() if isinstance(line, tuple) and line[0] == "action_effect"
                and line[1] == ("action", "pipeline-complete")]


def good(directory):
    return write_record(directory, KEY, 1000, 16000, 1, [TONE[:4000], TONE[4000:]])


def other_key(directory):
    return write_record(directory, bytes(32), 1000, 16000, 1, [TONE])


def no_audio(directory):
    return write_record(directory, KEY, 1000, 16000, 1, [])


def available(name):
    return [f"[evt] recovery-available id={name}", "[evt] pipeline-settled"]


@pytest.mark.parametrize("make, send, args, error, lines", [
    # A front end drops an id announced as cleared from its list.
    (good, UNKNOWN, (), NOT_AVAILABLE, lambda n: [f"[evt] recovery-cleared id={n}", "[evt] pipeline-settled"]),
    (other_key, None, (), AUTH_FAILED + "recovery authentication failed", available),
    # Under a second of audio leaves the floor of 0 s as the whole transcription budget.
    (good, None, ("--stt-timeout-secs", "0"), RETRY_FAILED + "stt timeout: transcription exceeded 0 ms budget",
     lambda n: [f"[evt] recovery-retrying id={n} samples=8000", "transcribing…", aborted_timing(),
                ("dictation_completed", ("outcome", "timeout"), ("hotkey", "quick"))] + available(n)),
], ids=["unknown", "other-key", "stt-timeout"])
def test_a_retry_that_does_not_get_through_keeps_the_record(srig, make, send, args, error, lines):
    directory = recovery_dir(srig.env)
    name = make(directory)
    path = os.path.join(directory, name)
    with open(path, "rb") as f:
        before = f.read()
    srig.start("--recovery-spool", "--print-only", "--emit-transcripts", *args)
    sent = send or name
    # The worker is free again after each outcome: a second retry meets the same record.
    for attempt in (1, 2):
        assert_lines(retry(srig, sent), lines(sent))
        srig.wait(lambda l: l == error, stream="stderr", timeout=30)
        assert recovery_errors(srig) == [error] * attempt
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.listdir(directory) == [name]


def cut_first_frame(directory):
    """An exact copy as a full disk used to leave one: a 16 kHz mono header and a first frame cut short."""
    name = write_record(directory, KEY, 2000, 16000, 1, [TONE[:4000]])
    path = os.path.join(directory, name)
    os.truncate(path, os.path.getsize(path) - 3)
    return name


def test_a_record_without_audio_is_done_with_at_its_retry(srig):
    directory = recovery_dir(srig.env)
    # A header alone, as a kill right after a press leaves one, and a cut exact copy.
    names = [no_audio(directory), cut_first_frame(directory)]
    srig.start("--recovery-spool", "--print-only", "--emit-transcripts")
    for name in names:
        assert f"[evt] recovery-available id={name} samples=0" in srig.proc.stdout_lines
    assert sorted(os.listdir(directory)) == sorted(names)  # nothing is removed at start-up
    for attempt, name in enumerate(names, 1):
        assert_lines(retry(srig, name), [f"[evt] recovery-cleared id={name}", "[evt] pipeline-settled"])
        srig.wait(lambda l: l == NO_AUDIO, stream="stderr", timeout=30)
        assert recovery_errors(srig) == [NO_AUDIO] * attempt
        assert not os.path.exists(os.path.join(directory, name))


def test_a_record_longer_than_today_s_sessions_is_still_retried(srig):
    """A record made under a larger --max-seconds is bounded by what it holds, not by today's option."""
    rate, seconds = 8000, 62  # 992,000 samples at 16 kHz: more than (1 + 60) s
    frames = [TONE[:2000]] * (seconds * 4)
    samples = seconds * 16000
    name = write_record(recovery_dir(srig.env), KEY, 1000, rate, 1, frames)
    srig.start("--recovery-spool", "--print-only", "--max-seconds", "1", *FULL_BUDGET)
    assert f"[evt] recovery-available id={name} samples={samples}" in srig.proc.stdout_lines
    assert request(srig.env, {"op": "retry_recovery", "id": name}) == {"ok": True}
    srig.wait(lambda l: l == f"[evt] recovery-retrying id={name} samples={samples}")
    # A minute of audio is slow to transcribe with the synthetic model: the run is not the point.
    assert request(srig.env, {"op": "stop"}) == {"ok": True}
    srig.settled()
    assert os.path.exists(os.path.join(recovery_dir(srig.env), name))


FILLER = "filler"  # no .krec extension: the daemon lists no such file


@pytest.fixture
def small_disk(srig):
    """The recovery directory on a tmpfs of its own, to be filled up by the test."""
    directory = recovery_dir(srig.env)
    os.makedirs(directory)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", directory],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
    yield directory
    if srig.proc is not None:
        srig.proc.kill()
    subprocess.run(["umount", "-l", directory], check=True)


def fill_leaving(directory, spare):
    """Fills the file system of `directory` with a file of its own until `spare` bytes are left."""
    with open(os.path.join(directory, FILLER), "wb") as f:
        while True:
            st = os.statvfs(directory)
            free = st.f_bavail * st.f_frsize
            if free <= spare:
                return
            f.write(bytes(min(free - spare, 1 << 20)))
            f.flush()


def fill_the_disk_inside_a_frame(srig, small_disk, seconds=0.0):
    """Records speech until the spool writer has cut its record inside a frame on a full disk,
    after more than `seconds` of audio; the key stays down. Gives the record's path."""
    srig.start("--recovery-spool", "--print-only", "--emit-transcripts", *FULL_BUDGET)
    srig.press()
    srig.wait("[evt] recording")
    srig.play(srig.speech(), wait=False)
    # A busy machine can take a while to start the player: without speech in it, the session
    # would end as a silent one and keep no record.
    srig.wait(heard(0.01))
    # Once the record holds a complete frame, the disk is filled up to two pages: the writer's next
    # frame fills it inside that frame. The daemon is held still meanwhile, so nothing else writes.
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        names = [n for n in os.listdir(small_disk) if n != FILLER]
        path = os.path.join(small_disk, names[0]) if names else None
        if path and os.path.getsize(path) > HEADER.size:
            header, frames = read_frames(path, KEY, cut=True)
            if frames and sum(map(len, frames)) > seconds * header[3] * header[4]:
                break
        assert time.monotonic() < deadline, "the record never got a complete frame"
        time.sleep(0.02)
    os.kill(srig.proc.pid, signal.SIGSTOP)
    try:
        fill_leaving(small_disk, 8192)
    finally:
        os.kill(srig.proc.pid, signal.SIGCONT)
    while not ends_inside_a_frame(path):
        assert time.monotonic() < deadline, "the disk never filled inside a frame"
        time.sleep(0.02)
    return path


def ends_inside_a_frame(path):
    frames = read_frames(path, KEY, cut=True)[1]
    return os.path.getsize(path) > HEADER.size + sum(36 + 4 * len(f) + 16 for f in frames)


def test_a_record_cut_by_a_full_disk_is_announced_retried_and_cleared(srig, small_disk):
    # Over a second of speech, which the synthetic model rarely decodes to nothing.
    path = fill_the_disk_inside_a_frame(srig, small_disk, seconds=1.0)
    # The daemon dies while recording: the cut record is all that is left of what was said.
    srig.proc.kill()
    name = os.path.basename(path)
    assert sorted(os.listdir(small_disk)) == sorted([FILLER, name])
    header, frames = read_frames(path, KEY, cut=True)
    rate, channels = header[3], header[4]
    assert frames and ends_inside_a_frame(path)
    samples = math.ceil(sum(map(len, frames)) // channels / (rate / 16000))

    start_and_retry(srig, name, samples)
    assert os.listdir(small_disk) == [FILLER]


def test_a_dictation_that_delivered_its_text_removes_the_record_its_failed_writer_cut(srig, small_disk):
    fill_the_disk_inside_a_frame(srig, small_disk)
    start = srig.mark()
    srig.release()
    srig.run_settled()
    # The writer's error is told when the session ends.
    srig.wait(lambda l: l.startswith("⚠  encrypted recovery writer failed: recovery I/O error: No space left"),
              stream="stderr", timeout=30)
    lines = srig.lines(start)
    if EMPTY in lines:
        pytest.skip("the synthetic model decoded this audio to nothing: no delivered text to check")
    assert act("pipeline-complete", "text-injected", "succeeded", "none") in lines
    # Nothing of the recording is left to be offered again at the next start.
    assert os.listdir(small_disk) == [FILLER]
    assert not [line for line in lines if isinstance(line, str) and line.startswith("[evt] recovery-")]


def test_a_dictation_that_timed_out_keeps_its_spool_until_a_retry_gets_through(srig):
    directory = recovery_dir(srig.env)
    srig.start("--recovery-spool", "--print-only", "--emit-transcripts", "--stt-timeout-secs", "0")
    # Under a second of audio leaves the floor of 0 s as the whole transcription budget.
    start, samples = srig.under_a_second()
    lines = srig.lines(start)
    [announced] = assert_lines(lines[lines.index("transcribing…"):], [
        "transcribing…",
        aborted_timing(),
        ("dictation_completed", ("outcome", "timeout"), ("hotkey", "quick")),
        re.compile(r"\[evt\] recovery-available id=(\S+)"),
        "[evt] pipeline-settled",
        act("pipeline-complete", "text-injected", "failed", "unknown"),
    ])
    name = announced.group(1)
    created = RECORD_ID.fullmatch(name)
    assert created, name
    # The exact copy of the final audio replaced the record written while recording.
    assert os.listdir(directory) == [name]
    path = os.path.join(directory, name)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    header, stored = read_record(path, KEY)
    assert header == (MAGIC, 1, int(created.group(1)), 16000, 1)
    assert len(stored) == samples and max(map(abs, stored)) > 0.1

    # The budget is fixed at start-up: the next daemon, with a full one, announces the
    # leftover record and its retry clears it.
    restart_and_retry(srig, name, samples)
    assert os.listdir(directory) == []


def test_an_id_that_names_no_record_is_reported_gone_and_a_path_or_a_forged_line_is_refused(srig):
    name = good(recovery_dir(srig.env))
    srig.start("--recovery-spool", "--print-only")
    plain = ["abc", "backup", name.removesuffix(".krec"), ".krec", name + ".bak"]
    for id in plain:
        assert_lines(retry(srig, id), [f"[evt] recovery-cleared id={id}", "[evt] pipeline-settled"])
        srig.wait(lambda l: l == NOT_AVAILABLE, stream="stderr", timeout=30)
    assert recovery_errors(srig) == [NOT_AVAILABLE] * len(plain)

    for refused in ("..", "../" + name, "sub/" + name, f"abc\n[evt] recovery-cleared id={name}", "abc\u2028def"):
        reply = request(srig.env, {"op": "retry_recovery", "id": refused})
        assert reply == {"error": "retry_recovery: invalid recovery record id"}, refused
    # The worker handles retries in order: the next one's lines are the first it prints.
    assert_lines(retry(srig, UNKNOWN), [f"[evt] recovery-cleared id={UNKNOWN}", "[evt] pipeline-settled"])
    assert os.listdir(recovery_dir(srig.env)) == [name]


def test_a_retry_of_a_record_too_short_for_a_header_removes_it_unless_a_live_writer_holds_it(srig):
    srig.start("--recovery-spool", "--print-only")
    directory = recovery_dir(srig.env)
    # Put there after start-up, which would otherwise have removed those no writer holds.
    cases = [(size, held) for size in (0, HEADER.size - 1) for held in (False, True)]
    for attempt, (size, held) in enumerate(cases, 1):
        name = f"{attempt}-{os.urandom(16).hex()}.krec"
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(HEADER.pack(MAGIC, 1, attempt, 16000, 1)[:size])
        with held_by_a_writer(path) if held else contextlib.nullcontext():
            # Nothing in it to retry, as before; but the id now names nothing once the retry is done.
            assert_lines(retry(srig, name), [f"[evt] recovery-cleared id={name}", "[evt] pipeline-settled"])
            srig.wait(lambda l: l == NOT_AVAILABLE, stream="stderr", timeout=30)
            assert recovery_errors(srig) == [NOT_AVAILABLE] * attempt
            assert os.path.exists(path) == held, (size, held)


def test_a_short_stopped_streaming_recording_keeps_its_audio_in_one_final_frame(srig):
    """Under the writer's first interval, only the final append at the stop writes audio."""
    srig.start("--recovery-spool", "--print-only", "--stream-phrases")
    srig.play(srig.synth("tone", 60, "sine", "440", "vol", "0.5"), wait=False)
    start = srig.mark()
    began = time.monotonic()  # the writer starts after this, and writes its first frame 250 ms after it starts
    srig.press()
    srig.wait("[evt] recording")
    # A second press is refused once the session has started, and with it its fence.
    srig.press()
    srig.wait(lambda l: telemetry(l) == act("hotkey-observed", "recording-started", "ignored", "already-running"))
    srig.wait(heard(0.1))  # the tone is recorded
    # A fenced stream does not deliver cleanly: its incremental record stays for a retry.
    assert request(srig.env, {"op": "stop"}) == {"ok": True}
    srig.release()
    srig.settled()
    within_first_interval = time.monotonic() - began < 0.25
    announcement = re.compile(r"\[evt\] recovery-available id=(\S+)")
    [announced] = [m for m in map(announcement.fullmatch, srig.proc.stdout_lines[start:]) if m]
    name = announced.group(1)
    assert os.listdir(recovery_dir(srig.env)) == [name]
    header, frames = read_frames(os.path.join(recovery_dir(srig.env), name), KEY)
    rate, channels = header[3], header[4]
    sizes = [len(f) for f in frames]
    # Each interval that found new samples wrote a frame; the stop's tail came last.
    assert sizes and all(n > 0 and n % channels == 0 for n in sizes), sizes
    if within_first_interval:
        assert len(frames) == 1, sizes
    assert sum(sizes) <= rate * channels * (time.monotonic() - began)


def test_a_locked_key_item_turns_recovery_off_and_is_never_replaced(srig):
    name = good(recovery_dir(srig.env))
    srig.secrets.lock()
    srig.start("--recovery-spool", "--print-only")
    unavailable = "⚠  encrypted recovery unavailable; recordings remain in memory only: "
    srig.wait(lambda l: l.startswith(unavailable), stream="stderr", timeout=30)
    assert [l for l in srig.proc.stderr_lines if l.startswith(unavailable)] == [
        unavailable + "credential vault error: item locked"]
    assert not [l for l in srig.proc.stdout_lines if l.startswith("[evt] recovery-available")]
    assert srig.secrets.items() == 1
    assert request(srig.env, {"op": "shutdown"}) == {"ok": True}
    assert srig.proc.wait(timeout=30) == 0

    # Unlocked again, the one key still opens the older record.
    srig.secrets.unlock()
    srig.start("--recovery-spool", "--print-only", "--emit-transcripts", *FULL_BUDGET)
    assert f"[evt] recovery-available id={name} samples=8000" in srig.proc.stdout_lines
    assert retry(srig, name)[0] == f"[evt] recovery-retrying id={name} samples=8000"
    assert srig.secrets.items() == 1 and srig.secrets.lookup() == KEY_HEX.encode()


@pytest.mark.parametrize("kind", sorted(DAMAGED))
def test_a_damaged_record_on_retry_is_an_error_line_and_the_daemon_lives_on(srig, kind):
    srig.start("--recovery-spool", "--print-only", "--max-seconds", "30", *FULL_BUDGET)
    # Written after start-up, so the retry is the first to read it.
    directory = recovery_dir(srig.env)
    name = damaged_record(directory, KEY, kind)
    before = file_state(os.path.join(directory, name))
    lines = retry(srig, name)
    if isinstance(DAMAGED[kind], int):
        assert lines[0] == f"[evt] recovery-retrying id={name} samples={DAMAGED[kind]}"
    else:
        assert_lines(lines, available(name))
        srig.wait(lambda l: l.startswith(AUTH_FAILED), stream="stderr", timeout=30)
        assert recovery_errors(srig) == [AUTH_FAILED + DAMAGED[kind]]
        assert file_state(os.path.join(directory, name)) == before
    assert request(srig.env, {"op": "ping"}) == {"ok": True}


def test_fifos_links_and_directories_named_like_records_block_nothing(srig):
    directory = recovery_dir(srig.env)
    name = good(directory)

    def odd_files(prefix):
        os.mkfifo(os.path.join(directory, f"{prefix}-fifo.krec"))
        os.symlink(os.path.join(directory, name), os.path.join(directory, f"{prefix}-link.krec"))
        os.mkdir(os.path.join(directory, f"{prefix}-dir.krec"))

    odd_files("1")
    srig.start("--recovery-spool", "--print-only", *FULL_BUDGET)
    assert request(srig.env, {"op": "ping"}) == {"ok": True}
    assert [line for line in srig.proc.stdout_lines if line.startswith("[evt] recovery-available")] == [
        f"[evt] recovery-available id={name} samples=8000"]
    # Put there while the daemon runs, they hold up no retry either.
    odd_files("2")
    assert retry(srig, name)[0] == f"[evt] recovery-retrying id={name} samples=8000"
    assert request(srig.env, {"op": "ping"}) == {"ok": True}


def test_a_renamed_record_is_announced_and_retried_by_its_whole_name(srig):
    directory = recovery_dir(srig.env)
    os.rename(os.path.join(directory, good(directory)), os.path.join(directory, "backup.krec"))
    srig.start("--recovery-spool", "--print-only", *FULL_BUDGET)
    assert "[evt] recovery-available id=backup.krec samples=8000" in srig.proc.stdout_lines
    assert retry(srig, "backup.krec")[0] == "[evt] recovery-retrying id=backup.krec samples=8000"
    reply = request(srig.env, {"op": "retry_recovery", "id": "../backup.krec"})
    assert reply == {"error": "retry_recovery: invalid recovery record id"}


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().rstrip("\n"))
        except FileNotFoundError:  # ended meanwhile
            pass
    return names


def test_the_spool_writer_thread_runs_under_its_name_while_recording(runner, daemon_bin, env, tmp_path, secrets):
    # Linux keeps the first 15 bytes of a thread's name.
    spool_thread = "korin-recovery-spool"[:15]
    secrets.store(KEY_HEX)
    rig = Dictation(runner, daemon_bin, secrets.env(env), tmp_path, sound=False)
    AsoundRc(env["HOME"]).raw("pcm.!jack { type null }").capture("mic", f32le([0.25] * 96000)).write()
    try:
        proc = rig.start("--recovery-spool", "--print-only", device="mic")
        assert spool_thread not in thread_names(proc.pid)
        rig.press()
        rig.wait("[evt] recording")
        # Started right after the capture: wait for it to appear.
        deadline = time.monotonic() + 30
        while spool_thread not in thread_names(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert thread_names(proc.pid).count(spool_thread) == 1, thread_names(proc.pid)
        rig.release()
        # Joined when the recording ended, before the transcription starts.
        rig.wait("transcribing…")
        assert spool_thread not in thread_names(proc.pid)
    finally:
        rig.close()
