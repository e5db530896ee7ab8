#!/usr/bin/env python3
"""Idle cost of `korin-daemon listen` in fixture mode: CPU ticks over a quiet window (target 0)
and resident memory. Usage: idle_listen.py [DAEMON_BIN] [SECONDS]"""

import os
import subprocess
import sys
import tempfile
import time


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    daemon = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KORIN_DAEMON_BIN", "build/release/korin-daemon/korin-daemon")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with tempfile.TemporaryDirectory() as tmp:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KORIN_FIXTURE_TRANSCRIPT": "idle"}
        for name in ("HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            env[name] = os.path.join(tmp, name.lower())
            os.makedirs(env[name], mode=0o700)
        proc = subprocess.Popen([daemon, "listen"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in proc.stdout:
                if line.startswith("ipc socket: "):
                    break
            time.sleep(1.0)  # let start-up settle
            before = cpu_ticks(proc.pid)
            time.sleep(seconds)
            ticks = cpu_ticks(proc.pid) - before
            print(f"idle listen over {seconds:.0f} s: {ticks} CPU ticks (target 0), RSS {rss_kib(proc.pid)} KiB")
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
