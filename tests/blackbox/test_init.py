"""`korin init` against a loopback file host, through the test build whose model host and
catalogue come from the environment."""

import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from http_server import HttpServer, Route, make_test_ca, unreachable_url  # noqa: E402
from listen_daemon import request  # noqa: E402
from whisper_fixture import synthetic_model  # noqa: E402

CONTENT = bytes((i * 7919 + (i >> 11)) & 0xFF for i in range(3 * 1024 * 1024 + 123))
DIGEST = hashlib.sha256(CONTENT).hexdigest()


@pytest.fixture
def seam_bin():
    path = os.path.join(os.environ["KORIN_BUILD_DIR"], "korin-cli", "korin-test-seam")
    assert os.path.exists(path), "the test build of korin is missing: " + path
    return path


@pytest.fixture
def host():
    with HttpServer() as server:
        yield server


@pytest.fixture
def init(runner, seam_bin, env, host):
    def run(model, pins=None, extra_env=None, prefix=(), timeout=120, base_url=None, cwd=None):
        pins = {"pinned": DIGEST} if pins is None else pins
        e = dict(env, KORIN_TEST_MODEL_BASE_URL=base_url or host.url("/models"),
                 KORIN_TEST_MODEL_PINS=",".join(f"{k}={v}" for k, v in pins.items()))
        e.update(extra_env or {})
        return runner.run([*prefix, seam_bin, "init", "--model", model], e, timeout=timeout, cwd=cwd)
    return run


def models(env):
    return os.path.join(env["XDG_CACHE_HOME"], "korin", "models")


def percent_lines(out):
    return [line for line in out.splitlines() if re.fullmatch(r" {2}[ \d]{3}%  \(\d+ / \d+ bytes\)", line)]


def test_pinned_download(init, host, env):
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    r = init("pinned")
    assert r.returncode == 0, r.stderr
    dest = os.path.join(models(env), "ggml-pinned.bin")
    lines = r.stdout.splitlines()
    assert lines[:2] == [f"downloading {host.url('/models/ggml-pinned.bin')}  (SHA-256 verified)", f"→ {dest}"]
    progress = percent_lines(r.stdout)
    assert progress[-1] == f"  100%  ({len(CONTENT)} / {len(CONTENT)} bytes)"
    assert len(progress) == len(set(progress)), "a percentage is printed once"
    assert lines[-4:-1] == ["  SHA-256 verified", f"✓ model ready at {dest}", "  start the daemon with:"]
    assert open(dest, "rb").read() == CONTENT
    assert os.listdir(models(env)) == ["ggml-pinned.bin"]
    assert host.requests[0][2]["user-agent"] == "korin/1.0.0-beta.6"


SCRIPT = os.path.join(os.environ["KORIN_SOURCE_DIR"], "scripts", "run-daemon.sh")


@pytest.mark.parametrize("daemon_on_path, where, command", ids=["installed", "in-the-clone", "elsewhere"], argvalues=[
    (True, "tmp", "korin-daemon listen --model pinned --no-polish"),
    (False, "source", "scripts/run-daemon.sh listen --model pinned --no-polish"),
    (False, "tmp", SCRIPT + " listen --model pinned --no-polish"),
])
def test_the_start_command_is_the_one_that_runs_from_here(init, host, env, tmp_path, daemon_bin, daemon_on_path,
                                                          where, command):
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if daemon_on_path:
        (bin_dir / "korin-daemon").symlink_to(daemon_bin)
    cwd = os.environ["KORIN_SOURCE_DIR"] if where == "source" else str(tmp_path)
    r = init("pinned", extra_env={"PATH": f"{bin_dir}:/usr/bin:/bin"}, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["  start the daemon with:", "    " + command]
    assert os.access(SCRIPT, os.X_OK)


def test_the_printed_start_command_runs_as_printed_on_a_fresh_machine(init, host, env, tmp_path, runner, daemon_bin):
    """A machine with the programs installed and no polish model: the command starts the daemon."""
    host.routes["/models/ggml-tiny.bin"] = Route(synthetic_model("tiny").read_bytes())
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "korin-daemon").symlink_to(daemon_bin)
    env = dict(env, PATH=f"{bin_dir}:/usr/bin:/bin")
    r = init("tiny", extra_env={"PATH": env["PATH"]}, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    command = r.stdout.splitlines()[-1].strip()
    proc = runner.start(["sh", "-c", command], env, cwd=str(tmp_path))
    proc.wait_line("ipc socket: ", timeout=120)
    assert request(env, {"op": "shutdown"}) == {"ok": True}
    assert proc.wait(timeout=60) == 0, proc.transcript()


def test_unpinned_download_without_length(init, host, env):
    big = CONTENT * 8  # 24 MiB: two byte-count lines at 10 MiB steps
    host.routes["/models/ggml-other.bin"] = Route(big, length=False)
    r = init("other")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == (
        f"downloading {host.url('/models/ggml-other.bin')}  (no pinned checksum for `other`)")
    counts = [int(m.group(1)) for m in re.finditer(r"^  (\d+) bytes$", r.stdout, re.M)]
    assert len(counts) == 2 and counts[0] >= 10485760 and counts[1] - counts[0] >= 10485760
    assert "SHA-256 verified" not in r.stdout
    assert not percent_lines(r.stdout)
    assert open(os.path.join(models(env), "ggml-other.bin"), "rb").read() == big


@pytest.mark.parametrize("ranges, resumed", [("honour", True), ("ignore", False), ("wrong", False),
                                            ("whole-206", False)])
def test_resume(init, host, env, ranges, resumed):
    os.makedirs(models(env))
    with open(os.path.join(models(env), "ggml-pinned.bin.partial"), "wb") as f:
        f.write(CONTENT[:1000])
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT, ranges=ranges)
    r = init("pinned")
    assert r.returncode == 0, r.stderr
    assert host.requests[0][2].get("range") == "bytes=1000-"
    assert ("  resuming from 1000 bytes" in r.stdout.splitlines()) == resumed
    assert open(os.path.join(models(env), "ggml-pinned.bin"), "rb").read() == CONTENT


@pytest.mark.parametrize("model", ["pinned", "other"])
def test_a_206_with_the_whole_file_to_a_plain_request_is_a_fresh_download(init, host, env, model):
    host.routes[f"/models/ggml-{model}.bin"] = Route(CONTENT, ranges="whole-206")
    r = init(model)
    assert r.returncode == 0, r.stderr
    assert len(host.requests) == 1 and "range" not in host.requests[0][2]
    assert ("  SHA-256 verified" in r.stdout.splitlines()) == (model == "pinned")
    assert os.listdir(models(env)) == [f"ggml-{model}.bin"]
    assert open(os.path.join(models(env), f"ggml-{model}.bin"), "rb").read() == CONTENT


def test_cut_off_body_keeps_the_partial_and_the_next_run_resumes(init, host, env):
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT, cut_at=1_000_000)
    r = init("pinned")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: failed to download {host.url('/models/ggml-pinned.bin')}\n\n"
                               "Caused by:\n    http error: ")
    partial = os.path.join(models(env), "ggml-pinned.bin.partial")
    assert os.path.getsize(partial) == 1_000_000
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    r = init("pinned")
    assert r.returncode == 0, r.stderr
    assert "  resuming from 1000000 bytes" in r.stdout.splitlines()
    assert not os.path.exists(partial)


@pytest.mark.parametrize("route", ids=["silent", "stalled", "trickle"], argvalues=[
    Route(CONTENT, silent=True),
    Route(CONTENT, stall_at=10240),
    Route(CONTENT, stall_at=10240, trickle_every=3),
])
def test_a_stalled_transfer_ends_and_the_next_run_resumes(init, host, env, route):
    host.routes["/models/ggml-pinned.bin"] = route
    # The stall limit comes down from a minute to two seconds, so the test takes seconds.
    r = init("pinned", extra_env={"KORIN_TEST_STALL_SECS": "2"}, timeout=40)
    assert r.returncode == 1
    assert r.stderr == (f"Error: failed to download {host.url('/models/ggml-pinned.bin')}\n\nCaused by:\n    "
                        "http error: Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds\n")
    if route.trickle_every is not None:
        assert route.sent > route.stall_at, "the trickle never started"
    partial = os.path.join(models(env), "ggml-pinned.bin.partial")
    if route.sent == 0:
        assert not os.path.exists(partial)
    else:
        assert open(partial, "rb").read() == CONTENT[:route.sent]

    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    r = init("pinned")
    assert r.returncode == 0, r.stderr
    assert (f"  resuming from {route.sent} bytes" in r.stdout.splitlines()) == (route.sent > 0)
    assert open(os.path.join(models(env), "ggml-pinned.bin"), "rb").read() == CONTENT
    assert os.listdir(models(env)) == ["ggml-pinned.bin"]


@pytest.fixture
def tls_host(tmp_path):
    ca, cert, key = make_test_ca(tmp_path / "tls")
    with HttpServer(cert, key) as server:
        server.ca_file = ca
        yield server


@pytest.mark.parametrize("hops, scheme, resume, trusted, cause", ids=[
    "3-hops", "10-hops", "11-hops", "to-http", "resume-across-hops", "untrusted"], argvalues=[
    (3, "https", False, True, None),
    (10, "https", False, True, None),
    (11, "https", False, True, "http error: too many redirects (more than 10)"),
    (1, "http", False, True, "http error: refused redirect to a non-HTTPS address: {file}"),
    (3, "https", True, True, None),
    (0, "https", False, False, "http error: SSL certificate problem: unable to get local issuer certificate"),
])
def test_https_through_redirects(init, tls_host, env, hops, scheme, resume, trusted, cause):
    file = tls_host.url("/models/ggml-pinned.bin", scheme=scheme)
    tls_host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    # /r{N}/… redirects to /r{N-1}/…, and /r1/… to the file.
    for n in range(1, hops + 1):
        target = tls_host.url(f"/r{n - 1}/ggml-pinned.bin") if n > 1 else file
        tls_host.routes[f"/r{n}/ggml-pinned.bin"] = Route(status=302, location=target)
    first = f"/r{hops}" if hops else "/models"
    if resume:
        os.makedirs(models(env))
        open(os.path.join(models(env), "ggml-pinned.bin.partial"), "wb").write(CONTENT[:1000])
    r = init("pinned", base_url=tls_host.url(first),
             extra_env={"KORIN_TEST_CA_FILE": tls_host.ca_file} if trusted else None)
    dest = os.path.join(models(env), "ggml-pinned.bin")
    if cause is not None:
        assert r.returncode == 1
        assert r.stderr == (f"Error: failed to download {tls_host.url(first + '/ggml-pinned.bin')}\n\n"
                            f"Caused by:\n    {cause.format(file=file)}\n")
        assert not os.path.exists(dest)
        assert len(tls_host.requests) == min(hops, 11)
        return
    assert r.returncode == 0, r.stderr
    assert open(dest, "rb").read() == CONTENT
    assert "  SHA-256 verified" in r.stdout.splitlines()
    assert [path for _, path, _ in tls_host.requests] == [
        f"/r{n}/ggml-pinned.bin" for n in range(hops, 0, -1)] + ["/models/ggml-pinned.bin"]
    # Every hop is asked for the same rest of the file.
    assert {headers.get("range") for _, _, headers in tls_host.requests} == {"bytes=1000-" if resume else None}
    assert ("  resuming from 1000 bytes" in r.stdout.splitlines()) == resume


@pytest.mark.parametrize("route, with_partial, cause", ids=["404", "416", "hostile"], argvalues=[
    (Route(b"Not Found\n", status=404), False, "http error: HTTP 404 Not Found: Not Found"),
    (Route(CONTENT, ranges="refuse"), True, "http error: HTTP 416 Range Not Satisfiable: "),
    (Route(b"\x1b]0;owned\x07" + b"x" * 5000, status=500), False, None),
])
def test_http_failures(init, host, env, route, with_partial, cause):
    if with_partial:
        os.makedirs(models(env))
        open(os.path.join(models(env), "ggml-pinned.bin.partial"), "wb").write(b"abc")
    host.routes["/models/ggml-pinned.bin"] = route
    r = init("pinned")
    assert r.returncode == 1
    head = f"Error: failed to download {host.url('/models/ggml-pinned.bin')}\n\nCaused by:\n    "
    assert r.stderr.startswith(head)
    if cause is not None:
        assert r.stderr == head + cause + "\n"
    else:
        # A hostile error page is capped and cannot reach the terminal's control sequences.
        assert "\x1b" not in r.stderr and "\x07" not in r.stderr
        assert len(r.stderr) < len(head) + 1200
    assert os.listdir(models(env)) == []
    assert r.stdout.splitlines()[-1].startswith("→ ")


def test_digest_mismatch(init, host, env):
    host.routes["/models/ggml-pinned.bin"] = Route(CONTENT)
    r = init("pinned", pins={"pinned": "0" * 64})
    assert r.returncode == 1
    assert r.stderr.endswith(f"    sha256 mismatch for ggml-pinned.bin: expected {'0' * 64}, got {DIGEST} "
                             "(retryable)\n")
    assert "SHA-256 verified" not in r.stdout.replace("(SHA-256 verified)", "")
    assert os.listdir(models(env)) == []


def read_only(directory):
    """A command prefix that runs the program with `directory` mounted read-only (private mount
    namespace; a user namespace when not root)."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is missing")
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    prefix = ["unshare", *flags, "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', directory]
    probe = subprocess.run([*prefix, "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no read-only bind mount here: " + probe.stderr.decode(errors="replace"))
    return prefix


@pytest.mark.parametrize("model, on_disk, writable, line", ids=["pinned", "unpinned", "pinned-read-only"], argvalues=[
    ("pinned", lambda: CONTENT, True, "✓ model already present and verified"),
    ("other", lambda: synthetic_model("tiny").read_bytes(), True,
     "✓ model already present (not verified: no pinned checksum)"),
    ("pinned", lambda: CONTENT, False, "✓ model already present and verified")])
def test_already_present(init, host, env, model, on_disk, writable, line):
    os.makedirs(models(env))
    open(os.path.join(models(env), f"ggml-{model}.bin"), "wb").write(on_disk())
    r = init(model, prefix=() if writable else read_only(models(env)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[2] == line
    assert "  SHA-256 verified" not in r.stdout.splitlines()
    assert host.requests == []
    assert os.listdir(models(env)) == [f"ggml-{model}.bin"]


def cut_model():
    whole = synthetic_model("tiny").read_bytes()
    return whole[:len(whole) // 2]


# What stands at the destination: none of it is a model the daemon could load.
UNUSABLE = {
    "empty": lambda path: open(path, "wb").close(),
    "cut": lambda path: open(path, "wb").write(cut_model()),
    "not-a-model": lambda path: open(path, "wb").write(b"anything"),
    "fifo": os.mkfifo,
}


@pytest.mark.parametrize("model", ["pinned", "other"])
@pytest.mark.parametrize("what", sorted(UNUSABLE))
def test_an_unusable_destination_is_downloaded_afresh(init, host, env, model, what):
    # The unpinned name is served a real model: what a later run must find usable.
    served = CONTENT if model == "pinned" else synthetic_model("tiny").read_bytes()
    host.routes[f"/models/ggml-{model}.bin"] = Route(served)
    os.makedirs(models(env))
    dest = os.path.join(models(env), f"ggml-{model}.bin")
    UNUSABLE[what](dest)
    r = init(model, timeout=30)
    assert r.returncode == 0, r.stderr
    assert not [line for line in r.stdout.splitlines() if "already present" in line]
    assert len(host.requests) == 1
    assert open(dest, "rb").read() == served
    assert os.listdir(models(env)) == [f"ggml-{model}.bin"]


def untimed(text):
    """How long a refused connection took is no part of its error."""
    return re.sub(r" after \d+ ms", "", text)


# A file in place that init would replace, and no network: the file stays byte for byte, the
# error is the one a run without it gives, and init says that it kept the file and whether the
# daemon can load it (status 3 when it can, for a script that starts the daemon anyway).
@pytest.mark.parametrize("model, on_disk, status, verdict", ids=["another-model", "pinned-not-a-model", "unpinned"],
                         argvalues=[
    ("pinned", lambda: synthetic_model("tiny").read_bytes(), 3, ": the daemon's model check accepts it"),
    ("pinned", lambda: b"stale", 1, ", though the daemon's model check rejects it: bad magic"),
    ("other", lambda: b"anything", 1, ", though the daemon's model check rejects it: bad magic"),
])
def test_a_failed_download_keeps_the_file_in_place(init, env, model, on_disk, status, verdict):
    offline = unreachable_url()
    today = init(model, base_url=offline)
    assert today.returncode == 1 and today.stderr.startswith("Error: failed to download "), today.stderr
    dest = os.path.join(models(env), f"ggml-{model}.bin")
    before = on_disk()
    open(dest, "wb").write(before)
    r = init(model, base_url=offline)
    assert open(dest, "rb").read() == before
    assert r.returncode == status, r.stderr
    assert untimed(r.stderr) == f"⚠  kept the file already at {dest}{verdict}\n" + untimed(today.stderr)
    assert r.stdout == today.stdout
    assert os.listdir(models(env)) == [f"ggml-{model}.bin"]


@pytest.mark.parametrize("model", ["pinned", "other"])
def test_a_directory_at_the_destination_is_an_error_naming_it(init, host, env, model):
    dest = os.path.join(models(env), f"ggml-{model}.bin")
    os.makedirs(dest)
    r = init(model)
    assert r.returncode == 1
    assert r.stderr == (f"Error: failed to download {host.url(f'/models/ggml-{model}.bin')}\n\nCaused by:\n"
                        f"    io error on `{dest}`: Is a directory (os error 21)\n")
    assert host.requests == []
    assert os.path.isdir(dest)


@pytest.mark.parametrize("model", ["../../x", "a/b", "a?b", ".hidden", ""])
def test_refused_model_names(init, host, env, tmp_path, model):
    r = init(model)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: invalid model name `")
    assert r.stdout == ""
    assert host.requests == []
    assert not os.path.exists(models(env))
