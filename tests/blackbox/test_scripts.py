"""`scripts/run-daemon.sh` in a stand-in clone (no real build: `cmake` is a stub that prints what a
build prints), and the commands the README shows."""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import pytest  # noqa: E402

from http_server import HttpServer, Route, unreachable_url  # noqa: E402
from listen_daemon import request  # noqa: E402
from whisper_fixture import synthetic_model  # noqa: E402

SOURCE = os.environ["KORIN_SOURCE_DIR"]
BUILD = os.environ["KORIN_BUILD_DIR"]

# What the stub prints for a build: Ninja's progress lines, or a compiler error and Ninja's failure.
STUB_CMAKE = """#!/bin/sh
echo "$*" >>"$STUB_LOG"
case " $* " in
  *" --build "*)
    echo "[1/2] Building CXX object korin-cli/CMakeFiles/korin.dir/src/main.cpp.o"
    if [ -n "$STUB_BUILD_ERROR" ]; then
      echo "FAILED: korin-cli/CMakeFiles/korin.dir/src/main.cpp.o"
      echo "$STUB_BUILD_ERROR"
      exit 1
    fi
    echo "[2/2] Linking CXX executable korin-cli/korin"
    ;;
esac
"""
BUILD_LINES = ["[1/2] Building CXX object korin-cli/CMakeFiles/korin.dir/src/main.cpp.o",
               "[2/2] Linking CXX executable korin-cli/korin"]


@pytest.fixture
def host():
    with HttpServer() as server:
        yield server


@pytest.fixture
def clone(tmp_path, env, host):
    """A clone holding the real script, a setup stand-in and this build's programs where a release
    build puts them; the client is the test build whose model host is the loopback one."""
    root = tmp_path / "clone"
    (root / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(SOURCE, "scripts", "run-daemon.sh"), root / "scripts")
    (root / "scripts" / "setup.sh").write_text("#!/bin/sh\n")
    (root / "scripts" / "setup.sh").chmod(0o755)
    for program, built in (("korin-cli/korin", os.path.join(BUILD, "korin-cli", "korin-test-seam")),
                           ("korin-daemon/korin-daemon", os.environ["KORIN_DAEMON_BIN"])):
        (root / "build" / "release" / program).parent.mkdir(parents=True)
        (root / "build" / "release" / program).symlink_to(built)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "cmake").write_text(STUB_CMAKE)
    (stubs / "cmake").chmod(0o755)
    env.update(PATH=f"{stubs}:/usr/bin:/bin", STUB_LOG=str(tmp_path / "cmake.log"),
               KORIN_TEST_MODEL_BASE_URL=host.url("/models"), KORIN_TEST_MODEL_PINS="")
    return root


def script(clone):
    return [str(clone / "scripts" / "run-daemon.sh")]


def installed(env):
    return os.path.join(env["HOME"], ".local", "bin")


def test_the_build_shows_its_progress_and_the_programs_are_installed(runner, clone, env):
    r = runner.run([*script(clone), "--version"], env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "korin-daemon 1.0.0-beta.6\n"
    lines = r.stderr.splitlines()
    assert [line for line in lines if line.startswith("[")] == BUILD_LINES
    assert f"run-daemon: korin and korin-daemon installed in {installed(env)}" in lines
    # Not on this PATH: the script says how to put it there.
    assert 'run-daemon: add it to PATH with: export PATH="$HOME/.local/bin:$PATH"' in lines
    for program, version in (("korin", "korin-cli 1.0.0-beta.6\n"), ("korin-daemon", "korin-daemon 1.0.0-beta.6\n")):
        assert runner.run([os.path.join(installed(env), program), "--version"], env).stdout == version
    log = open(env["STUB_LOG"]).read().splitlines()
    assert log[0] == "--preset release"
    assert log[1].startswith("--build --preset release ")

    # Once the directory is on PATH, the installed names run as the README writes them.
    env = dict(env, PATH=f"{installed(env)}:{env['PATH']}")
    r = runner.run([*script(clone), "--version"], env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert not [line for line in r.stderr.splitlines() if "add it to PATH" in line]
    assert runner.run(["korin", "where"], env).stdout == os.path.join(env["XDG_CACHE_HOME"], "korin", "models\n")


def test_a_failed_build_shows_its_error_and_starts_nothing(runner, clone, env):
    error = "korin-cli/src/main.cpp:3:1: error: expected ';' before '}' token"
    r = runner.run([*script(clone), "listen", "--no-polish"], dict(env, STUB_BUILD_ERROR=error), timeout=60)
    assert r.returncode != 0
    assert error in r.stderr.splitlines()
    assert r.stdout == ""
    assert not os.path.exists(installed(env))


@pytest.mark.parametrize("on_disk", ["none", "empty", "whole"])
def test_init_is_asked_every_time_and_replaces_a_file_it_cannot_use(runner, clone, env, host, on_disk):
    model = synthetic_model("tiny").read_bytes()
    host.routes["/models/ggml-tiny.bin"] = Route(model)
    dest = os.path.join(env["XDG_CACHE_HOME"], "korin", "models", "ggml-tiny.bin")
    os.makedirs(os.path.dirname(dest))
    if on_disk != "none":
        open(dest, "wb").write(model if on_disk == "whole" else b"")
    proc = runner.start([*script(clone), "listen", "--model", "tiny", "--no-polish"], env)
    if on_disk == "whole":
        proc.wait_line("✓ model already present (not verified: no pinned checksum)", stream="stderr", timeout=60)
    proc.wait_line("ipc socket: ", timeout=120)
    assert len(host.requests) == (0 if on_disk == "whole" else 1)
    assert open(dest, "rb").read() == model
    assert request(env, {"op": "shutdown"}) == {"ok": True}
    assert proc.wait(timeout=60) == 0, proc.transcript()


@pytest.mark.parametrize("on_disk", ["loadable", "not-a-model", "none"])
def test_offline_the_daemon_starts_with_a_loadable_file_kept_in_place(runner, clone, env, on_disk):
    """No network, and a file in place that is not the pinned model (one built elsewhere, say)."""
    model = synthetic_model("tiny").read_bytes()
    env.update(KORIN_TEST_MODEL_BASE_URL=unreachable_url(), KORIN_TEST_MODEL_PINS="tiny=" + "0" * 64)
    dest = os.path.join(env["XDG_CACHE_HOME"], "korin", "models", "ggml-tiny.bin")
    os.makedirs(os.path.dirname(dest))
    before = {"loadable": model, "not-a-model": b"stale", "none": None}[on_disk]
    if before is not None:
        open(dest, "wb").write(before)
    command = [*script(clone), "listen", "--model", "tiny", "--no-polish"]
    if on_disk == "loadable":
        proc = runner.start(command, env)
        proc.wait_line("run-daemon: starting the daemon with the model file kept in place", stream="stderr",
                       timeout=60)
        proc.wait_line("ipc socket: ", timeout=120)
        assert request(env, {"op": "shutdown"}) == {"ok": True}
        assert proc.wait(timeout=60) == 0, proc.transcript()
    else:
        r = runner.run(command, env, timeout=60)
        assert r.returncode == 1, r.stderr
        assert "\nCaused by:\n    http error: Failed to connect to 127.0.0.1 port " in r.stderr
        assert r.stdout == ""  # the daemon never ran
    assert (open(dest, "rb").read() if before is not None else os.path.exists(dest)) == (before or False)


def readme_commands():
    """The commands the README shows: indented lines and `quoted` texts that start with a program
    or a path of this tree (spaces folded, comments and prompts dropped)."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    found = re.findall(r"^    (\S.*)$", text, re.M) + re.findall(r"`([^`]+)`", text)
    commands = []
    for raw in found:
        command = " ".join(raw.split())
        words = command.split()
        while words and re.fullmatch(r"[A-Z_]+=\S*", words[0]):  # FUZZ_SECONDS=600 fuzz/run.sh
            words = words[1:]
        # A pattern such as bench/*.cpp names files, not a command.
        if words and (words[0] in ("korin", "korin-daemon") or re.fullmatch(r"(scripts|bench|fuzz|\.ci)/[\w./-]+", words[0])):
            commands.append(words)
    return commands


def test_the_readme_shows_the_commands_it_needs():
    first = [" ".join(words) for words in readme_commands()]
    assert "scripts/run-daemon.sh listen --no-polish" in first
    assert "scripts/test.sh" in first
    assert "korin status" in first


@pytest.mark.parametrize("words", readme_commands(), ids=" ".join)
def test_every_command_the_readme_shows_exists_as_written(runner, env, words):
    if words[0] in ("korin", "korin-daemon"):
        program = os.environ["KORIN_CLI_BIN" if words[0] == "korin" else "KORIN_DAEMON_BIN"]
        # The parser takes the whole line up to the help request: every word of it must be valid.
        r = runner.run([program, *words[1:], "--help"], env)
        assert r.returncode == 0, r.stderr
    else:
        path = os.path.join(SOURCE, words[0])
        assert os.path.isfile(path) and os.access(path, os.X_OK), path
