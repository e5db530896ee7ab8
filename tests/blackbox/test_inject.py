"""The injector on a real X server: typing, paste with restore, clipboard-only, snapshot; text
the daemon types into the focused window whatever its case, script or locale; and the keys it
presses beside what else holds the keyboard: a second injector on the same display, another
client that holds the whole server while a key is down, and the user's own hands still on a
hotkey's modifiers."""

import json
import signal
import subprocess
import threading

import pytest
from Xlib import X, display

from inject_probe import Probe, clipboard, probe, seed_clipboard, xenv  # noqa: F401
from korin_testing import XServer
from listen_daemon import action, request, start_listen
from x_apps import (DeviceKeyboard, Keyboard, ServerHoldAtKeyPress, XdotoolKeyboard, auto_repeats, keys_down,
                    stall_typing_by_a_grab, wait_until)
from x_focus_client import FocusClient


@pytest.fixture(scope="module")
def xvfb():
    server = XServer.start()
    # Xvfb resets itself whenever its last client leaves; one idle connection prevents it.
    keeper = display.Display(server.display)
    yield server
    keeper.close()
    server.stop()


@pytest.fixture
def window(xvfb):
    client = FocusClient(xvfb.display)
    yield client
    client.close()


def worker_error(message):
    return {"ok": False, "stage": "worker", "message": message,
            "display": f"inject error in `worker`: {message}"}


@pytest.mark.parametrize("mode", ["keystroke", "accessibility"])
@pytest.mark.parametrize("text", [
    "Hello, World! 42?",
    "é ß 日本語 🙂",
    "line one\nline two\n",
], ids=["ascii", "non-ascii", "line-breaks"])
def test_typing_delivers_exactly_the_text(window, probe, mode, text):
    assert probe.call("inject", mode=mode, text=text) == {"ok": True}
    assert window.wait_for(lambda w: w.typed == text), window.typed
    assert window.pastes == []


def test_typing_with_a_set_cancel_flag_types_nothing(window, probe):
    assert probe.call("inject", mode="keystroke", text="abc", cancelled=True) == worker_error("cancelled")
    assert probe.call("inject", mode="keystroke", text="z") == {"ok": True}
    assert window.wait_for(lambda w: w.typed == "z"), window.typed


@pytest.mark.parametrize("paste_delay", [0.0, 0.4], ids=["prompt-app", "slow-app"])
def test_paste_gets_the_text_and_the_previous_clipboard_comes_back(xvfb, xenv, runner, paste_delay):
    window = FocusClient(xvfb.display, paste_delay=paste_delay)
    try:
        seed_clipboard(xenv, "copied secret")
        probe = Probe(runner, xenv)
        # A slow application must still paste the dictated text, never the restored one.
        assert probe.call("inject", mode="clipboard", text="dictated ünïcode", restore=True) == {"ok": True}
        assert window.wait_for(lambda w: len(w.pastes) == 1)
        assert window.pastes == ["dictated ünïcode"]
        assert window.typed == ""
        assert clipboard(xenv) == "copied secret".encode()
        probe.close()
    finally:
        window.close()


@pytest.mark.parametrize("seed,restore", [(None, True), ("earlier", False)], ids=["empty-before", "no-restore"])
def test_paste_leaves_the_text_when_nothing_is_restored(window, runner, xenv, seed, restore):
    if seed is not None:
        seed_clipboard(xenv, seed)
    probe = Probe(runner, xenv)
    assert probe.call("inject", mode="paste", text="dictated", restore=restore) == {"ok": True}
    assert window.wait_for(lambda w: w.pastes == ["dictated"]), window.pastes
    assert clipboard(xenv) == b"dictated"
    probe.close()


def test_clipboard_only_sends_no_keys_and_stays_served(window, probe, xenv):
    text = "kept 日本語"
    assert probe.call("inject", mode="clipboard-only", text=text, restore=True) == {"ok": True}
    for _ in range(2):  # served for as long as the injector lives, not just once
        assert clipboard(xenv) == text.encode()
    assert clipboard(xenv, "STRING") == b"kept ???"
    targets = clipboard(xenv, "TARGETS").decode().split()
    assert {"TARGETS", "UTF8_STRING", "STRING", "TEXT"} <= set(targets)
    assert probe.call("preflight", mode="clipboard-only") == {"ok": True}
    assert window.keys == []


def test_clipboard_sets_in_a_row_all_finish(probe, xenv):
    # Each set waits for the server's answer to a property change. An answer that arrives just
    # as the clipboard thread goes to sleep must still wake it: one in a few hundred used not to.
    for i in range(4000):
        assert probe.call("inject", mode="clipboard-only", text=f"set {i}", timeout=10) == {"ok": True}, i
    assert clipboard(xenv) == b"set 3999"


def test_large_text_is_served_in_increments(probe, xenv):
    text = ("0123456789abcdef" * 40000) + "end"  # well above one INCR chunk
    assert probe.call("inject", mode="clipboard-only", text=text) == {"ok": True}
    assert clipboard(xenv) == text.encode()


def test_snapshot_and_restore(probe, xenv):
    assert probe.call("snapshot") == {"ok": True, "text": None}
    seed_clipboard(xenv, "from another app")
    assert probe.call("snapshot") == {"ok": True, "text": "from another app"}
    big = "x" * 600000  # another owner's large text arrives in increments
    seed_clipboard(xenv, big)
    assert probe.call("snapshot") == {"ok": True, "text": big}

    assert probe.call("restore", previous=None) == {"ok": True}
    assert clipboard(xenv) == big.encode()
    assert probe.call("restore", previous="put back") == {"ok": True}
    assert clipboard(xenv) == b"put back"
    assert probe.call("snapshot") == {"ok": True, "text": "put back"}  # our own text


def test_preflight_presses_and_releases_control_once(window, probe):
    assert probe.call("preflight", mode="keystroke") == {"ok": True}
    assert window.wait_for(lambda w: len(w.keys) == 2)
    assert window.keys == [("press", "Control_L"), ("release", "Control_L")]
    assert window.typed == ""


@pytest.mark.parametrize("mode", ["keystroke", "clipboard", "clipboard-only", "accessibility"])
def test_empty_text_sends_nothing(window, probe, xenv, mode):
    seed_clipboard(xenv, "untouched")
    assert probe.call("inject", mode=mode, text="", restore=True) == {"ok": True}
    assert probe.call("preflight", mode="clipboard-only") == {"ok": True}  # a round trip after it
    assert window.keys == []
    assert clipboard(xenv) == b"untouched"


@pytest.mark.parametrize("display,message", [
    (None, "xdo init: DISPLAY is not set"),
    (":987", 'xdo init: cannot open X display ":987"'),
], ids=["unset", "unreachable"])
def test_without_a_display_start_up_fails_in_thread_init(runner, env, display, message):
    probe_env = dict(env)
    if display is not None:
        probe_env["DISPLAY"] = display
    probe = Probe(runner, probe_env)
    assert probe.started == {"ok": False, "stage": "thread_init", "message": message,
                             "display": f"inject error in `thread_init`: {message}"}
    assert probe.process.wait() == 1


def test_dropping_the_handle_stops_the_worker(probe, xenv):
    assert probe.call("inject", mode="clipboard-only", text="owned") == {"ok": True}
    assert probe.call("drop") == {"ok": True}
    # The joined worker closed its clipboard window: nobody serves the text any more.
    assert clipboard(xenv) is None


def type_through_the_daemon(runner, daemon_bin, env, window, text):
    """One control-socket session of a daemon whose fixed transcript is `text`, typed as keystrokes."""
    proc = start_listen(runner, daemon_bin, env, "--inject-mode", "keystroke", fixture=text)
    for op in ("press", "release"):
        assert request(env, {"op": op, "which": "quick"}) == {"ok": True}
    proc.wait_line("[evt] fixture-done", timeout=30)
    assert "✓ injected (Keystroke)" in proc.stdout_lines, proc.transcript()
    assert window.wait_for(lambda w: w.typed == text), (window.typed, text)


@pytest.mark.parametrize("text", [
    "É À Ñ Ø Ü Ç Æ Å Œ Ž",
    "é à ñ ø ü ç æ å œ ž",
    "ΑΒΓΔ ΩΨ ЖЩЯ ЁЪ Ł",
    "0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    "École À Ñandú Ørsted Ünd: Ελλάδα, Москва & Łódź 42!",
], ids=["latin-capitals", "latin-lower", "greek-cyrillic", "digits-symbols", "mixed-sentence"])
def test_typed_text_keeps_its_case(runner, daemon_bin, xenv, window, text):
    type_through_the_daemon(runner, daemon_bin, xenv, window, text)


@pytest.mark.parametrize("locale", [{}, {"LC_ALL": "C"}], ids=["no-locale", "c-locale"])
def test_typing_does_not_depend_on_the_daemon_locale(runner, daemon_bin, xenv, window, locale):
    env = {k: v for k, v in xenv.items() if k != "LANG" and not k.startswith("LC_")}
    type_through_the_daemon(runner, daemon_bin, dict(env, **locale), window, "naïve café 日本 Straße")


LONG_FIXTURE = ("A fixture long enough to outlast a 2 s inject budget when typed at 12 ms per key event, "
                "with naïve café and 日本語 in it, and it still arrives whole: every word of it, up to here.")


def test_a_long_fixture_text_is_typed_whole(runner, daemon_bin, xenv, window):
    type_through_the_daemon(runner, daemon_bin, xenv, window, LONG_FIXTURE)


def test_a_text_that_waits_for_spare_keycodes_is_typed_whole_within_its_budget(runner, daemon_bin, xenv, window):
    # More distinct characters the layout lacks than the server has spare keycodes: the typing
    # waits until a keycode may take another, which is its pace, not a stall.
    type_through_the_daemon(runner, daemon_bin, xenv, window, "".join(chr(0x4E00 + 3 * i) for i in range(60)))


def test_a_fixture_typing_past_its_budget_says_how_much_was_typed(runner, daemon_bin, xvfb, xenv, window):
    # An application holding the X server grabbed stops the typing until the budget (1 s plus
    # the text's typing time) runs out. The fixture worker stops waiting, not typing: the rest
    # follows once the grab ends.
    text = LONG_FIXTURE[:60]
    proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "keystroke", "--inject-timeout-secs", "1",
                        fixture=text)
    for op in ("press", "release"):
        assert request(xenv, {"op": op, "which": "quick"}) == {"ok": True}
    budget, typed, characters = stall_typing_by_a_grab(
        xvfb.display, window,
        lambda: proc.wait_line(lambda l: l.startswith("⚠  inject exceeded"), stream="stderr", timeout=60))
    assert budget > 1000 and 5 <= typed < characters == 60, (budget, typed, characters)
    proc.wait_line("[evt] fixture-done", timeout=30)
    assert ("pipeline-complete", "text-injected", "timed-out", "inject-failed", "quick") in map(action, proc.stdout_lines)
    assert window.wait_for(lambda w: w.typed == text, timeout=30), window.typed


# --- beside another injector, a stalled server and the user's hands ---

def interleaving_of(typed, first, second):
    """Whether `typed` is `first` and `second` merged, each in its own order."""
    i = j = 0
    for ch in typed:
        if i < len(first) and ch == first[i]:
            i += 1
        elif j < len(second) and ch == second[j]:
            j += 1
        else:
            return False
    return i == len(first) and j == len(second)


def test_two_injectors_type_characters_the_layout_lacks_side_by_side(runner, xenv, window):
    # `record` beside `listen`: each binds spare keycodes for what the layout lacks, and neither
    # may take, rebind or give back a keycode the other is typing on.
    greek = "αβγδεζηθικλμνξοπρστυφχψω" * 2
    cyrillic = "абвгдежзийклмнопрстуфхцчшщ" * 2
    first, second = Probe(runner, xenv), Probe(runner, xenv)
    for probe, text in ((first, greek), (second, cyrillic)):
        probe.process.proc.stdin.write(f'{{"op":"inject","mode":"keystroke","text":"{text}"}}\n'.encode())
    for probe in (first, second):
        probe.process.proc.stdin.flush()
    for probe in (first, second):
        assert probe._reply(timeout=120) == {"ok": True}
    window.wait_for(lambda w: len(w.typed) >= len(greek) + len(cyrillic), timeout=30)
    assert interleaving_of(window.typed, greek, cyrillic), window.typed
    first.close()
    second.close()


# --- a key held across a stall of the server ---

STALLED = "the quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps over the lazy dog"


def release_left_down(display_name):
    """Lets go of every key a killed injector left pressed, so that the next case starts clean."""
    d = display.Display(display_name)
    try:
        keys = d.query_keymap()
        for code in range(8, 256):
            if keys[code // 8] & (1 << (code % 8)):
                d.xtest_fake_input(X.KeyRelease, code)
        d.sync()
    finally:
        d.close()


@pytest.fixture
def keys_repeat(xvfb):
    """As users have it: a key held down repeats."""
    subprocess.run(["xset", "-display", xvfb.display, "r", "on"], check=True, timeout=30)
    yield
    subprocess.run(["xset", "-display", xvfb.display, "r", "off"], check=True, timeout=30)


@pytest.mark.parametrize("ending", ["typed-whole", "sigterm", "sigkill-then-start"])
def test_a_key_down_across_a_server_stall_does_not_repeat(runner, daemon_bin, xvfb, xenv, window, keys_repeat,
                                                          ending):
    # Another client holds the server for two seconds, three times the delay after which a key
    # still down starts to repeat, right while one of the daemon's keys is down.
    release_left_down(xvfb.display)  # by a daemon an earlier case killed between a press and its release
    before = auto_repeats(xvfb.display)
    hold = ServerHoldAtKeyPress(xvfb.display, seconds=2)
    try:
        proc = start_listen(runner, daemon_bin, xenv, "--inject-mode", "keystroke", "--inject-timeout-secs", "60",
                            fixture=STALLED)
        for op in ("press", "release"):
            assert request(xenv, {"op": op, "which": "quick"}) == {"ok": True}
        assert hold.done.wait(60) and hold.held_key is not None
    finally:
        hold.close()
    if ending == "typed-whole":
        proc.wait_line("[evt] fixture-done", timeout=60)
        assert "✓ injected (Keystroke)" in proc.stdout_lines, proc.transcript()
        assert window.wait_for(lambda w: w.typed == STALLED, timeout=30), window.typed
    else:
        # Killed in the middle of the typing, past the stall.
        assert window.wait_for(lambda w: len(w.typed) >= 10, timeout=60), window.typed
        proc.send_signal(signal.SIGTERM if ending == "sigterm" else signal.SIGKILL)
        assert proc.wait() == (-signal.SIGTERM if ending == "sigterm" else -signal.SIGKILL)
        assert STALLED.startswith(window.typed), window.typed
        assert len(window.typed) < len(STALLED), "the typing ended before the signal"
        if ending == "sigkill-then-start":
            release_left_down(xvfb.display)
            assert auto_repeats(xvfb.display) != before  # what the killed daemon had turned off
            start_listen(runner, daemon_bin, xenv, "--inject-mode", "keystroke", fixture=STALLED)
    assert auto_repeats(xvfb.display) == before


def test_a_v_key_lent_to_the_paste_chord_comes_back_at_the_next_start_after_a_kill(runner, xvfb, xenv):
    # Where the active group has no "v", the paste chord goes on the V key with a "v" lent to it.
    # An injector killed in the middle of the chord leaves it lent; the next one to start gives it
    # back as it was.
    keyboard = Keyboard(xenv)
    keyboard.layout("ru")
    try:
        v_key = keyboard.keycode_of("AB04")
        before = keyboard.key_symbols("AB04")
        window = FocusClient(xvfb.display, paste_delay=None)
        let_go = threading.Event()
        hold = ServerHoldAtKeyPress(xvfb.display, keycode=v_key, until=let_go)
        try:
            killed = Probe(runner, xenv)
            killed.process.proc.stdin.write(b'{"op":"inject","mode":"clipboard","text":"lent"}\n')
            killed.process.proc.stdin.flush()
            assert hold.holding.wait(30), "no press of the V key"
            killed.process.kill()
        finally:
            let_go.set()
            hold.done.wait(30)
            hold.close()
            window.close()
        release_left_down(xvfb.display)
        assert keyboard.key_symbols("AB04") != before, "nothing was left lent"
        assert Probe(runner, xenv).started == {"ready": True}
        assert keyboard.key_symbols("AB04") == before
    finally:
        keyboard.layout("us")


# --- the user's hands still on a hotkey's modifiers ---

HANDS = {"keyboard": DeviceKeyboard, "xdotool": XdotoolKeyboard}
CHORD = ("Control_L", "Shift_L")
UNDER_CHORD = "hello, World 42"


@pytest.fixture(params=HANDS)
def hands(request, xvfb):
    keyboard = HANDS[request.param](xvfb.display)
    yield keyboard
    keyboard.keyup(*CHORD)
    keyboard.close()


def delivered(window, mode, text, before):
    """Waits for `text` in `window` after `before` (its typed text and pastes so far) and gives
    the chords (presses with Control down) of that delivery."""
    typed, pastes, chords = before
    if mode == "keystroke":
        assert window.wait_for(lambda w: w.typed[len(typed):] == text), window.typed
    else:
        assert window.wait_for(lambda w: w.pastes[len(pastes):] == [text]), window.pastes
    return window.chords[len(chords):]


def so_far(window):
    return window.typed, window.pastes, window.chords


EXPECTED_CHORDS = {"keystroke": [], "clipboard": [("v", X.ControlMask)]}


@pytest.mark.parametrize("mode", ["keystroke", "clipboard"])
@pytest.mark.parametrize("held", ["set-aside", "await-release"])
def test_modifiers_held_throughout_change_nothing_that_arrives(xvfb, probe, window, hands, mode, held):
    # A phrase typed while the chord is held (set aside at once), or the last delivery of a
    # session whose user keeps holding the modifiers past the wait.
    hands.keydown(*CHORD)
    before = so_far(window)
    assert probe.call("inject", mode=mode, text=UNDER_CHORD, held_modifiers=held) == {"ok": True}
    assert delivered(window, mode, UNDER_CHORD, before) == EXPECTED_CHORDS[mode]
    if isinstance(hands, DeviceKeyboard):
        # The hands are still there: the keys are down again, as they are.
        assert keys_down(xvfb.display, CHORD) == set(CHORD)
    hands.keyup(*CHORD)
    wait_until(lambda: not keys_down(xvfb.display, CHORD), 30, "the modifiers up once the user lets go")
    # Nothing of the chord lingers: the next paste is Control+V exactly.
    before = so_far(window)
    assert probe.call("inject", mode="clipboard", text="next") == {"ok": True}
    assert delivered(window, "clipboard", "next", before) == EXPECTED_CHORDS["clipboard"]


def test_modifiers_let_go_of_while_the_keys_go_out_stay_up(runner, daemon_bin, xvfb, xenv, window, hands):
    # The user lets go mid-typing, when the server already shows the keys up: that release
    # reaches no one, not even the hotkey listener that saw the presses, and the keys must not
    # go down again after the text.
    proc = start_listen(runner, daemon_bin, dict(xenv, KORIN_LOG="info,daemon.hotkey=debug"), "--inject-mode",
                        "keystroke", fixture=STALLED)
    proc.wait_line("global hotkey listener recording", timeout=20)
    hands.keydown(*CHORD)
    assert window.wait_for(lambda w: w.keys[-2:] == [("press", "Control_L"), ("press", "Shift_L")])
    for op in ("press", "release"):
        assert request(xenv, {"op": op, "which": "quick"}) == {"ok": True}
    assert window.wait_for(lambda w: len(w.typed) >= 3), window.typed
    hands.keyup(*CHORD)
    assert len(window.typed) < len(STALLED), "the typing ended before the release"
    proc.wait_line("[evt] fixture-done", timeout=60)
    assert window.wait_for(lambda w: w.typed == STALLED), window.typed
    assert keys_down(xvfb.display, CHORD) == set()


def test_a_sessions_last_delivery_waits_for_the_modifiers_to_come_up(runner, xvfb, xenv, window, hands):
    probe = Probe(runner, dict(xenv, KORIN_LOG="inject=debug"))
    hands.keydown(*CHORD)
    assert window.wait_for(lambda w: w.keys[-2:] == [("press", "Control_L"), ("press", "Shift_L")])
    before = so_far(window)
    probe.process.proc.stdin.write((json.dumps(
        {"op": "inject", "mode": "keystroke", "text": UNDER_CHORD, "held_modifiers": "await-release"}) + "\n").encode())
    probe.process.proc.stdin.flush()
    probe.process.wait_line("waiting for held modifiers to come up", timeout=30)
    keys = len(window.keys)
    hands.keyup(*CHORD)
    assert probe._reply() == {"ok": True}
    assert delivered(window, "keystroke", UNDER_CHORD, before) == []
    # The user's own releases came first; the injector let go of nothing itself.
    assert window.keys[keys:keys + 2] == [("release", "Control_L"), ("release", "Shift_L")]
    assert ("release", "Control_L") not in window.keys[keys + 2:]
    probe.close()
