"""Starting `korin-daemon listen` in a test environment and talking to its control socket."""

import json
import os
import socket

FIXTURE = "hello world"


def state_dir(env):
    return os.path.join(env["XDG_CACHE_HOME"], "korin")


def socket_path(env):
    return os.path.join(state_dir(env), "korin.sock")


def start_listen(runner, daemon_bin, env, *args, fixture=FIXTURE, ready=True):
    """Starts listen (in fixture mode unless fixture is None); waits for the socket line."""
    env = dict(env)
    if fixture is not None:
        env["KORIN_FIXTURE_TRANSCRIPT"] = fixture
    proc = runner.start([daemon_bin, "listen", *args], env)
    if ready:
        proc.wait_line("ipc socket: ", timeout=20)
    return proc


def request(env, payload, timeout=5.0):
    """One request on the control socket; gives the decoded reply. Retries while it is not bound yet."""
    import time
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(socket_path(env))
                s.sendall((json.dumps(payload) + "\n").encode())
                data = b""
                while not data.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return json.loads(data)
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def action(line):
    """An action record as (action, expected_effect, outcome, reason, hotkey or None); None for other lines."""
    prefix = "[evt-telemetry] "
    if not line.startswith(prefix):
        return None
    record = json.loads(line[len(prefix):])
    if record["kind"] != "action_effect":
        return None
    fields = {name: value["value"] for name, value in record["fields"]}
    return (fields["action"], fields["expected_effect"], fields["action_outcome"], fields["reason"],
            fields.get("hotkey"))


def session_lines(lines):
    """Protocol lines of the fixture sessions: action records as tuples, log lines dropped."""
    out = []
    for line in lines:
        rec = action(line)
        if rec is not None:
            out.append(rec)
        elif line.startswith(("[evt] ", "● ", "final ⟶ ", "✓ ", "(empty")):
            out.append(line)
    return out


def start_xvfb_without_record(timeout=15.0):
    """A private Xvfb lacking RECORD. The "-extension RECORD" must come after any "+extension":
    Xvfb turns RECORD back on when another extension is enabled after it."""
    import select
    import subprocess
    import time
    from korin_testing import XServer

    r, w = os.pipe()
    argv = ["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
            "+extension", "XTEST", "-extension", "RECORD"]
    proc = subprocess.Popen(argv, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(w)
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                raise RuntimeError("Xvfb did not report a display")
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError("Xvfb exited before reporting a display")
            data += chunk
    except Exception:
        proc.kill()
        raise
    finally:
        os.close(r)
    return XServer(proc, ":" + data.decode().strip())
