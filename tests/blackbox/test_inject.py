"""The injector on a real X server: typing, paste with restore, clipboard-only, snapshot; and
text the daemon types into the focused window whatever its case, script or locale."""

import pytest
from Xlib import display

from inject_probe import Probe, clipboard, probe, seed_clipboard, xenv  # noqa: F401
from korin_testing import XServer
from listen_daemon import action, request, start_listen
from x_apps import stall_typing_by_a_grab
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
