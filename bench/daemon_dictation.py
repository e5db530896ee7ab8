#!/usr/bin/env python3
"""Dictations in a real `korin-daemon listen` against whisper.cpp's own command-line program.

The daemon captures from an ALSA `file` device (the capture negotiates 48 kHz stereo f32 on
it): each dictation opens it again and gets, at once, a spoken clip and the two seconds of
zeros after it in the file; the capture stops at its maximum length, one second after the clip. The clip is made at 16 kHz and each sample is repeated three times on both channels,
so the daemon's own down-mix and resampling give back exactly the 16 kHz samples. It runs on
the synthetic model of real tiny dimensions installed as base.en and prints each run instead
of typing it. Beside each dictation whisper.cpp's program (built from the same pinned source:
`cmake --build --preset release --target bench-whisper-cli`) transcribes the same samples,
the clip followed by zeros up to the count the daemon captured, with the same decoding
parameters (greedy, best-of 1, flash attention off, the same thread count). Pairs alternate
which side goes first. Both sides run on the same pinned CPUs.

Reported per clip (2, 10 and 30 s by default): each dictation's `stt_ms`, whisper.cpp's pass
time (its total minus its model load), the median and the largest per-pair ratio, and the
slowest/fastest `stt_ms`. Then start-up, in pairs as well: the daemon from exec to its first
answered `ping` against whisper.cpp's program from exec to the end of its model load and its
one decoding state (its "system_info" line, printed before it reads its input). Then the
daemon's resident memory after dictation 2 and after the last one, once without and once with
--emit-transcripts, against whisper.cpp's peak over its passes of the first clip; and, as a
figure only, whisper.cpp's pass time with flash attention on. The machine's load average is
printed with every pair and with the summary.

Targets: pair ratio <= 1.03 (2 s and 10 s clips: <= 1.05), slowest/fastest <= 1.2, start-up
ratio <= 1.15, RSS(last) / whisper.cpp's peak <= 1.05, RSS(last) / RSS(2) <= 1.1.

Usage: bench/daemon_dictation.py [--build DIR] [--daemon PROGRAM] [--cpus A-B] [--clips 2,10,30]
                                 [--dictations 8] [--total 20] [--startups 8] [--load K]
--cpus defaults to the machine's last four CPUs. --load K starts K busy processes on every CPU of
the machine for the whole measurement.
Run it with /usr/bin/python3 (it uses the black-box tests' helpers)."""

import argparse
import array
import os
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
sys.path.insert(0, str(HERE))
from audio_alsa import AsoundRc  # noqa: E402
from dictation_rig import Dictation  # noqa: E402
from korin_testing import ProcessRunner, isolated_env  # noqa: E402
from idle_listen import rss_kib  # noqa: E402
from listen_daemon import socket_path  # noqa: E402

SPEECH = ("the quick brown fox jumps over the lazy dog while seven wizards quietly judge "
          "the boxing match and a small band plays a very long song about the sea")
TIMING = re.compile(r"\[timing\] stage=dictation hotkey=\S+ audio_ms=\d+ stt_ms=(\d+) ")
CAPTURED = re.compile(r"  captured (\d+) samples")
CLI_TIME = re.compile(r"whisper_print_timings:\s+(load|total) time =\s+([\d.]+) ms")


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def fit_wav(src, dst, frames):
    """`src` cut or padded with silence to `frames` frames."""
    with wave.open(str(src)) as r:
        params = r.getparams()
        data = r.readframes(frames)
    width = params.sampwidth * params.nchannels
    data += bytes(frames * width - len(data))
    with wave.open(str(dst), "wb") as w:
        w.setparams(params)
        w.writeframes(data)
    return dst


def make_clip(rig, seconds):
    """A spoken clip of exactly `seconds` at 16 kHz (16-bit WAV, for whisper.cpp) and the same
    samples as raw 48 kHz stereo f32 for the capture device."""
    speech16k = rig.tmp / "speech-16k.wav"
    if not speech16k.exists():
        subprocess.run(["sox", "-D", str(rig.speech(SPEECH)), "-r", "16000", "-c", "1", "-b", "16", str(speech16k)],
                       check=True, timeout=30)
    clip = fit_wav(speech16k, rig.tmp / f"clip-{seconds}s.wav", seconds * 16000)
    with wave.open(str(clip)) as r:
        pcm = array.array("h", r.readframes(seconds * 16000))
    raw = array.array("f", (x / 32768.0 for x in pcm for _ in range(6)))  # 3 frames x 2 channels
    # Past its end the file device repeats stale buffer contents, not silence: the zeros are
    # in the file, longer than the capture's maximum.
    raw.extend([0.0] * (2 * 48000 * 2))
    return clip, raw.tobytes()


def cli_input(rig, clip, samples):
    """The clip followed by zeros up to `samples`: what the daemon captured."""
    return fit_wav(clip, rig.tmp / f"{clip.stem}-{samples}.wav", samples)


class Cli:
    def __init__(self, binary, model, threads):
        self.argv = [str(binary), "-m", str(model), "-t", str(threads), "-bs", "1", "-bo", "1", "-l", "en"]
        self.peak_kib = []  # the peak resident memory of each pass run

    def pass_ms(self, wav, flash=False):
        """whisper.cpp's time for the pass itself: its total minus its model load."""
        argv = self.argv + ["-fa" if flash else "-nfa", "-f", str(wav)]
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = p.stderr.read()
        # Reaped here rather than by Popen, for the program's own peak.
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"whisper.cpp failed ({p.returncode}):\n{err}")
        if not flash:
            self.peak_kib.append(usage.ru_maxrss)
        times = dict((k, float(v)) for k, v in CLI_TIME.findall(err))
        return times["total"] - times["load"]

    def ready_ms(self, wav):
        """Exec to the line printed once the model and its decoding state are loaded."""
        start = time.monotonic()
        p = subprocess.Popen(self.argv + ["-nfa", "-f", str(wav)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        try:
            for line in p.stderr:
                if line.startswith("system_info:"):
                    return (time.monotonic() - start) * 1000
            sys.exit("whisper.cpp ended before its system_info line")
        finally:
            p.kill()
            p.wait()


def ping_answered(env):
    """Whether the daemon's control socket answers a ping now."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(socket_path(env))
            s.sendall(b'{"op":"ping"}\n')
            reply = s.recv(4096)
            return reply.startswith(b"{") and b'"ok":true' in reply
    except (FileNotFoundError, ConnectionRefusedError, ConnectionResetError):
        return False


def daemon_ready_ms(runner, daemon_bin, env, args):
    """Exec to the first ping the daemon answers."""
    start = time.monotonic()
    proc = runner.start([daemon_bin, "listen", "--no-polish", *args], env)
    try:
        while not ping_answered(env):
            if proc.proc.poll() is not None:
                sys.exit("the daemon ended before answering:\n" + proc.transcript())
            if time.monotonic() - start > 90:
                sys.exit("the daemon did not answer within 90 s:\n" + proc.transcript())
            time.sleep(0.002)
        return (time.monotonic() - start) * 1000
    finally:
        proc.kill()


def level(wav):
    """Peak and rms of a 16-bit WAV, as the daemon reports its capture."""
    with wave.open(str(wav)) as r:
        x = array.array("h", r.readframes(r.getnframes()))
    peak = max(abs(v) for v in x) / 32768.0
    rms = (sum(v * v for v in x) / len(x)) ** 0.5 / 32768.0
    return f"peak {peak:.3f}, rms {rms:.3f}"


def dictate(rig, seconds):
    """One dictation held until the capture is full: gives the run's stt_ms and the captured
    sample count."""
    start = rig.mark()
    rig.press()
    rig.wait("[evt] recording")
    time.sleep(0.5)
    rig.release()
    rig.run_settled()
    time.sleep(1.0)  # the settle task hands freed memory back after its last line
    lines = rig.proc.stdout_lines[start:]
    if not any(map(TIMING.match, lines)):
        sys.exit("no timing line in the run:\n" + "\n".join(lines))
    stt_ms = next(int(m[1]) for m in map(TIMING.match, lines) if m)
    samples = next(int(m[1]) for m in map(CAPTURED.match, lines) if m)
    rig.level = next(l.split(" — ", 1)[1] for l in lines if CAPTURED.match(l))
    return stt_ms, samples


def busy_load(count):
    # Plain spinning shells on every CPU: both sides meet the same load.
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def load_average():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def summary(name, daemon, cli, ratio_target, what="pass ms"):
    ratios = [d / c for d, c in zip(daemon, cli)]
    print(f"{name}: daemon {what} {[round(d) for d in daemon]}")
    print(f"{name}: whisper.cpp {what} {[round(c) for c in cli]}")
    print(f"{name}: pair ratio median {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f}; target <= {ratio_target}); "
          f"slowest/fastest {max(daemon) / max(min(daemon), 1):.3f} (target <= 1.2; "
          f"whisper.cpp alone {max(cli) / max(min(cli), 1):.3f})")


def memory_summary(name, rss, cli_peak_kib):
    print(f"RSS {name}: after dictation 2 {rss[1] / 1024:.1f} MiB; after dictation {len(rss)} "
          f"{rss[-1] / 1024:.1f} MiB; last/2 {rss[-1] / rss[1]:.3f} (target <= 1.1); "
          f"last/whisper.cpp's peak {rss[-1] / cli_peak_kib:.3f} (target <= 1.05)")
    print(f"RSS {name} by dictation (MiB): " + " ".join(f"{r / 1024:.0f}" for r in rss))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(HERE.parent / "build" / "release"))
    ap.add_argument("--daemon", help="the daemon program (default: the build's), e.g. an older one to compare")
    # The last four CPUs: the first ones take most interrupts and housekeeping, and pinned
    # there both sides vary half as much again from pass to pass.
    last = os.cpu_count() or 4
    ap.add_argument("--cpus", default=f"{max(last - 4, 0)}-{last - 1}")
    ap.add_argument("--clips", default="2,10,30")
    ap.add_argument("--dictations", type=int, default=8, help="timed dictations per clip")
    ap.add_argument("--total", type=int, default=20, help="dictations in all, for the memory figures")
    ap.add_argument("--startups", type=int, default=8, help="timed start-up pairs")
    ap.add_argument("--load", type=int, default=0, help="busy background processes")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    daemon_bin = pathlib.Path(args.daemon) if args.daemon else build / "korin-daemon" / "korin-daemon"
    cli_bin = build / "bench" / "whisper-cli" / "bin" / "whisper-cli"
    if not cli_bin.exists():
        sys.exit(f"{cli_bin} missing: cmake --build --preset release --target bench-whisper-cli")
    cpus = parse_cpus(args.cpus)
    clips_s = [int(c) for c in args.clips.split(",")]
    load = busy_load(args.load)
    runner = ProcessRunner()
    with tempfile.TemporaryDirectory(prefix="korin-daemon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        env = isolated_env(tmp, KORIN_BUILD_DIR=str(build))
        rig = Dictation(runner, str(daemon_bin), env, tmp, sound=False)
        try:
            from whisper_fixture import synthetic_model
            model = synthetic_model("tiny")
            models = pathlib.Path(env["XDG_CACHE_HOME"]) / "korin" / "models" / "ggml-base.en.bin"
            models.unlink()
            models.symlink_to(model)
            clips = {s: make_clip(rig, s) for s in clips_s}
            os.sched_setaffinity(0, cpus)
            cli = Cli(cli_bin, model, min(len(cpus), 8))
            results = {s: ([], []) for s in clips_s}
            last_samples = {}
            rss = {False: [], True: []}  # by --emit-transcripts

            def daemon_args(s):
                # A budget far above any pass here: a slow pass on a busy machine is still measured.
                # The file device delivers its clip and then silence as fast as it is read: the
                # capture stops at its maximum length, one second after the clip.
                return ["--print-only", "--stt-timeout-secs", "180", "--max-seconds", str(s + 1),
                        "--input-device", "benchmic"]

            def use_clip(s):
                AsoundRc(env["HOME"]).raw("pcm.!jack { type null }").capture("benchmic", clips[s][1]).write()

            # One daemon per clip (a daemon keeps its input device); the first clip's daemon
            # goes on to the memory figure's dictation count.
            for n, s in enumerate(clips_s):
                clip, raw = clips[s]
                use_clip(s)
                rig.start(*daemon_args(s), device=None)
                pid = rig.proc.pid
                for i in range(args.dictations):
                    daemon_first = i % 2 == 0
                    if not daemon_first:
                        # whisper.cpp needs the sample count of the daemon's capture; the first
                        # dictation of each clip always goes daemon first, so it is known.
                        cli_ms = cli.pass_ms(cli_input(rig, clip, last_samples[s]))
                    stt_ms, samples = dictate(rig, s)
                    if n == 0:
                        rss[False].append(rss_kib(pid))
                    last_samples[s] = samples
                    if daemon_first:
                        cli_ms = cli.pass_ms(cli_input(rig, clip, samples))
                    results[s][0].append(stt_ms)
                    results[s][1].append(cli_ms)
                    print(f"{s} s clip, pair {i + 1}: stt_ms {stt_ms}, whisper.cpp {cli_ms:.0f} ms, "
                          f"captured {samples}, {load_average()}", file=sys.stderr, flush=True)
                    # A check on the set-up: the daemon's level report against whisper.cpp's input.
                    print(f"  daemon heard: {rig.level}; whisper.cpp input: {level(cli_input(rig, clip, samples))}",
                          file=sys.stderr, flush=True)
                while n == 0 and len(rss[False]) < args.total:
                    dictate(rig, s)
                    rss[False].append(rss_kib(pid))
                rig.proc.kill()
            # The same dictations with the transcript lines on.
            use_clip(clips_s[0])
            rig.start(*daemon_args(clips_s[0]), "--emit-transcripts", device=None)
            while len(rss[True]) < args.total:
                dictate(rig, clips_s[0])
                rss[True].append(rss_kib(rig.proc.pid))
            rig.proc.kill()
            startup = ([], [])
            ready_wav = cli_input(rig, clips[clips_s[0]][0], last_samples[clips_s[0]])
            for i in range(args.startups):
                daemon_first = i % 2 == 0
                if not daemon_first:
                    startup[1].append(cli.ready_ms(ready_wav))
                startup[0].append(daemon_ready_ms(runner, daemon_bin, env, daemon_args(clips_s[0])))
                if daemon_first:
                    startup[1].append(cli.ready_ms(ready_wav))
                print(f"start-up, pair {i + 1}: daemon {startup[0][-1]:.0f} ms, whisper.cpp {startup[1][-1]:.0f} ms, "
                      f"{load_average()}", file=sys.stderr, flush=True)
            cli_peak = max(cli.peak_kib[:args.dictations])  # the first clip's passes
            flash = [cli.pass_ms(cli_input(rig, clips[s][0], last_samples[s]), flash=True) for s in clips_s]
        finally:
            os.sched_setaffinity(0, set(range(os.cpu_count())))
            for p in load:
                p.kill()
                p.wait()
            runner.kill_all()
            rig.close()
    print(f"cpus {args.cpus}, background load {args.load}, {load_average()}")
    for s in clips_s:
        summary(f"{s} s clip", *results[s], 1.05 if s < 30 else 1.03)
    summary("start-up", *startup, 1.15, what="exec to ready, ms")
    print(f"whisper.cpp's peak RSS over the {clips_s[0]} s clip's passes: {cli_peak / 1024:.1f} MiB")
    memory_summary("without --emit-transcripts", rss[False], cli_peak)
    memory_summary("with --emit-transcripts", rss[True], cli_peak)
    for s, ms in zip(clips_s, flash):
        print(f"figure only: whisper.cpp with flash attention on, {s} s clip: {ms:.0f} ms")


if __name__ == "__main__":
    main()
