"""Every character of a text arrives exactly where a user dictates it: in xterm running
`cat > OUT`, in a GTK entry (`zenity --entry`) and in a focus window that handles each event
half a second after it arrives, as a busy application does; typed or pasted, on the us, de, fr
and ru layouts and with a lock key on. Afterwards the keyboard mapping and the lock state are
what they were. An application that spends 100 ms on each key still reads every character; the
paste chord reaches applications that read a shortcut by the key's position (as Chromium does)
and by its keysym (Tk) under layouts with and without a "v", and the V key is the user's again
once the daemon says the paste is done.

One injector serves every case, as in the daemon, and one xterm and one focus window serve a
whole layout; each case reads only what arrived since it began."""

import pytest
from Xlib import XK, X, display

from inject_probe import Probe, seed_clipboard
from korin_testing import ProcessRunner, XServer, isolated_env
from listen_daemon import request, start_listen
from x_apps import Chromium, DeviceKeyboard, Keyboard, TkText, Xterm, ZenityEntry, focus, wait_until
from x_focus_client import FocusClient

LAG = 0.5  # seconds the focus window handles each event after it arrives

TEXTS = {
    "ascii": "Hello, World! It's 42 (a+b) ~^@#",
    "latin1": "naïve café Straße ÆØÅ ¿¡ ñ",
    "cjk-cyrillic-greek": "日本語 Привет Ελλάδα",
    "emoji-skin-tone": "thumbs 👍🏽 up",
    "combining-accent": "cafe\u0301 nai\u0308ve",
    "tab-newline": "col\tumn\nnext line",
}
# A GTK single-line entry: Tab moves the focus on, Return ends the dialog.
ENTRY_TEXTS = [t for t in TEXTS if "\t" not in TEXTS[t] and "\n" not in TEXTS[t]]
LAYOUTS = ["us", "de", "fr", "ru"]
# What a lock key must not change: (keys that turn it on, layout options).
LOCKS = {
    "caps-lock": (["Caps_Lock"], []),
    "shift-lock": (["Shift_Lock"], ["caps:shiftlock"]),
    "num-lock": (["Num_Lock"], []),
}
LOCK_TEXT = "Hello World abc ÄÖ 日本 0123456789 +-*/.,"
# Layouts of more than one group, and the group of each that the user has active.
ACTIVE_GROUPS = {"us,ru": 1}
# Pastes never put an earlier clipboard back here: a window that fetches half a second late
# would race the restore, which is another matter.
MODES = ["keystroke", "clipboard"]
# Typing depends on the layout character by character; a paste only for its Control+V, so
# one text shows that on the other layouts.
CELLS = ([pytest.param(layout, "keystroke", t, id=f"{t}-keystroke-{layout}") for layout in LAYOUTS for t in TEXTS] +
         [pytest.param(layout, "clipboard", t, id=f"{t}-clipboard-{layout}") for layout in LAYOUTS
          for t in (TEXTS if layout == "us" else ["latin1"])])


class Desk:
    """The X server, the one injector and the applications the cases share."""

    def __init__(self, tmp):
        self.runner = ProcessRunner()
        self.server = XServer.start()
        self.keeper = display.Display(self.server.display)  # Xvfb resets when its last client leaves
        self.env = self.server.env(isolated_env(tmp))
        self.keyboard = Keyboard(self.env)
        self.tmp = tmp
        self.probe = Probe(self.runner, self.env)
        assert self.probe.started == {"ready": True}
        self.window = None
        self.xterm = None
        self._apps = 0

    def settle_apps(self):
        """A fresh focus window and xterm, which read the keyboard as it is now."""
        self.close_apps()
        self.window = FocusClient(self.server.display, lag=LAG)
        self._apps += 1
        self.xterm = Xterm(self.runner, self.env, self.tmp / f"xterm-{self._apps}.txt")

    def close_apps(self):
        if self.window is not None:
            self.window.close()
        if self.xterm is not None:
            self.xterm.process.kill()
        self.window = self.xterm = None

    def inject(self, mode, text, restore=False):
        reply = self.probe.call("inject", mode=mode, text=text, restore=restore, timeout=120)
        assert reply == {"ok": True}, reply

    def focus(self, window_id):
        focus(self.keeper, window_id)

    def close(self):
        self.close_apps()
        self.probe.close()
        self.runner.kill_all()
        self.keeper.close()
        self.server.stop()


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    d = Desk(tmp_path_factory.mktemp("desk"))
    yield d
    d.close()


@pytest.fixture(scope="module")
def keyboard(request, desk):
    """A layout (or a lock key on the us layout) for every case that names it. Gives what the
    keyboard was before any case: its mapping and its locked modifiers."""
    if request.param in LOCKS:
        keys, options = LOCKS[request.param]
        desk.keyboard.layout("us", *options)
    else:
        keys = []
        desk.keyboard.layout(request.param)
        if request.param in ACTIVE_GROUPS:
            desk.keyboard.lock_group(ACTIVE_GROUPS[request.param])
    desk.settle_apps()
    for key in keys:
        desk.keyboard.key(key)
    before = (desk.keyboard.mapping(), desk.keyboard.locked_mods())
    assert bool(keys) == (before[1] != 0), before[1]
    yield before
    for key in keys:  # turns the locks off again for the next layout
        desk.keyboard.key(key)


def in_window(desk, mode, text):
    w = desk.window
    typed, pastes = len(w.typed), len(w.pastes)
    desk.focus(w.window_id)
    desk.inject(mode, text)
    if mode == "keystroke":
        w.wait_for(lambda c: len(c.typed) >= typed + len(text), timeout=60)
    else:
        assert w.wait_for(lambda c: len(c.pastes) > pastes, timeout=60), w.pastes
        assert w.pastes[pastes:] == [text]
    assert w.typed[typed:] == ("" if mode != "keystroke" else text)


def in_xterm(desk, mode, text):
    # cat reads whole lines: a line break ends the case's text (typed as Return, or pasted).
    sent = text + "\n"
    start = len(desk.xterm.received())
    desk.focus(desk.xterm.window)
    desk.inject(mode, sent)
    wait_until(lambda: desk.xterm.received()[start:].count("\n") >= sent.count("\n"), 60, "the text in xterm's cat")
    assert desk.xterm.received()[start:] == sent


NOT_TAKEN = "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard"


def in_entry(desk, mode, text):
    entry = ZenityEntry(desk.runner, desk.env)
    desk.focus(entry.window)
    if mode == "keystroke":
        desk.inject(mode, text)
    else:
        # With something to put back, the injector answers once GTK has fetched the text. GTK
        # crowded off the CPUs may ask only after the injector's hold: the paste then counts as
        # not taken, and nothing is put back, so the text is what GTK still gets.
        seed_clipboard(desk.env, "earlier")
        reply = desk.probe.call("inject", mode=mode, text=text, restore=True, timeout=120)
        assert reply in ({"ok": True}, {"ok": False, "stage": "worker", "message": NOT_TAKEN,
                                         "display": f"inject error in `worker`: {NOT_TAKEN}"}), reply
    desk.inject("keystroke", "\n")  # Return, which ends the dialog
    assert entry.result() == text


TARGETS = {"window": in_window, "xterm": in_xterm, "gtk-entry": in_entry}


@pytest.mark.parametrize("target", ["window", "xterm"])
@pytest.mark.parametrize("keyboard,mode,text_id", CELLS, indirect=["keyboard"])
def test_text_arrives_exactly(desk, keyboard, target, mode, text_id):
    TARGETS[target](desk, mode, TEXTS[text_id])


@pytest.mark.parametrize("keyboard,mode,text_id", [c for c in CELLS if c.values[2] in ENTRY_TEXTS],
                         indirect=["keyboard"])
def test_text_arrives_exactly_in_a_gtk_entry(desk, keyboard, mode, text_id):
    in_entry(desk, mode, TEXTS[text_id])


@pytest.mark.parametrize("keyboard", LOCKS, indirect=True)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("target", TARGETS)
def test_lock_keys_change_nothing_that_arrives(desk, keyboard, target, mode):
    TARGETS[target](desk, mode, LOCK_TEXT)


@pytest.mark.parametrize("keyboard", ["ru"], indirect=True)
def test_more_distinct_characters_than_spare_keycodes(desk, keyboard):
    # Far more characters missing from the layout than it has spare keycodes for: each keycode
    # serves several of them in turn, and the lagging window still reads every one.
    text = "".join(chr(0x4E00 + 7 * i) for i in range(120)) + " " + "".join(chr(0x4E00 + 7 * i) for i in range(60))
    in_window(desk, "keystroke", text)


# Characters no layout here has, each once: more than the server has spare keycodes for, so
# each keycode serves two of them in turn.
MISSING_64 = "ĀāĂăĄąĆćĈĉĊċČčĎďĐđĒēĔĕĖėĘęĚěĜĝĞğĠġĢģĤĥĦħĨĩĪīĬĭĮįİıĲĳĴĵĶķĸĹĺĻļĽľĿŀŁł"
SLOW_READERS = {
    "tk": lambda desk, out: TkText(desk.runner, desk.env, out, lag_ms=100),
    "busy-window": lambda desk, out: FocusClient(desk.server.display, busy=0.1),
}


@pytest.mark.parametrize("keyboard", ["us"], indirect=True)
@pytest.mark.parametrize("text,reader", [
    (MISSING_64, "tk"),
    # Few enough to fit the spare keycodes, after so many keys of the layout that the
    # application reads them seconds after they were sent.
    ("the layout has all of these, then: " + MISSING_64[:24], "busy-window"),
], ids=["more-than-spare-keycodes", "fits-read-late"])
def test_an_application_spending_100_ms_on_each_key_reads_every_character(desk, keyboard, text, reader):
    # It looks each key event up in the keyboard mapping as it is when it gets round to it.
    text += "."  # a key of the layout, which no other key turns into: the last one read
    app = SLOW_READERS[reader](desk, desk.tmp / "slow-reader.txt")
    try:
        if reader == "tk":
            desk.focus(app.window)
            received = app.received
        else:
            desk.focus(app.window_id)
            received = lambda: app.typed  # noqa: E731
        desk.inject("keystroke", text)
        wait_until(lambda: received().endswith("."), 120, "the last key read")
        assert received() == text
    finally:
        if reader == "tk":
            app.process.kill()
        else:
            app.close()


# A dictation typed, then the same pasted: the typing binds "v" to a spare keycode where the
# active group lacks it, and the paste chord must still not go there.
DICTATED = "vivid вид"
# What the V key (AB04) gives in the active group of each layout: its character and keysym.
V_KEY = {"ru": ("м", 0x6CD), "us,ru": ("м", 0x6CD), "de": ("v", XK.XK_v), "fr": ("v", XK.XK_v),
         "us(dvorak)": ("k", XK.XK_k)}


class PasteTarget:
    """An application that has the focus, and what it has received so far, typed or pasted."""

    def __init__(self, desk, kind):
        self.kind = kind
        if kind == "tk":
            self.app = TkText(desk.runner, desk.env, desk.tmp / "paste-target.txt")
            self.window = self.app.window
        elif kind == "chromium":
            self.app = Chromium(desk.runner, desk.env, desk.tmp)
            self.window = self.app.window
        else:
            # Chromium's way with shortcuts: the key's position, by its XKB name.
            self.app = FocusClient(desk.server.display, shortcuts="key-name",
                                   paste_delay=None if kind == "no-paste" else 0.0)
            self.window = self.app.window_id
        desk.focus(self.window)

    def received(self):
        return self.app.received if self.kind in ("key-name", "no-paste") else self.app.received()

    def reads_last(self, key):
        """Whether the last key the application read is this one, given as (character, keysym)."""
        if self.kind in ("tk", "chromium"):
            return self.app.received().endswith(key[0])
        presses = [XK.string_to_keysym(name) if isinstance(name, str) else name
                   for edge, name in self.app.keys if edge == "press"]
        return presses[-1:] == [key[1]]

    def close(self):
        if self.kind == "tk":
            self.app.process.kill()
        else:
            self.app.close()


def dictate(desk, daemon, mode):
    """One fixture dictation delivered in `mode`; gives the daemon's lines of it."""
    assert request(desk.env, {"op": "set_inject_mode", "which": "quick", "value": mode}) == {"ok": True}
    start = len(daemon.stdout_lines)
    for op in ("press", "release"):
        assert request(desk.env, {"op": op, "which": "quick"}) == {"ok": True}
    daemon.wait_line("[evt] fixture-done", timeout=60)
    return daemon.stdout_lines[start:]


# The stand-in that reads a shortcut by the key's name and Tk on every layout, each after a typed
# dictation; Chromium itself where the stand-in stands in for it, also with nothing typed before:
# then the chord is the first use of a key changed for it.
PASTE_CELLS = [pytest.param(layout, target, True, id=f"{layout}-{target}") for layout in V_KEY
               for target in ("key-name", "tk")] + [
    pytest.param(layout, "chromium", typed_first, id=f"{layout}-chromium" + ("" if typed_first else "-paste-only"))
    for layout in ("ru", "us,ru") for typed_first in (True, False)]


@pytest.mark.parametrize("keyboard,target,typed_first", PASTE_CELLS, indirect=["keyboard"])
def test_a_paste_reaches_applications_of_both_kinds(request, desk, keyboard, target, typed_first, daemon_bin):
    # Chromium reads a shortcut by the key's position, Tk by its keysym: Control+V reaches both,
    # under a layout whose active group has no "v" too, and the V key is the user's again, as it
    # was in every group, by the time the daemon says the paste is done.
    v_key = desk.keyboard.keycode_of("AB04")
    v_key_before = desk.keyboard.key_symbols("AB04")
    window = PasteTarget(desk, target)
    daemon = start_listen(desk.runner, daemon_bin, desk.env, "--inject-mode", "keystroke", fixture=DICTATED)
    hands = DeviceKeyboard(desk.server.display)
    try:
        if typed_first:
            assert "✓ injected (Keystroke)" in dictate(desk, daemon, "keystroke")
            wait_until(lambda: window.received() == DICTATED, 60, "the typed dictation")
        assert "✓ injected (ClipboardPaste)" in dictate(desk, daemon, "clipboard"), daemon.transcript()
        assert desk.keyboard.key_symbols("AB04") == v_key_before
        wait_until(lambda: window.received() == DICTATED * (2 if typed_first else 1), 60, "the pasted dictation")
        hands.tap_code(v_key)
        # The user's own press of it: the layout's letter.
        wait_until(lambda: window.reads_last(V_KEY[request.node.callspec.params["keyboard"]]), 60, "the user's V key")
    finally:
        hands.close()
        daemon.kill()
        window.close()


@pytest.mark.parametrize("keyboard", ["ru"], indirect=True)
def test_the_v_key_is_given_back_when_no_window_takes_the_paste(desk, keyboard, daemon_bin):
    # A terminal's Control+V is no paste: the V key comes back once the daemon stops waiting.
    v_key_before = desk.keyboard.key_symbols("AB04")
    window = PasteTarget(desk, "no-paste")
    daemon = start_listen(desk.runner, daemon_bin, desk.env, "--inject-mode", "clipboard", fixture=DICTATED)
    try:
        lines = dictate(desk, daemon, "clipboard")
        assert "✓ injected (ClipboardPaste)" not in lines, daemon.transcript()
        assert desk.keyboard.key_symbols("AB04") == v_key_before
        assert window.app.chords[-1:] == [("v", X.ControlMask)], window.app.chords
    finally:
        daemon.kill()
        window.close()


@pytest.mark.parametrize("keyboard", LAYOUTS[:1], indirect=True)
@pytest.mark.parametrize("text_id", TEXTS)
def test_clipboard_only_sends_no_key(desk, keyboard, text_id):
    w = desk.window
    keys, typed = len(w.keys), len(w.typed)
    desk.focus(w.window_id)
    desk.inject("clipboard-only", TEXTS[text_id])
    assert desk.probe.call("snapshot") == {"ok": True, "text": TEXTS[text_id]}
    # A key typed after it shows that nothing came before.
    desk.inject("keystroke", "z")
    assert w.wait_for(lambda c: len(c.keys) >= keys + 2, timeout=60), w.keys[keys:]
    assert w.keys[keys:] == [("press", "z"), ("release", "z")]
    assert w.typed[typed:] == "z"


@pytest.mark.parametrize("keyboard", LAYOUTS + list(LOCKS), indirect=True)
def test_the_keyboard_is_given_back(desk, keyboard):
    # The spare keycodes go back once no application can still be reading an event sent on
    # them; the locks go back as soon as a text is done.
    mapping, locks = keyboard
    assert desk.keyboard.locked_mods() == locks
    wait_until(lambda: desk.keyboard.mapping() == mapping, 30, "the keyboard mapping as it was")
