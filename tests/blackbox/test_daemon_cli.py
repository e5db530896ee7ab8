"""korin-daemon's entry point and command line: help, version, usage errors, environment
precedence, the state directory and the single-instance lock."""

import os
import signal
import subprocess
import time

import pytest

from listen_daemon import request

ABOUT = "Korin daemon — voice dictation pipeline"


def run(runner, daemon_bin, env, *args, timeout=30.0):
    return runner.run([daemon_bin, *args], env, timeout=timeout)


def pid_file(env, cache=None):
    return os.path.join(cache or env["XDG_CACHE_HOME"], "korin", "korin.pid")


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def wait_for_pid_file(path, proc, timeout=60.0):
    """Waits until `path` names `proc`; returns False when the process ended first without it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if read_file(path) == f"{proc.pid}\n":
            return True
        if proc.proc.poll() is not None:
            return read_file(path) == f"{proc.pid}\n"
        time.sleep(0.02)
    return False


def start_listen(runner, daemon_bin, env, *args):
    # Fixture mode and no polishing keep a full listen start-up away from models, audio and
    # chat back-ends; without a display it then idles holding the lock.
    env = dict(env, KORIN_FIXTURE_TRANSCRIPT="fixture text")
    return runner.start([daemon_bin, "listen", "--print-only", "--no-polish", *args], env)


def test_version(runner, daemon_bin, env):
    for flag in ("--version", "-V"):
        r = run(runner, daemon_bin, env, flag)
        assert (r.returncode, r.stdout, r.stderr) == (0, "korin-daemon 1.0.0-beta.6\n", "")


def test_no_arguments_shows_help_as_an_error(runner, daemon_bin, env):
    r = run(runner, daemon_bin, env)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(ABOUT + "\n\nUsage: korin-daemon <COMMAND>\n\nCommands:\n  record ")
    assert "\n  listen   Register a global hotkey; hold it to record, release to transcribe + paste\n" in r.stderr


@pytest.mark.parametrize("args, first_line", [
    (["--help"], ABOUT),
    (["-h"], ABOUT),
    (["help"], ABOUT),
    (["help", "record"], "Record for a fixed window after a short delay, transcribe, and type the result into "
                         "whatever text field is focused"),
    (["listen", "--help"], "Register a global hotkey; hold it to record, release to transcribe + paste"),
    (["devices", "-h"], None),
])
def test_help_goes_to_stdout(runner, daemon_bin, env, args, first_line):
    r = run(runner, daemon_bin, env, *args)
    assert (r.returncode, r.stderr) == (0, "")
    if first_line is not None:
        assert r.stdout.split("\n")[0] == first_line
    assert "Usage: korin-daemon" in r.stdout


def test_long_help_has_the_long_texts_and_possible_values(runner, daemon_bin, env):
    long = run(runner, daemon_bin, env, "listen", "--help").stdout
    short = run(runner, daemon_bin, env, "listen", "-h").stdout
    assert "won't crash launch." in long and "won't crash launch." not in short
    assert "          - tap-to-toggle: Tap to start recording, tap again to stop\n" in long
    assert "[possible values: hold-to-talk, tap-to-toggle]" in short
    for option in ("--key <KEY>", "--emit-transcripts [<EMIT_TRANSCRIPTS>]", "--inject-timeout-secs"):
        assert option in long and option in short


@pytest.mark.parametrize("args, env_extra, first_line", [
    (["record", "--language", "en"], {}, "error: unexpected argument '--language' found"),
    (["listen", "--delay", "3"], {}, "error: unexpected argument '--delay' found"),
    (["devices", "--model", "x"], {}, "error: unexpected argument '--model' found"),
    (["record", "--model", "a", "--model", "b"], {},
     "error: the argument '--model <MODEL>' cannot be used multiple times"),
    (["listen", "--polish-backend", "EMBEDDED"], {},
     "error: invalid value 'EMBEDDED' for '--polish-backend <POLISH_BACKEND>'"),
    (["listen", "--polish-backend"], {},
     "error: a value is required for '--polish-backend <POLISH_BACKEND>' but none was supplied"),
    (["record", "--embedded-n-gpu-layers", "2147483648"], {},
     "error: invalid value '2147483648' for '--embedded-n-gpu-layers <EMBEDDED_N_GPU_LAYERS>': "
     "number too large to fit in target type"),
    (["record", "--delay=-1"], {}, "error: invalid value '-1' for '--delay <DELAY>': invalid digit found in string"),
    (["listen"], {"KORIN_MAX_SECONDS": "abc"},
     "error: invalid value 'abc' for '--max-seconds <MAX_SECONDS>': invalid digit found in string"),
    (["listen"], {"KORIN_EMIT_TRANSCRIPTS": "maybe"},
     "error: invalid value 'maybe' for '--emit-transcripts [<EMIT_TRANSCRIPTS>]': "
     "expected a boolean (1/0, true/false, yes/no, on/off); got maybe"),
    (["listen", "--activation-mode", "Tap-To-Toggle"], {},
     "error: invalid value 'Tap-To-Toggle' for '--activation-mode <ACTIVATION_MODE>'"),
    (["frobnicate"], {}, "error: unrecognized subcommand 'frobnicate'"),
])
def test_usage_errors(runner, daemon_bin, env, args, env_extra, first_line):
    r = run(runner, daemon_bin, dict(env, **env_extra), *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.split("\n")[0] == first_line
    assert r.stderr.endswith("\n\nFor more information, try '--help'.\n")
    # A rejected command line starts nothing.
    assert not os.path.exists(os.path.join(env["XDG_CACHE_HOME"], "korin"))


def test_help_shows_the_bound_variables_and_their_values(runner, daemon_bin, env):
    r = run(runner, daemon_bin, dict(env, KORIN_MAX_SECONDS="120", KORIN_ACTIVATION_MODE="tap-to-toggle"),
            "listen", "--help")
    assert r.returncode == 0
    assert "[env: KORIN_MAX_SECONDS=120]" in r.stdout
    assert "[env: KORIN_ACTIVATION_MODE=tap-to-toggle]" in r.stdout
    assert "[env: KORIN_VAD_SILENCE_SECS=]" in r.stdout


def test_command_line_beats_an_unusable_variable(runner, daemon_bin, env):
    p = start_listen(runner, daemon_bin, dict(env, KORIN_MAX_SECONDS="abc"), "--max-seconds", "60")
    assert wait_for_pid_file(pid_file(env), p), p.transcript()
    p.kill()


def test_listen_variables_do_not_touch_other_subcommands(runner, daemon_bin, env):
    bad = dict(env, KORIN_MAX_SECONDS="abc", KORIN_ACTIVATION_MODE="nope", KORIN_EMIT_TRANSCRIPTS="maybe")
    r = run(runner, daemon_bin, bad, "devices")
    assert r.returncode != 2, r.stderr
    assert "error: invalid value" not in r.stderr


def test_second_listen_is_refused_with_the_first_ones_pid(runner, daemon_bin, env):
    first = start_listen(runner, daemon_bin, env)
    assert wait_for_pid_file(pid_file(env), first), first.transcript()
    second = run(runner, daemon_bin, env, "listen", "--print-only")
    assert second.returncode == 1
    assert second.stderr == (f"Error: korin-daemon already running as PID {first.pid} — "
                             "only one daemon per user session is supported\n")
    assert read_file(pid_file(env)) == f"{first.pid}\n"
    assert first.proc.poll() is None


def test_leftover_pid_file_is_taken_over(runner, daemon_bin, env):
    path = pid_file(env)
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write("999999999 stale\n")
    p = start_listen(runner, daemon_bin, env)
    assert wait_for_pid_file(path, p), p.transcript()


def test_relative_cache_home_falls_back_to_home(runner, daemon_bin, env):
    p = start_listen(runner, daemon_bin, dict(env, XDG_CACHE_HOME="relative/cache"))
    assert wait_for_pid_file(pid_file(env, os.path.join(env["HOME"], ".cache")), p), p.transcript()


def test_state_dir_failure_prints_the_error_chain(runner, daemon_bin, env, tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("")
    r = run(runner, daemon_bin, dict(env, XDG_CACHE_HOME=str(blocker)), "listen", "--print-only")
    assert r.returncode == 1
    assert r.stderr == (f"Error: acquire daemon lock: create {blocker}/korin\n\nCaused by:\n"
                        "    Not a directory (os error 20)\n")


def stdout_after_kill(proc):
    proc.kill()
    proc.wait()
    return proc.stdout_lines


def test_hotkey_warnings_come_first_quick_then_enhanced(runner, daemon_bin, env):
    p = start_listen(runner, daemon_bin, env, "--key", "a", "--enhanced-key", "ctrl+shift")
    first = p.wait_line("daemon.hotkey")
    assert " WARN daemon.hotkey: hotkey is a bare key with no modifier;" in first
    assert first.endswith(" flag=--key input=a canonical=A fallback=f8")
    second = p.wait_line("daemon.hotkey")
    assert second.endswith(" flag=--enhanced-key input=ctrl+shift error=Hotkey needs a key — `ctrl+shift` only "
                           "has modifiers without a main key. fallback=f8")
    assert "\x1b" not in first + second
    assert p.stdout_lines[:2] == [first, second]


@pytest.mark.parametrize("log_filter, shown", [
    (None, True),
    ("warn", True),
    ("", False),
    ("error", False),
    ("error,daemon.hotkey=warn", True),
    ("warn,not a directive!", True),  # one invalid directive: the whole value becomes "info"
    ("error,not a directive!", True),
    ("inf", True),  # a misspelt level is invalid too, not a target that hides every other line
])
def test_log_filter(runner, daemon_bin, env, log_filter, shown):
    e = dict(env, NO_COLOR="1")
    if log_filter is not None:
        e["KORIN_LOG"] = log_filter
    p = start_listen(runner, daemon_bin, e, "--key", "ctrl+f13")
    assert wait_for_pid_file(pid_file(env), p), p.transcript()
    # Only the start-up warning of the hotkey option; the listener's own warning about a
    # missing display may or may not have come before the kill.
    lines = [line for line in stdout_after_kill(p) if "daemon.hotkey: hotkey could not be bound" in line]
    assert len(lines) == (1 if shown else 0), lines


@pytest.mark.parametrize("args, warned", [
    ([], True),
    (["--embedded-n-gpu-layers", "0"], False),
    (["--embedded-n-gpu-layers", "-1", "--polish-backend", "remote"], False),
    (["--polish-backend", "remote"], True),
])
def test_gpu_layer_variable_is_read_only_without_the_option(runner, daemon_bin, env, args, warned):
    p = start_listen(runner, daemon_bin, dict(env, KORIN_EMBEDDED_N_GPU_LAYERS="lots"), *args)
    assert wait_for_pid_file(pid_file(env), p), p.transcript()
    lines = [line for line in stdout_after_kill(p) if "polish::embedded" in line]
    expected = [" WARN polish::embedded: invalid embedded GPU layer override; using CPU-only "
                "env=KORIN_EMBEDDED_N_GPU_LAYERS value=lots"] if warned else []
    assert [line.split(" ", 1)[1] for line in lines] == expected


def test_closed_stdout_ends_the_process_by_sigpipe(daemon_bin, env):
    r, w = os.pipe()
    os.close(r)
    try:
        # Started with SIGPIPE ignored, so only the daemon's own reset can make the write fatal.
        proc = subprocess.run([daemon_bin, "--version"], env=env, stdout=w, stderr=subprocess.PIPE, timeout=30,
                              restore_signals=False,
                              preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    finally:
        os.close(w)
    assert proc.returncode == -signal.SIGPIPE
    assert proc.stderr == b""


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["help", "record"], ["listen", "--help"], ["devices"]],
                         ids=["help", "version", "help-record", "listen-help", "devices"])
def test_output_that_cannot_be_written_is_a_failure(daemon_bin, env, args):
    with open("/dev/full", "w") as full:
        proc = subprocess.run([daemon_bin, *args], env=env, stdout=full, stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode().startswith("Error: write standard output"), proc.stderr
    assert b"No space left on device" in proc.stderr


NOBODY = 65534


@pytest.mark.parametrize("owner, mode, problem", [
    (NOBODY, 0o777, f"is owned by uid {NOBODY}, not by this user (uid {os.geteuid()})"),
    (NOBODY, 0o700, f"is owned by uid {NOBODY}, not by this user (uid {os.geteuid()})"),
    (None, 0o777, "is writable by group or others (mode 0777)"),
    (None, 0o720, "is writable by group or others (mode 0720)"),
    (None, 0o702, "is writable by group or others (mode 0702)"),
], ids=["foreign-0777", "foreign-0700", "own-0777", "own-group-writable", "own-other-writable"])
def test_a_state_directory_others_control_is_refused(runner, daemon_bin, env, owner, mode, problem):
    state = os.path.join(env["XDG_CACHE_HOME"], "korin")
    os.mkdir(state)
    os.chmod(state, mode)
    if owner is not None:
        os.chown(state, owner, owner)
    r = run(runner, daemon_bin, env, "listen", "--print-only", "--no-polish")
    assert r.returncode == 1
    assert r.stderr == f"Error: acquire daemon lock: state directory {state} {problem}\n"
    assert os.listdir(state) == []


@pytest.mark.parametrize("mode", [0o700, 0o755, 0o750])
def test_a_state_directory_of_our_own_is_accepted_and_keeps_its_mode(runner, daemon_bin, env, mode):
    state = os.path.join(env["XDG_CACHE_HOME"], "korin")
    os.mkdir(state)
    os.chmod(state, mode)
    p = start_listen(runner, daemon_bin, env)
    assert wait_for_pid_file(pid_file(env), p), p.transcript()
    assert os.stat(state).st_mode & 0o7777 == mode


def test_a_new_state_directory_is_private_whatever_the_umask(daemon_bin, env):
    p = subprocess.Popen([daemon_bin, "listen", "--print-only", "--no-polish"], env=dict(
        env, KORIN_FIXTURE_TRANSCRIPT="fixture text"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, umask=0)
    try:
        path = pid_file(env)
        deadline = time.monotonic() + 60
        while read_file(path) != f"{p.pid}\n" and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert read_file(path) == f"{p.pid}\n", p.stderr.read1() if p.poll() is not None else "no pid file"
        assert os.stat(os.path.dirname(path)).st_mode & 0o7777 == 0o700
    finally:
        p.kill()
        p.wait()


def test_a_symlinked_state_directory_is_refused_and_its_target_untouched(runner, daemon_bin, env, tmp_path):
    """Another user may plant the name in a cache directory shared with them."""
    target = tmp_path / "private"
    target.mkdir(mode=0o700)
    (target / "korin.sock").write_text("keep me\n")
    state = os.path.join(env["XDG_CACHE_HOME"], "korin")
    os.symlink(target, state)
    r = run(runner, daemon_bin, dict(env, KORIN_FIXTURE_TRANSCRIPT="fixture text"), "listen", "--print-only",
            "--no-polish")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error: acquire daemon lock: state directory {state} is a symbolic link\n"
    assert os.listdir(target) == ["korin.sock"]
    assert (target / "korin.sock").read_text() == "keep me\n"


def test_a_symlink_above_the_state_directory_is_followed(runner, daemon_bin, env, tmp_path):
    real = tmp_path / "real-cache"
    real.mkdir(mode=0o700)
    link = tmp_path / "cache-link"
    os.symlink(real, link)
    env = dict(env, XDG_CACHE_HOME=str(link))
    p = start_listen(runner, daemon_bin, env)
    assert wait_for_pid_file(os.path.join(real, "korin", "korin.pid"), p), p.transcript()
    p.wait_line("ipc socket: " + os.path.join(link, "korin", "korin.sock"))
    assert request(env, {"op": "ping"}) == {"ok": True}


def test_a_symlinked_pid_file_is_refused_and_its_target_untouched(runner, daemon_bin, env, tmp_path):
    state = os.path.join(env["XDG_CACHE_HOME"], "korin")
    os.mkdir(state, 0o700)
    target = tmp_path / "precious"
    target.write_text("keep me\n")
    os.symlink(target, pid_file(env))
    p = start_listen(runner, daemon_bin, env)
    try:
        assert p.wait(timeout=60) == 1
    finally:
        p.kill()
        assert target.read_text() == "keep me\n"
    assert p.stderr_lines == ["Error: acquire daemon lock: io: Too many levels of symbolic links (os error 40)"]
