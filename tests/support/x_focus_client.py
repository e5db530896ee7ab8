"""A focused X window of the tests' own: it records the text its key events spell and, on
Control+V, fetches CLIPBOARD like an application pasting, optionally after a delay.

All X traffic runs on one background thread; the test thread reads what was recorded. Key
events are read as XLookupString reads them: through the server's XKB keyboard description,
translated by Xlib itself, with Caps Lock's upper case where the key's type leaves Lock unused,
so a key that gives another case or keysym than meant shows. The connection uses XKB as Xlib's
does, so an event's state carries the active group (not the core protocol's stand-in for it).

With `lag`, the client acts as a busy application: it handles each event that many seconds
after it arrives, and so fetches the keyboard mapping on MappingNotify as late as such an
application does.

With `busy`, it spends that many seconds on each key press, as an application slow to handle
keys does, while it reads its events as they come: a change of the keyboard mapping counts from
the moment its notice arrives, for the key events still waiting too, as Xlib counts it.

A paste asks for the text `paste_delay` seconds after Control+V (None: it never pastes, as a
terminal whose Control+V is "literal next"), stamped with the key event's time when
`event_time` is set (as toolkits do) or with CurrentTime; with `ask_targets` it asks for
TARGETS at once, as toolkits do before choosing a form.

With `shortcuts="key-name"` it takes a shortcut's letter as Chromium does: a key of the
writing-system block, known by its XKB name, stands for the Latin letter it gives, and under a
layout that gives none there, for the letter of that position on a US keyboard (AB04: "v"). Any
other key, a spare keycode that carries "v" among them, makes no shortcut.
"""

import collections
import ctypes
import select
import threading
import time

from Xlib import X, XK, Xatom, display
from Xlib.protocol import rq

KEYSYM_NAMES = {getattr(XK, n): n[3:] for n in dir(XK) if n.startswith("XK_")}
# The modifiers that make a chord of a key: Shift, Control, Alt (Mod1), Super (Mod4), AltGr (Mod5).
CHORD_MODIFIERS = X.ShiftMask | X.ControlMask | X.Mod1Mask | X.Mod4Mask | X.Mod5Mask
MODIFIER_KEYSYMS = {getattr(XK, "XK_" + n) for n in (
    "Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R", "Super_L", "Super_R",
    "Mode_switch")} | {0xFE03}  # and ISO_Level3_Shift (AltGr)
SPECIAL_KEYS = {XK.XK_Return: "\n", XK.XK_KP_Enter: "\n", XK.XK_Linefeed: "\n", XK.XK_Tab: "\t"}


_xlib = ctypes.CDLL("libX11.so.6")
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xlib.XkbGetMap.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
_xlib.XkbGetMap.restype = ctypes.c_void_p
_xlib.XkbFreeKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int]
_xlib.XkbTranslateKeyCode.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_uint, ctypes.POINTER(ctypes.c_uint),
                                      ctypes.POINTER(ctypes.c_ulong)]
_xlib.XkbTranslateKeyCode.restype = ctypes.c_int
_xlib.XConvertCase.argtypes = [ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong)]
_xlib.XConvertCase.restype = None

_xlib.XkbGetNames.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
_xlib.XkbGetNames.restype = ctypes.c_int

_XKB_CLIENT_MAP = 0x07  # key types, key symbols and the modifier map
_XKB_ALL_COMPONENTS = 0x7F
_XKB_USE_CORE_KBD = 0x0100
_XKB_KEY_NAMES = 1 << 9


class _XkbNames(ctypes.Structure):
    _fields_ = [("keycodes", ctypes.c_ulong), ("geometry", ctypes.c_ulong), ("symbols", ctypes.c_ulong),
                ("types", ctypes.c_ulong), ("compat", ctypes.c_ulong), ("vmods", ctypes.c_ulong * 16),
                ("indicators", ctypes.c_ulong * 32), ("groups", ctypes.c_ulong * 4),
                ("keys", ctypes.POINTER(ctypes.c_char * 4))]


class _XkbDesc(ctypes.Structure):
    _fields_ = [("dpy", ctypes.c_void_p), ("flags", ctypes.c_ushort), ("device_spec", ctypes.c_ushort),
                ("min_key_code", ctypes.c_ubyte), ("max_key_code", ctypes.c_ubyte), ("ctrls", ctypes.c_void_p),
                ("server", ctypes.c_void_p), ("map", ctypes.c_void_p), ("indicators", ctypes.c_void_p),
                ("names", ctypes.POINTER(_XkbNames))]


# The writing-system keys by XKB name, and the letters of a US keyboard's.
WRITING_KEYS = ({f"AE{i:02}" for i in range(1, 13)} | {f"AD{i:02}" for i in range(1, 13)} |
                {f"AC{i:02}" for i in range(1, 12)} | {f"AB{i:02}" for i in range(1, 11)} | {"TLDE", "BKSL", "LSGT"})
US_LETTERS = dict(zip([f"AD{i:02}" for i in range(1, 11)], "qwertyuiop")) | dict(
    zip([f"AC{i:02}" for i in range(1, 10)], "asdfghjkl")) | dict(zip([f"AB{i:02}" for i in range(1, 8)], "zxcvbnm"))


class _XkbUseExtension(rq.ReplyRequest):
    _request = rq.Struct(rq.Card8("opcode"), rq.Opcode(0), rq.RequestLength(), rq.Card16("wanted_major"),
                         rq.Card16("wanted_minor"))
    _reply = rq.Struct(rq.ReplyCode(), rq.Card8("supported"), rq.Card16("sequence_number"), rq.ReplyLength(),
                       rq.Card16("server_major"), rq.Card16("server_minor"), rq.Pad(20))


class _XkbSelectEvents(rq.Request):
    _request = rq.Struct(rq.Card8("opcode"), rq.Opcode(1), rq.RequestLength(), rq.Card16("device_spec"),
                         rq.Card16("affect_which"), rq.Card16("clear"), rq.Card16("select_all"),
                         rq.Card16("affect_map"), rq.Card16("map"))


_XKB_NEW_KEYBOARD_AND_MAP_NOTIFY = 0x03
_XKB_ALL_MAP_COMPONENTS = 0xFF


def use_xkb(d):
    """Makes the python-xlib connection `d` an XKB client, as Xlib makes every connection: key
    events then carry the group, and a change of the keyboard still sends MappingNotify. Gives
    the type of XKB's own events, which then come too."""
    info = d.query_extension("XKEYBOARD")
    _XkbUseExtension(display=d.display, opcode=info.major_opcode, wanted_major=1, wanted_minor=0)
    _XkbSelectEvents(display=d.display, opcode=info.major_opcode, device_spec=_XKB_USE_CORE_KBD,
                     affect_which=_XKB_NEW_KEYBOARD_AND_MAP_NOTIFY, clear=0,
                     select_all=_XKB_NEW_KEYBOARD_AND_MAP_NOTIFY, affect_map=_XKB_ALL_MAP_COMPONENTS,
                     map=_XKB_ALL_MAP_COMPONENTS)
    return info.first_event


class XkbKeymap:
    """The server's keyboard description as Xlib holds it; refetched when the mapping changes."""

    def __init__(self, display_name):
        self._dpy = _xlib.XOpenDisplay(display_name.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open {display_name}")
        self._desc = None
        self.refresh()

    def refresh(self):
        self._free()
        self._desc = _xlib.XkbGetMap(self._dpy, _XKB_CLIENT_MAP, _XKB_USE_CORE_KBD)

    def keysym(self, keycode, state):
        """The keysym XLookupString gives for this key in this modifier and group state."""
        mods, keysym = ctypes.c_uint(), ctypes.c_ulong()
        if not self._desc or not _xlib.XkbTranslateKeyCode(self._desc, keycode, state, ctypes.byref(mods),
                                                           ctypes.byref(keysym)):
            return X.NoSymbol
        if state & ~mods.value & X.LockMask:
            lower, upper = ctypes.c_ulong(), ctypes.c_ulong()
            _xlib.XConvertCase(keysym.value, ctypes.byref(lower), ctypes.byref(upper))
            return upper.value
        return keysym.value

    def key_names(self):
        """Each keycode's XKB name, as XkbGetNames gives them."""
        names = {}
        if self._desc and _xlib.XkbGetNames(self._dpy, _XKB_KEY_NAMES, self._desc) == 0:
            desc = ctypes.cast(self._desc, ctypes.POINTER(_XkbDesc)).contents
            if desc.names and desc.names.contents.keys:
                keys = desc.names.contents.keys
                for code in range(desc.min_key_code, desc.max_key_code + 1):
                    name = bytes(keys[code]).rstrip(b"\0").decode("latin-1")
                    if name:
                        names[code] = name
        return names

    def _free(self):
        if self._desc:
            _xlib.XkbFreeKeyboard(self._desc, _XKB_ALL_COMPONENTS, 1)
            self._desc = None

    def close(self):
        self._free()
        _xlib.XCloseDisplay(self._dpy)


def keysym_text(keysym):
    if keysym in SPECIAL_KEYS:
        return SPECIAL_KEYS[keysym]
    if 0x20 <= keysym <= 0x7E or 0xA0 <= keysym <= 0xFF:
        return chr(keysym)
    if keysym & 0xFF000000 == 0x01000000:
        return chr(keysym & 0x00FFFFFF)
    return None


class FocusClient:
    def __init__(self, display_name, paste_delay=0.0, lag=0.0, event_time=False, ask_targets=False, busy=0.0,
                 shortcuts="keysym"):
        self.paste_delay = paste_delay
        self.lag = lag
        self.busy = busy
        self._stale_keymap = False
        assert shortcuts in ("keysym", "key-name"), shortcuts
        self.shortcuts = shortcuts
        self.event_time = event_time
        self.ask_targets = ask_targets
        self._arrived = collections.deque()  # (time due, event)
        self._lock = threading.Lock()
        self._typed = []
        self._received = []  # typed characters and pasted texts, in the order they came
        self._keys = []  # ("press"|"release", keysym name or number)
        self._pastes = []  # what each Control+V fetched; None when refused
        self._chords = []  # (keysym name, modifier state) of each press of a key with Control down
        self._stop = False
        self._fetch_at = []  # (due time, stamp) of each paste fetch to come
        self._paste_stamps = []  # the server time of each Control+V
        self._fetching = False
        self._ready = threading.Event()
        self._d = display.Display(display_name)
        self._xkb_event = use_xkb(self._d)
        self._keymap = XkbKeymap(display_name)
        self._key_names = self._keymap.key_names()
        self._thread = threading.Thread(target=self._run, name="x-focus-client", daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("focus window was not mapped")

    # --- test side ---

    @property
    def typed(self):
        with self._lock:
            return "".join(self._typed)

    @property
    def received(self):
        with self._lock:
            return "".join(self._received)

    @property
    def keys(self):
        with self._lock:
            return list(self._keys)

    @property
    def window_id(self):
        return self._win.id

    @property
    def pastes(self):
        with self._lock:
            return list(self._pastes)

    @property
    def paste_stamps(self):
        with self._lock:
            return list(self._paste_stamps)

    @property
    def chords(self):
        with self._lock:
            return list(self._chords)

    def wait_for(self, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.02)
        return predicate(self)

    def close(self):
        self._stop = True
        self._thread.join(5)
        self._keymap.close()
        self._d.close()

    # --- X thread ---

    def _run(self):
        d = self._d
        screen = d.screen()
        self._clipboard = d.intern_atom("CLIPBOARD")
        self._utf8 = d.intern_atom("UTF8_STRING")
        self._incoming = d.intern_atom("FOCUS_CLIENT_PASTE")
        self._targets = d.intern_atom("TARGETS")
        self._offered = d.intern_atom("FOCUS_CLIENT_TARGETS")
        self._win = screen.root.create_window(
            0, 0, 200, 100, 0, screen.root_depth,
            event_mask=X.KeyPressMask | X.KeyReleaseMask | X.StructureNotifyMask | X.PropertyChangeMask)
        self._win.map()
        d.sync()
        while not self._stop:
            self._read_waiting_events()
            while self._arrived and self._arrived[0][0] <= time.monotonic():
                self._handle(self._arrived.popleft()[1])
            now = time.monotonic()
            if self._fetch_at and not self._fetching and self._fetch_at[0][0] <= now:
                _, stamp = self._fetch_at.pop(0)
                self._fetching = True
                self._win.convert_selection(self._clipboard, self._utf8, self._incoming, stamp)
                d.flush()
            wait = 0.01 if not self._arrived else min(0.01, max(0.0, self._arrived[0][0] - time.monotonic()))
            select.select([d], [], [], wait)

    def _read_waiting_events(self):
        """What has come in; busy, it is read between keys too, as an application's toolkit reads
        it while the application is slow to handle them."""
        d = self._d
        while d.pending_events():
            ev = d.next_event()
            if self.busy and ev.type in (X.MappingNotify, self._xkb_event):
                self._stale_keymap = True
            self._arrived.append((time.monotonic() + self.lag, ev))

    def _shortcut_letter(self, keycode, keysym):
        """The letter of a shortcut on this key, or None."""
        latin = chr(keysym).lower() if 0x41 <= keysym <= 0x5A or 0x61 <= keysym <= 0x7A else None
        if self.shortcuts == "keysym":
            return latin
        name = self._key_names.get(keycode)
        return (latin or US_LETTERS.get(name)) if name in WRITING_KEYS else None

    def _handle(self, ev):
        d = self._d
        if ev.type == X.MapNotify:
            self._win.set_input_focus(X.RevertToParent, X.CurrentTime)
            d.sync()
            self._ready.set()
        elif ev.type in (X.MappingNotify, self._xkb_event):
            # The injector binds spare keycodes to characters missing from the layout; a new
            # layout comes as XKB's own event alone.
            self._keymap.refresh()
        elif ev.type in (X.KeyPress, X.KeyRelease):
            if self._stale_keymap:
                self._stale_keymap = False
                self._keymap.refresh()
            keysym = self._keymap.keysym(ev.detail, ev.state)
            if self.busy and ev.type == X.KeyPress:
                time.sleep(self.busy)
                self._read_waiting_events()
            name = KEYSYM_NAMES.get(keysym, keysym)
            with self._lock:
                self._keys.append(("press" if ev.type == X.KeyPress else "release", name))
            if ev.type != X.KeyPress:
                return
            if ev.state & X.ControlMask:
                if keysym not in MODIFIER_KEYSYMS:
                    with self._lock:
                        self._chords.append((name, ev.state & CHORD_MODIFIERS))
                if self._shortcut_letter(ev.detail, keysym) == "v" and self.paste_delay is not None:
                    stamp = ev.time if self.event_time else X.CurrentTime
                    with self._lock:
                        self._paste_stamps.append(ev.time)
                    if self.ask_targets:
                        self._win.convert_selection(self._clipboard, self._targets, self._offered, stamp)
                        d.flush()
                    self._fetch_at.append((time.monotonic() + self.paste_delay, stamp))
                return
            text = keysym_text(keysym)
            if text is not None:
                with self._lock:
                    self._typed.append(text)
                    self._received.append(text)
        elif ev.type == X.SelectionNotify and ev.requestor == self._win and ev.target == self._targets:
            if ev.property != X.NONE:
                self._win.delete_property(self._offered)
        elif ev.type == X.SelectionNotify and ev.requestor == self._win:
            self._fetching = False
            text = None
            if ev.property != X.NONE:
                prop = self._win.get_full_property(self._incoming, X.AnyPropertyType)
                if prop is not None:
                    value = prop.value
                    text = value.decode("utf-8") if isinstance(value, bytes) else str(value)
                self._win.delete_property(self._incoming)
            with self._lock:
                self._pastes.append(text)
                if text:
                    self._received.append(text)
