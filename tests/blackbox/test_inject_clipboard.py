"""A clipboard paste on a desktop as users have one: it counts as done only once the focused
window's own client has fetched the text, whatever a clipboard manager fetches meanwhile; a
window that asks late, with its key event's time, still gets the dictated text; a paste that
no window takes fails and leaves the text on the clipboard; a manager that takes the clipboard
over with the dictated text leaves the paste sent but unconfirmed; and whatever the clipboard
held before (an image, rich text) comes back exactly."""

import os
import signal
import subprocess

import pytest
from Xlib import X, display

from dictation_fixtures import xvfb  # noqa: F401
from inject_probe import Probe, clipboard, probe, seed_clipboard, xenv  # noqa: F401
from listen_daemon import request, session_lines, start_listen
from x_apps import TkText, Xterm, ZenityEntry, focus, wait_until
from x_focus_client import FocusClient
from x_selection import ClipboardManager, SelectionOwner, read_form, targets

NOT_TAKEN = "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard"
TAKEN_OVER = ("⚠  paste could not be confirmed: a clipboard manager took the clipboard over; the text stays on the "
              "clipboard")


@pytest.fixture(scope="module")
def keeper(xvfb):
    """A connection that gives the focus to the cases' windows."""
    d = display.Display(xvfb.display)
    yield d
    d.close()


@pytest.fixture
def windows(xvfb):
    """Makes focus windows (FocusClient options), each focused when made; closes them all."""
    made = []

    def make(**options):
        made.append(FocusClient(xvfb.display, **options))
        return made[-1]

    yield make
    for w in made:
        w.close()


@pytest.fixture
def manager(xvfb):
    m = ClipboardManager(xvfb.display, delay=0.1)
    yield m
    m.close()


@pytest.fixture
def taking_manager(xvfb):
    """Makes a clipboard manager that takes every new clipboard over at once, serving
    takeover(text); closes them all."""
    made = []

    def make(takeover):
        made.append(ClipboardManager(xvfb.display, delay=0, takeover=takeover))
        return made[-1]

    yield make
    for m in made:
        m.close()


def not_taken():
    return {"ok": False, "stage": "worker", "message": NOT_TAKEN, "display": f"inject error in `worker`: {NOT_TAKEN}"}


def test_a_terminal_that_takes_no_paste_gets_no_success_and_the_text_stays(runner, daemon_bin, keeper, xenv, tmp_path):
    # xterm's own Control+V is "literal next": it never asks for the clipboard.
    seed_clipboard(xenv, "copied before")
    term = Xterm(runner, xenv, tmp_path / "out.txt", paste=False)
    focus(keeper, term.window)
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "clipboard", fixture="dictated words")
    start = len(proc.stdout_lines)
    for op in ("press", "release"):
        assert request(xenv, {"op": op, "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done", timeout=30)
    session = session_lines(proc.stdout_lines[start:])
    assert not [line for line in session if isinstance(line, str) and line.startswith("✓ injected")], session
    assert ("pipeline-complete", "text-injected", "failed", "inject-failed", "quick") in session
    failed = proc.wait_line(lambda line: line.startswith("⚠  fixture inject failed"), stream="stderr", timeout=30)
    assert failed == f"⚠  fixture inject failed: inject error in `worker`: {NOT_TAKEN}"
    # The user pastes it by hand: nothing put the earlier text back over it.
    assert clipboard(xenv) == b"dictated words"


@pytest.mark.parametrize("restore", [True, False], ids=["with-restore", "phrase-paste"])
def test_a_clipboard_managers_fetch_is_not_the_paste(probe, xenv, windows, manager, restore):
    windows(paste_delay=None)  # focused, takes no paste
    seed_clipboard(xenv, "copied before")
    assert manager.wait_fetches(1) == ["copied before"]
    assert probe.call("inject", mode="clipboard", text="dictated", restore=restore) == not_taken()
    # It did fetch the dictated text, a moment after the chord.
    assert manager.wait_fetches(2) == ["copied before", "dictated"]
    assert clipboard(xenv) == b"dictated"


def test_a_window_that_fetches_after_the_bound_still_gets_the_dictated_text(probe, xenv, windows):
    # The paste counts as not taken, and nothing is put back over the text it fetches late.
    window = windows(paste_delay=1.5, event_time=True)
    seed_clipboard(xenv, "copied before")
    assert probe.call("inject", mode="clipboard", text="dictated", restore=True) == not_taken()
    assert window.wait_for(lambda w: w.pastes == ["dictated"], timeout=30), window.pastes
    assert clipboard(xenv) == b"dictated"


# What the manager serves once it has taken the dictated text over, and what each of two pastes
# then answers: a copy is the dictated text, which the window gets from it out of the
# injector's sight; another text is no paste of it.
TAKEOVERS = {
    "copy": (lambda text: text, {"ok": True}),
    "replacement": (lambda text: text.upper(), not_taken()),
}


@pytest.mark.parametrize("kind", TAKEOVERS)
def test_a_clipboard_manager_taking_the_paste_over(runner, xenv, windows, taking_manager, kind):
    takeover, answer = TAKEOVERS[kind]
    probe = Probe(runner, dict(xenv, KORIN_LOG="inject=debug"))
    windows(paste_delay=None)  # whatever the window does, the injector cannot see it now
    seed_clipboard(xenv, "copied before")
    taking_manager(takeover)
    for text in ("dictated", "dictated again"):
        assert probe.call("inject", mode="clipboard", text=text, restore=True) == answer, text
        # Never the earlier clipboard put back, which a window still to fetch would get.
        assert clipboard(xenv) == takeover(text).encode()
    probe.close()
    said = [line for line in probe.process.stderr_lines if "clipboard manager" in line]
    logged = [line for line in probe.process.stdout_lines if "clipboard manager took the clipboard over" in line]
    if kind == "copy":
        # Said once for the user; each later one only in the debug log.
        assert said == [TAKEN_OVER]
        assert len(logged) == 1 and "DEBUG" in logged[0], logged
    else:
        assert said == [] and logged == []


def gtk_entry(runner, env, tmp_path):
    return ZenityEntry(runner, env)


def tk_text(runner, env, tmp_path):
    return TkText(runner, env, tmp_path / "tk.txt")


def plain_xterm(runner, env, tmp_path):
    return Xterm(runner, env, tmp_path / "out.txt", paste=False)


APPS = {"gtk-entry": gtk_entry, "tk-text": tk_text, "xterm-no-paste": plain_xterm}


@pytest.mark.parametrize("app", APPS)
def test_behind_a_manager_that_takes_the_clipboard_over_a_paste_is_sent(runner, daemon_bin, keeper, xenv, tmp_path,
                                                                        taking_manager, app):
    seed_clipboard(xenv, "copied before")
    manager = taking_manager(lambda text: text)
    target = APPS[app](runner, xenv, tmp_path)
    focus(keeper, target.window)
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "clipboard", fixture="dictated words")
    start = len(proc.stdout_lines)
    # Held still until the manager has the text, as a busy application is, so that it fetches
    # from the manager whatever the machine's load. xterm would not fetch at all: the daemon
    # cannot tell the two apart, and counts both as sent.
    target.process.send_signal(signal.SIGSTOP)
    try:
        for op in ("press", "release"):
            assert request(xenv, {"op": op, "which": "quick"}) == {"ok": True}
        proc.wait_line("[evt] fixture-done", timeout=30)
        fetched = len(manager.served)
    finally:
        target.process.send_signal(signal.SIGCONT)
    session = session_lines(proc.stdout_lines[start:])
    assert "✓ injected (ClipboardPaste)" in session, session
    assert ("pipeline-complete", "text-injected", "succeeded", "none", "quick") in session
    assert proc.wait_line(lambda line: "clipboard manager" in line, stream="stderr", timeout=30) == TAKEN_OVER
    assert clipboard(xenv) == b"dictated words"
    if app == "tk-text":
        wait_until(lambda: target.received() == "dictated words", 30, "the text in Tk")
    elif app == "gtk-entry":
        wait_until(lambda: len(manager.served) > fetched, 30, "GTK's fetch from the manager")
        subprocess.run(["xdotool", "key", "Return"], env=xenv, check=True, timeout=30)
        assert target.result() == "dictated words"


def test_a_window_asking_for_targets_at_once_and_the_text_later_gets_the_text(probe, xenv, windows):
    window = windows(paste_delay=0.3, ask_targets=True, event_time=True)
    seed_clipboard(xenv, "copied before")
    assert probe.call("inject", mode="clipboard", text="dictated", restore=True) == {"ok": True}
    assert window.wait_for(lambda w: w.pastes == ["dictated"], timeout=30), window.pastes
    assert clipboard(xenv) == b"copied before"


@pytest.mark.parametrize("delay", [0.3, 0.6])
def test_a_late_window_beside_a_clipboard_manager_gets_the_dictated_text(probe, xenv, windows, manager, delay):
    window = windows(paste_delay=delay, event_time=True)
    seed_clipboard(xenv, "copied before")
    for i in range(3):
        assert probe.call("inject", mode="clipboard", text=f"dictated {i}", restore=True) == {"ok": True}, i
        assert window.wait_for(lambda w: len(w.pastes) == i + 1, timeout=30)
        assert window.pastes[i] == f"dictated {i}"
        assert clipboard(xenv) == b"copied before"
    assert "dictated 0" in manager.fetched


def test_a_request_is_answered_by_its_time(probe, xvfb, xenv, windows):
    window = windows(event_time=True)
    seed_clipboard(xenv, "copied before")
    assert probe.call("inject", mode="clipboard", text="dictated", restore=True) == {"ok": True}
    assert window.wait_for(lambda w: w.pastes == ["dictated"], timeout=30), window.pastes
    pasted_at = window.paste_stamps[0]
    # Restored by now; a request stamped while the dictated text was the clipboard still gets it.
    assert read_form(xvfb.display, "UTF8_STRING", pasted_at) == ("UTF8_STRING", 8, b"dictated")
    assert read_form(xvfb.display, "UTF8_STRING", X.CurrentTime) == ("UTF8_STRING", 8, b"copied before")
    # Before the injector owned the clipboard it had nothing to give.
    assert read_form(xvfb.display, "UTF8_STRING", pasted_at - 60_000) is None


PNG = b"\x89PNG\r\n\x1a\n" + os.urandom(300 * 1024)  # above one INCR step both ways
RICH = {
    "image": {"image/png": ("image/png", 8, PNG)},
    "html-and-text": {
        "text/html": ("text/html", 8, "<b>bold</b> wörds".encode()),
        "UTF8_STRING": ("UTF8_STRING", 8, "bold wörds".encode()),
        "STRING": ("STRING", 8, "bold wörds".encode("latin-1")),
        "text/plain": ("text/plain", 8, b"bold words"),
        "application/x-test-cells": ("CARDINAL", 32, bytes(range(16))),
        "application/x-test-pairs": ("INTEGER", 16, bytes(range(6))),
    },
}


@pytest.mark.parametrize("kind", RICH)
def test_a_rich_clipboard_comes_back_exactly_after_the_paste(probe, xvfb, xenv, windows, kind):
    forms = RICH[kind]
    owner = SelectionOwner(xvfb.display, forms)
    try:
        window = windows()
        assert probe.call("inject", mode="clipboard", text="dictated", restore=True) == {"ok": True}
        assert window.wait_for(lambda w: w.pastes == ["dictated"], timeout=30), window.pastes
        assert set(forms) <= set(targets(xvfb.display))
        for target, form in forms.items():
            assert read_form(xvfb.display, target) == form, target
    finally:
        owner.close()


def test_a_clipboard_beyond_the_bounds_comes_back_as_its_text_and_says_so(probe, xvfb, xenv, windows):
    owner = SelectionOwner(xvfb.display, {"UTF8_STRING": ("UTF8_STRING", 8, b"a caption"),
                                          "image/png": ("image/png", 8, PNG[:8] + bytes(32 << 20))})
    try:
        window = windows()
        said = len(probe.process.stdout_lines)
        assert probe.call("inject", mode="clipboard", text="dictated", restore=True) == {"ok": True}
        assert window.wait_for(lambda w: w.pastes == ["dictated"], timeout=30), window.pastes
        assert read_form(xvfb.display, "UTF8_STRING") == ("UTF8_STRING", 8, b"a caption")
        assert read_form(xvfb.display, "image/png") is None
        warned = [line for line in probe.process.stdout_lines[said:] if "WARN" in line]
        assert len(warned) == 1 and ("clipboard content not kept for after the paste: image/png (more than 33554432 "
                                     "bytes in all); only its text comes back") in warned[0], warned
    finally:
        owner.close()
