"""Helpers for black-box tests: isolated environments, processes with line readers, Xvfb."""

import os
import queue
import select
import shutil
import signal
import subprocess
import threading
import time

# Variables of the developer's machine that must not leak into a test.
_DROP = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
    "DBUS_SESSION_BUS_ADDRESS", "KORIN_LOG", "NO_COLOR", "OLLAMA_HOST",
)


def isolated_env(tmp_path, **extra):
    """A process environment whose HOME and XDG directories live under tmp_path."""
    env = {k: v for k, v in os.environ.items() if k not in _DROP and not k.startswith("KORIN_") or k.endswith("_BIN")}
    dirs = {
        "HOME": tmp_path / "home",
        "XDG_CACHE_HOME": tmp_path / "cache",
        "XDG_DATA_HOME": tmp_path / "data",
        "XDG_RUNTIME_DIR": tmp_path / "run",
        "TMPDIR": tmp_path / "tmp",
    }
    for key, path in dirs.items():
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
        env[key] = str(path)
    env["GGML_NO_BACKTRACE"] = "1"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def end_server(proc, grace=5.0):
    """Ends a server process started with Popen: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Process:
    """A started program whose stdout and stderr are read line by line on reader threads."""

    def __init__(self, argv, env, stdin=None, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.PIPE if stdin is None else stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.stdout_lines = []
        self.stderr_lines = []
        self._queues = {"stdout": queue.Queue(), "stderr": queue.Queue()}
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, "stdout", self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, "stderr", self.stderr_lines), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, name, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            sink.append(line)
            self._queues[name].put(line)
        self._queues[name].put(None)

    @property
    def pid(self):
        return self.proc.pid

    def wait_line(self, predicate, stream="stdout", timeout=60.0):
        """Returns the first not-yet-consumed line of `stream` for which predicate(line) holds.

        `predicate` may be a string (substring match). Raises AssertionError on time-out or EOF."""
        if isinstance(predicate, str):
            needle = predicate
            predicate = lambda line: needle in line  # noqa: E731
        deadline = time.monotonic() + timeout
        q = self._queues[stream]
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting on {stream}; got so far:\n" + self.transcript())
            try:
                line = q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                q.put(None)
                raise AssertionError(f"{stream} closed while waiting; got:\n" + self.transcript())
            if predicate(line):
                return line

    def wait(self, timeout=60.0):
        """Waits for exit; returns the status (negative for a signal). Reader threads are drained."""
        rc = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def send_signal(self, sig):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)

    def transcript(self):
        return ("--- stdout\n" + "\n".join(self.stdout_lines) +
                "\n--- stderr\n" + "\n".join(self.stderr_lines))


class ProcessRunner:
    """Starts processes for one test and always kills them afterwards."""

    def __init__(self):
        self._procs = []

    def start(self, argv, env, **kw):
        p = Process([str(a) for a in argv], env, **kw)
        self._procs.append(p)
        return p

    def run(self, argv, env, timeout=30.0, input=None, cwd=None):
        """Runs to completion; returns subprocess.CompletedProcess with text output."""
        return subprocess.run([str(a) for a in argv], env=env, input=input, capture_output=True,
                              timeout=timeout, text=True, cwd=cwd)

    def kill_all(self):
        for p in self._procs:
            p.kill()


class XServer:
    """A private Xvfb on a free display number, with RECORD and XTEST."""

    def __init__(self, proc, display):
        self.proc = proc
        self.display = display

    @classmethod
    def start(cls, record=True, timeout=15.0):
        if shutil.which("Xvfb") is None:
            raise RuntimeError("Xvfb is not installed (scripts/setup.sh installs it)")
        r, w = os.pipe()
        argv = ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
                # RECORD last: enabling any extension after "-extension RECORD" turns it back on.
                "+extension", "XTEST", "+extension" if record else "-extension", "RECORD"]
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
        server = cls(proc, ":" + data.decode().strip())
        # Exact key counts: no autorepeat.
        subprocess.run(["xset", "-display", server.display, "r", "off"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return server

    def env(self, base):
        e = dict(base)
        e["DISPLAY"] = self.display
        return e

    def stop(self):
        end_server(self.proc)
