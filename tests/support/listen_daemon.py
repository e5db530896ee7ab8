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
        proc.wait_line("ipc socket: ", timeout=60)
    return proc


def request(env, payload, timeout=30.0):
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
