"""The global hotkey listener inside a running daemon (fixture mode: no model, no audio)."""

import signal
import subprocess
import time

import pytest
from Xlib import X, XK, display

from korin_testing import XServer
from listen_daemon import request
from x_apps import DeviceKeyboard, Keyboard, XdotoolKeyboard, Xterm, ZenityEntry, auto_repeats, focus
from x_focus_client import FocusClient
from x_key_recorder import KeyRecorder

HOTKEY_OBSERVED = '"value":"hotkey-observed"'


def start_daemon(runner, daemon_bin, env, *args):
    env = dict(env, KORIN_FIXTURE_TRANSCRIPT="hello world", KORIN_LOG="info,daemon.hotkey=debug")
    proc = runner.start([daemon_bin, "listen", "--print-only", "--no-polish", *args], env)
    return proc


def xdotool(xserver, *args):
    subprocess.run(["xdotool", *args], env=xserver.env({}), check=True)


def observed(proc, value):
    """The daemon's hotkey records so far whose outcome or reason is `value`."""
    return [line for line in proc.stdout_lines if HOTKEY_OBSERVED in line and f'"{value}"' in line]


def until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "key, press, release_first, release_rest",
    [
        # The chord ends as soon as Shift goes up; the later release of A sends nothing.
        ("ctrl+shift+a", ["Control_L", "Shift_L", "a"], ["Shift_L"], ["a", "Control_L"]),
        ("f8", ["F8"], ["F8"], []),
        ("right-shift", ["Shift_R"], ["Shift_R"], []),
    ],
)
def test_hotkey_session_starts_and_ends(runner, daemon_bin, env, xserver, key, press, release_first, release_rest):
    proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", key)
    proc.wait_line("global hotkey listener recording", timeout=20)
    for _ in range(2):  # the second round shows nothing of the first one lingers
        for k in press:
            xdotool(xserver, "keydown", k)
        proc.wait_line("[evt] recording")
        for k in release_first:
            xdotool(xserver, "keyup", k)
        proc.wait_line("[evt] fixture-done")
        for k in release_rest:
            xdotool(xserver, "keyup", k)
    observed = [line for line in proc.stdout_lines if HOTKEY_OBSERVED in line]
    assert len(observed) == 4, proc.transcript()


@pytest.mark.parametrize("record", [False, None])
def test_listener_failure_leaves_ipc_working(runner, daemon_bin, cli_bin, env, record):
    """No RECORD extension (record=False) or no display at all (None)."""
    server = XServer.start(record=False) if record is False else None
    try:
        run_env = server.env(env) if server else env
        kind = "XRecordExtensionError" if server else "MissingDisplayError"
        proc = start_daemon(runner, daemon_bin, run_env)
        warning = proc.wait_line("global hotkey listener unavailable", stream="stderr", timeout=20)
        assert warning.startswith(f"⚠  global hotkey listener unavailable: X RECORD listen failed: {kind}.")
        assert warning.endswith("; continuing with IPC press/release only")
        proc.wait_line('"value":"listener-unavailable"')
        ping = runner.run([cli_bin, "ping"], run_env)
        assert ping.returncode == 0, ping.stderr
    finally:
        if server:
            server.stop()


@pytest.mark.parametrize(
    "key, press, repeats_refused",
    [
        # Every repeated press of a held single key reaches the worker, which refuses it.
        ("f8", ["F8"], True),
        # A held chord's main key presses once; its repeats send nothing.
        ("ctrl+shift+a", ["Control_L", "Shift_L", "a"], False),
    ],
)
def test_held_key_autorepeat(runner, daemon_bin, env, xserver, key, press, repeats_refused):
    # The X server's own autorepeat, which the fixture otherwise turns off: 100 ms, 25 a second.
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "25"], check=True)
    try:
        proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", key)
        proc.wait_line("global hotkey listener recording", timeout=20)
        for k in press:
            xdotool(xserver, "keydown", k)
        proc.wait_line("[evt] recording")
        if repeats_refused:
            until(lambda: len(observed(proc, "already-running")) >= 5)  # held through five repeats
        else:
            time.sleep(1.0)  # held: about twenty repeats
        for k in reversed(press):
            xdotool(xserver, "keyup", k)
        proc.wait_line("[evt] fixture-done")
        # The forwarding record of the release may follow the worker's last line.
        until(lambda: len(observed(proc, "worker-accepted")) >= len(observed(proc, "already-running")) + 2)
        time.sleep(0.3)  # anything late would show up here
    finally:
        subprocess.run(["xset", "-display", xserver.display, "r", "off"], check=False)
    out = proc.stdout_lines
    accepted = observed(proc, "worker-accepted")
    refused = observed(proc, "already-running")
    assert out.count("[evt] recording") == 1, proc.transcript()
    assert out.count("[evt] fixture-done") == 1, proc.transcript()
    if repeats_refused:
        assert len(refused) >= 5, proc.transcript()
        assert len(accepted) == len(refused) + 2  # the first press, the repeats, one release
    else:
        assert refused == [] and len(accepted) == 2, proc.transcript()


# --- On a desktop: the hotkey stays out of the focused window, and the daemon's own keys never
# --- count as the user's.

LOCK_MASK, MOD2_MASK = 0x02, 0x10  # Caps Lock and Num Lock on the X server's default keyboard


@pytest.fixture
def window(xserver):
    """A focused window that logs every key event it receives."""
    client = FocusClient(xserver.display)
    yield client
    client.close()


def typing_daemon(runner, daemon_bin, env, xserver, text, *args):
    """listen in fixture mode, typing `text` as keystrokes at the end of each session."""
    env = dict(xserver.env(env), KORIN_FIXTURE_TRANSCRIPT=text, KORIN_LOG="info,daemon.hotkey=debug")
    proc = runner.start([daemon_bin, "listen", "--no-polish", "--inject-mode", "keystroke", *args], env)
    proc.wait_line("global hotkey listener recording", timeout=20)
    return proc


def presses(window):
    return [name for edge, name in window.keys if edge == "press"]


def forwarded(proc, hotkey):
    """The listener's forwarding records so far for the quick or the enhanced hotkey."""
    return [line for line in observed(proc, "worker-accepted") if f'"value":"{hotkey}"' in line]


@pytest.mark.parametrize("key, held, main", [
    ("f8", [], "F8"),
    ("ctrl+shift+space", ["Control_L", "Shift_L"], "space"),
])
def test_the_hotkey_stays_out_of_the_focused_window(runner, daemon_bin, env, xserver, window, key, held, main):
    keyboard = Keyboard(xserver.env(env))
    keyboard.key("Caps_Lock")
    keyboard.key("Num_Lock")
    assert keyboard.locked_mods() == LOCK_MASK | MOD2_MASK
    # A tap starts the session and the control socket ends it, once no key is down: what the
    # text looks like under held keys is not the matter here.
    proc = typing_daemon(runner, daemon_bin, env, xserver, "dictated", "--key", key,
                         "--activation-mode", "tap-to-toggle")
    for k in [*held, main]:
        xdotool(xserver, "keydown", k)
    proc.wait_line("[evt] recording")
    for k in [main, *held]:
        xdotool(xserver, "keyup", k)
    assert request(xserver.env(env), {"op": "press", "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done")
    assert window.wait_for(lambda w: w.typed == "dictated"), window.keys
    assert main not in presses(window), window.keys
    assert keyboard.locked_mods() == LOCK_MASK | MOD2_MASK


@pytest.mark.parametrize("key, hotkey", [("f8", ["F8"]), ("ctrl+a", ["Control_L", "a"])])
def test_a_stopped_daemon_never_freezes_the_keyboard(runner, daemon_bin, env, xserver, window, key, hotkey):
    proc = typing_daemon(runner, daemon_bin, env, xserver, "dictated", "--key", key)
    # As Ctrl+Z in its terminal or a debugger would: nothing of the daemon answers the server.
    proc.send_signal(signal.SIGSTOP)
    try:
        for k in hotkey:
            xdotool(xserver, "keydown", k)
        for k in reversed(hotkey):
            xdotool(xserver, "keyup", k)
        xdotool(xserver, "type", "xyz")
        assert window.wait_for(lambda w: w.typed == "xyz", timeout=10), window.keys
        assert hotkey[-1] not in presses(window), window.keys
    finally:
        proc.send_signal(signal.SIGCONT)


def test_the_hotkey_held_while_the_daemon_types_takes_none_of_its_keys(runner, daemon_bin, env, xserver, window):
    # The next dictation's key, pressed while the last one's text still goes out and held past
    # the auto-repeat delay many times over.
    text = "the quick brown fox jumps over the lazy dog, and the quick brown fox jumps over the lazy dog."
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "50"], check=True)
    try:
        proc = typing_daemon(runner, daemon_bin, env, xserver, text, "--key", "f8")
        xdotool(xserver, "key", "F8")
        assert window.wait_for(lambda w: len(w.typed) >= 5), window.keys
        xdotool(xserver, "keydown", "F8")
        proc.wait_line("✓ injected")
        xdotool(xserver, "keyup", "F8")
        assert window.wait_for(lambda w: w.typed == text * 2), (window.typed, proc.transcript())
    finally:
        subprocess.run(["xset", "-display", xserver.display, "r", "off"], check=False)
    assert "F8" not in presses(window), window.keys


@pytest.mark.parametrize("ending", ["sigterm", "sigkill-then-start"])
def test_a_streaming_daemons_hotkey_repeats_again_however_it_ends(runner, daemon_bin, env, xserver, ending):
    before = auto_repeats(xserver.display)
    proc = typing_daemon(runner, daemon_bin, env, xserver, "dictated", "--stream-phrases")
    # Its phrases go out while F8 is held: F8 does not repeat while the daemon runs.
    assert auto_repeats(xserver.display) != before
    proc.send_signal(signal.SIGTERM if ending == "sigterm" else signal.SIGKILL)
    proc.wait()
    if ending == "sigkill-then-start":
        assert auto_repeats(xserver.display) != before
        start_daemon(runner, daemon_bin, xserver.env(env)).wait_line("global hotkey listener recording", timeout=20)
    assert auto_repeats(xserver.display) == before


def test_a_chord_on_a_character_key_types_that_character(runner, daemon_bin, env, xserver, window):
    # Shift is still held while the text is typed, and each capital typed is Shift+A, the
    # chord itself.
    proc = typing_daemon(runner, daemon_bin, env, xserver, "AAA A", "--key", "shift+a", "--enhanced-key", "f9")
    xdotool(xserver, "keydown", "Shift_L", "keydown", "a")
    proc.wait_line("[evt] recording")
    xdotool(xserver, "keyup", "a")
    proc.wait_line("[evt] fixture-done")
    xdotool(xserver, "keyup", "Shift_L")
    assert window.wait_for(lambda w: w.typed == "AAA A"), window.keys
    # F9 comes after everything typed: once its press is seen, no later session can be one of ours.
    xdotool(xserver, "key", "F9")
    proc.wait_line("[evt] fixture-done")
    assert len(forwarded(proc, "quick")) == 2, proc.transcript()
    assert proc.stdout_lines.count("[evt] recording") == 2, proc.transcript()
    assert window.typed == "AAA AAAA A", window.keys


def chord_let_go_of_while_typing(runner, daemon_bin, env, xserver, window, text):
    """A ctrl+shift+space session (f9 the enhanced key) let go of as hands do: Space goes up
    first, Control and Shift a moment later, while the text is typed. Gives the daemon once the
    session is done."""
    proc = typing_daemon(runner, daemon_bin, env, xserver, text, "--key", "ctrl+shift+space", "--enhanced-key", "f9")
    xdotool(xserver, "keydown", "Control_L", "keydown", "Shift_L", "keydown", "space")
    proc.wait_line("[evt] recording")
    xdotool(xserver, "keyup", "space")
    # Released once the typed Space has gone out, as the first key of "two" shows.
    assert window.wait_for(lambda w: "t" in map(str.lower, map(str, presses(w)))), window.keys
    xdotool(xserver, "keyup", "Shift_L", "keyup", "Control_L")
    proc.wait_line("[evt] fixture-done")
    return proc


def test_the_daemons_own_keys_never_complete_a_chord(runner, daemon_bin, env, xserver, window):
    text = "one two three"
    proc = chord_let_go_of_while_typing(runner, daemon_bin, env, xserver, window, text)
    xdotool(xserver, "key", "F9")
    proc.wait_line("[evt] fixture-done")
    assert len(forwarded(proc, "quick")) == 2, proc.transcript()
    assert proc.stdout_lines.count("✓ injected (Keystroke)") == 2, proc.transcript()
    # The keys arrive once each; which characters they give under the held modifiers is the
    # injector's matter.
    typed_keys = [k for k in presses(window) if k not in ("Control_L", "Shift_L", "F9")]
    spelled = "".join(" " if k == "space" else str(k).lower() for k in typed_keys)
    assert spelled == text + text, window.keys


def test_modifiers_let_go_of_while_the_daemon_types_leave_no_chord_behind(runner, daemon_bin, env, xserver, window):
    # The daemon lets go of the held Control and Shift for its own keys, so the server drops the
    # user's later release of them: a lone Space after that is no chord.
    proc = chord_let_go_of_while_typing(runner, daemon_bin, env, xserver, window, "one two three")
    xdotool(xserver, "key", "space")
    # The next session, on the enhanced key, marks the moment by which the Space was heard.
    xdotool(xserver, "key", "F9")
    proc.wait_line("[evt] fixture-done")
    assert len(forwarded(proc, "quick")) == 2, proc.transcript()
    # Control and Shift held again make the chord as before.
    xdotool(xserver, "keydown", "Control_L", "keydown", "Shift_L", "key", "space", "keyup", "Shift_L", "keyup",
            "Control_L")
    proc.wait_line("[evt] fixture-done")
    assert len(forwarded(proc, "quick")) == 4, proc.transcript()


@pytest.mark.parametrize("hands", [XdotoolKeyboard, DeviceKeyboard], ids=["xdotool", "keyboard"])
def test_a_chord_dictates_into_a_gtk_entry_that_just_got_the_focus(runner, daemon_bin, env, xserver, tmp_path, hands):
    # As hands do: the focus moved from a terminal to the GTK entry just before, and Control and
    # Shift still held after Space, when the text is about to go out.
    run_env = dict(xserver.env(env), KORIN_FIXTURE_TRANSCRIPT="dictated",
                   KORIN_LOG="info,daemon.hotkey=debug,inject=debug")
    proc = runner.start([daemon_bin, "listen", "--no-polish", "--inject-mode", "keystroke", "--key",
                         "ctrl+shift+space"], run_env)
    proc.wait_line("global hotkey listener recording", timeout=20)
    keeper = display.Display(xserver.display)
    keys = hands(xserver.display)
    try:
        xterm = Xterm(runner, xserver.env(env), tmp_path / "xterm.txt")
        focus(keeper, xterm.window)
        entry = ZenityEntry(runner, xserver.env(env))
        focus(keeper, entry.window)
        keys.keydown("Control_L", "Shift_L", "space")
        proc.wait_line("[evt] recording")
        keys.keyup("space")
        proc.wait_line("waiting for held modifiers to come up")
        keys.keyup("Shift_L", "Control_L")
        proc.wait_line("✓ injected")
        xdotool(xserver, "key", "Return")
        assert entry.result() == "dictated", proc.transcript()
    finally:
        keys.keyup("Control_L", "Shift_L", "space")
        keys.close()
        keeper.close()


def test_a_combination_another_client_holds_costs_only_that_combination(runner, daemon_bin, env, xserver, window):
    # A window manager's Alt+F8, grabbed before the daemon starts.
    other = display.Display(xserver.display)
    f8 = other.keysym_to_keycode(XK.XK_F8)
    other.screen().root.grab_key(f8, X.Mod1Mask, False, X.GrabModeAsync, X.GrabModeAsync)
    other.sync()
    try:
        proc = typing_daemon(runner, daemon_bin, env, xserver, "dictated", "--key", "f8")
        warnings = [l for l in proc.stdout_lines if " WARN daemon.hotkey: " in l]
        assert len(warnings) == 1, proc.transcript()
        assert warnings[0].endswith(" WARN daemon.hotkey: another client grabs this hotkey with these modifiers; with "
                                    "them that client receives it, not the focused window; dictation still starts "
                                    "hotkey=F8 modifiers=Mod1"), warnings[0]
        xdotool(xserver, "key", "F8")
        proc.wait_line("[evt] fixture-done")
        assert window.wait_for(lambda w: w.typed == "dictated"), window.keys
        assert "F8" not in presses(window), window.keys
        # Alt+F8 goes to the other client, its press and its release, and the daemon still hears it.
        before = len(window.keys)
        xdotool(xserver, "keydown", "Alt_L", "key", "F8", "keyup", "Alt_L")
        proc.wait_line("[evt] fixture-done")
        assert window.wait_for(lambda w: w.typed == "dictated" * 2), window.keys
        assert "F8" not in [name for edge, name in window.keys[before:]], window.keys
    finally:
        other.close()


def test_a_held_key_in_tap_mode_is_one_tap(runner, daemon_bin, env, xserver):
    recorder = KeyRecorder(xserver.display)
    f8 = recorder.keycode("F8")
    subprocess.run(["xset", "-display", xserver.display, "r", "on", "r", "rate", "100", "25"], check=True)
    try:
        proc = start_daemon(runner, daemon_bin, xserver.env(env), "--key", "f8", "--activation-mode", "tap-to-toggle")
        proc.wait_line("global hotkey listener recording", timeout=20)
        xdotool(xserver, "keydown", "F8")
        proc.wait_line("[evt] recording")
        recorder.wait_for(lambda r: r.presses(f8) >= 6)  # held through five repeats
        xdotool(xserver, "keyup", "F8")
        xdotool(xserver, "key", "F8")  # the tap that ends the session
        proc.wait_line("[evt] fixture-done")
    finally:
        subprocess.run(["xset", "-display", xserver.display, "r", "off"], check=False)
        recorder.close()
    # The last command, the second tap's release, is ignored without a trace: its forwarding
    # record is the last to wait for.
    until(lambda: len(forwarded(proc, "quick")) >= 4)
    out = proc.stdout_lines
    assert out.count("[evt] recording") == 1, proc.transcript()
    assert out.count("[evt] fixture-done") == 1, proc.transcript()
