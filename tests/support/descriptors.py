"""Open file descriptors seen through /proc: a process's own, and those of another that a
program it starts would inherit."""

import os
import time

O_CLOEXEC = 0o2000000


def own_descriptors():
    """The calling process's open descriptors, sorted. Call it before opening anything."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))
        except OSError:  # the descriptor of the listing itself, closed by now
            continue
        found.append(int(name))
    return sorted(found)


def inheritable_descriptors(pid):
    """The descriptors above 2 of process `pid` without close-on-exec, each with what it is."""
    found = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed meanwhile
            continue
        if not flags & O_CLOEXEC:
            found[fd] = target
    return found


def lasting_inheritable_descriptors(pid, timeout=20):
    """The inheritable descriptors of `pid` once it holds none, or those it still holds after
    `timeout` seconds. In the sanitizer build the runtime checks memory through a pipe opened
    without close-on-exec, on any thread and for a moment (on each first check of an object's
    dynamic type): such a pipe is gone again, while a descriptor that leaked stays."""
    deadline = time.monotonic() + timeout
    while True:
        found = inheritable_descriptors(pid)
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.02)
