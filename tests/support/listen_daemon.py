"""Starting `korin-daemon listen` in a test environment, talking to its control socket and reading
its standard output as a front end does."""

import json
import os
import re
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


# How the daemon's own lines on standard output begin, as a reader of them knows it: the
# protocol's prefixes, the status lines' marks, the other progress lines' first words and a log
# line's timestamp.
OWN_STARTS = ("[evt]", "[evt-telemetry]", "[lvl]", "[partial]", "[timing]", "raw ⟶", "translated ⟶",
              "translate-failed ⟶", "polish-failed ⟶", "final ⟶", "✓", "⚠", "●", "○", "transcribing…",
              "translating…", "(empty ", "(silent ", "finishing dictation ", "  captured ", "recording in ",
              "korin-daemon listening ", "ipc socket: ", "Hint: ", "default input: ", "all input devices:", "  [",
              "<unknown time>")
_TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT")


def read_back(output):
    """The daemon's lines in `output`, split where str.splitlines() splits: a line that begins
    with a backslash continues the one before, that backslash dropped; one that begins with a
    start is one of the daemon's own; any other continues the one before as it is."""
    lines, pending = [], ""
    for physical in output.splitlines(keepends=True):
        body = physical.splitlines()[0]
        own = not body.startswith("\\") and (body.startswith(OWN_STARTS) or _TIMESTAMP.match(body))
        if own or not lines:
            lines.append(body)
        else:
            lines[-1] += pending + body.removeprefix("\\")
        pending = physical[len(body):]
    return lines
