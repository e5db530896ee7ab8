"""CLIPBOARD clients of the tests' own, each on its own connection and thread: an owner that
offers any forms (an image, rich text) the way applications do, a clipboard manager that
fetches every new selection a moment after it appears (and, like some, takes it over with a
copy of its own), and a reader that gives a form's type, format and bytes as an owner answers
them (INCR transfers included)."""

import select
import threading
import time

from Xlib import X, Xatom, display
from Xlib.ext import xfixes
from Xlib.protocol import event

INCR_CHUNK = 64 * 1024  # bytes an owner of ours hands out per INCR step


def _wait_event(d, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        while d.pending_events():
            ev = d.next_event()
            if predicate(ev):
                return ev
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        select.select([d], [], [], min(left, 0.05))


def _items(prop):
    """A property's value as bytes of its items, whatever its format."""
    if prop.format == 8:
        return bytes(prop.value)
    size = prop.format // 8
    return b"".join(int(v).to_bytes(size, "little") for v in prop.value)


def read_form(display_name, target, time_stamp=X.CurrentTime, timeout=10.0):
    """What the CLIPBOARD owner gives for `target`: (type name, format, bytes), or None when
    it refuses. Large answers are read in INCR steps."""
    d = display.Display(display_name)
    try:
        win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        incoming = d.intern_atom("X_SELECTION_READ")
        win.convert_selection(d.intern_atom("CLIPBOARD"), d.intern_atom(target), incoming, time_stamp)
        d.flush()
        notify = _wait_event(d, lambda ev: ev.type == X.SelectionNotify, timeout)
        assert notify is not None, f"no answer for {target}"
        if notify.property == X.NONE:
            return None
        prop = win.get_full_property(incoming, X.AnyPropertyType)
        win.delete_property(incoming)
        d.flush()
        if prop is None:
            return None
        if prop.property_type != d.intern_atom("INCR"):
            return d.get_atom_name(prop.property_type), prop.format, _items(prop)
        data, kind, fmt = b"", None, 8
        while True:
            ev = _wait_event(d, lambda e: e.type == X.PropertyNotify and e.atom == incoming and
                             e.state == X.PropertyNewValue, timeout)
            assert ev is not None, f"INCR transfer of {target} stalled"
            chunk = win.get_full_property(incoming, X.AnyPropertyType)
            win.delete_property(incoming)
            d.flush()
            if chunk is None or not chunk.value:
                return kind, fmt, data
            kind, fmt = d.get_atom_name(chunk.property_type), chunk.format
            data += _items(chunk)
    finally:
        d.close()


def targets(display_name):
    """The target names the CLIPBOARD owner offers."""
    answer = read_form(display_name, "TARGETS")
    assert answer is not None and answer[0] == "ATOM", answer
    d = display.Display(display_name)
    try:
        atoms = [int.from_bytes(answer[2][i:i + 4], "little") for i in range(0, len(answer[2]), 4)]
        return [d.get_atom_name(a) for a in atoms]
    finally:
        d.close()


class _Client:
    def __init__(self, display_name, name):
        self.d = display.Display(display_name)
        self._stop = False
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError(f"{name} did not start")

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.d.close()

    def _loop(self, handle, tick=lambda: None):
        while not self._stop:
            while self.d.pending_events():
                handle(self.d.next_event())
            tick()
            select.select([self.d], [], [], 0.01)


class _Serving:
    """Answers SelectionRequests for CLIPBOARD with `self.forms`: {target: (type name, format,
    bytes)}, TARGETS with them as applications do (after TARGETS, TIMESTAMP and SAVE_TARGETS,
    which it does not serve), and large forms in INCR steps."""

    def _start_serving(self):
        self._incr = self.d.intern_atom("INCR")
        self._transfers = {}  # (requestor id, property) -> [window, type atom, format, bytes, offset]

    def _put(self, requestor, prop, type_atom, fmt, data):
        if fmt == 8:
            requestor.change_property(prop, type_atom, 8, data)
        else:
            size = fmt // 8
            requestor.change_property(prop, type_atom, fmt,
                                      [int.from_bytes(data[i:i + size], "little") for i in range(0, len(data), size)])

    def _serve(self, ev):
        """Handles `ev` if it is the serving's own; gives whether it was."""
        d = self.d
        if ev.type == X.SelectionRequest:
            prop = ev.property if ev.property != X.NONE else ev.target
            name = d.get_atom_name(ev.target)
            requestor = ev.requestor
            answered = prop
            if name == "TARGETS":
                offered = [d.intern_atom(n) for n in ("TARGETS", "TIMESTAMP", "SAVE_TARGETS", *self.forms)]
                requestor.change_property(prop, Xatom.ATOM, 32, offered)
            elif name in self.forms:
                kind, fmt, data = self.forms[name]
                if len(data) > INCR_CHUNK:
                    requestor.change_attributes(event_mask=X.PropertyChangeMask)
                    requestor.change_property(prop, self._incr, 32, [len(data)])
                    self._transfers[(requestor.id, prop)] = [requestor, d.intern_atom(kind), fmt, data, 0]
                else:
                    self._put(requestor, prop, d.intern_atom(kind), fmt, data)
            else:
                answered = X.NONE
            requestor.send_event(event.SelectionNotify(time=ev.time, requestor=requestor, selection=ev.selection,
                                                       target=ev.target, property=answered))
            d.flush()
            return True
        if ev.type == X.PropertyNotify and ev.state == X.PropertyDelete:
            transfer = self._transfers.get((ev.window.id, ev.atom))
            if transfer is None:
                return False
            requestor, kind, fmt, data, offset = transfer
            chunk = data[offset:offset + INCR_CHUNK]
            self._put(requestor, ev.atom, kind, fmt, chunk)
            transfer[4] = offset + len(chunk)
            if not chunk:
                del self._transfers[(ev.window.id, ev.atom)]
            d.flush()
            return True
        return False


def text_forms(text):
    """The forms a text-only owner offers its text in."""
    data = text.encode()
    return {"UTF8_STRING": ("UTF8_STRING", 8, data), "TEXT": ("UTF8_STRING", 8, data),
            "STRING": ("STRING", 8, text.encode("latin-1", "replace"))}


class SelectionOwner(_Client, _Serving):
    """Owns CLIPBOARD with `forms` (see _Serving) until another client takes it."""

    def __init__(self, display_name, forms):
        self.forms = forms
        self.owned = threading.Event()
        super().__init__(display_name, "x-selection-owner")
        assert self.owned.wait(10), "the owner did not get CLIPBOARD"

    def _run(self):
        d = self.d
        self._clipboard = d.intern_atom("CLIPBOARD")
        self._start_serving()
        self._win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        self._win.change_property(d.intern_atom("X_SELECTION_STAMP"), Xatom.STRING, 8, b"")
        d.flush()
        stamp = _wait_event(d, lambda ev: ev.type == X.PropertyNotify, 10)
        self._win.set_selection_owner(self._clipboard, stamp.time)
        d.sync()
        if d.get_selection_owner(self._clipboard) == self._win:
            self.owned.set()
        self._ready.set()
        self._loop(self._handle)

    def _handle(self, ev):
        if not self._serve(ev) and ev.type == X.SelectionClear:
            self.owned.clear()


class ClipboardManager(_Client, _Serving):
    """Fetches the text of every new CLIPBOARD owner `delay` seconds after the owner changes,
    as clipboard managers do; `fetched` holds what each fetch gave (None: refused). With
    `takeover`, it then takes the clipboard over, as some do to keep it alive, serving
    takeover(text) as its own text: the text itself for a copy, or another. `served` holds the
    targets it answered since (TARGETS aside)."""

    def __init__(self, display_name, delay=0.1, takeover=None):
        self.delay = delay
        self.takeover = takeover
        self.forms = {}
        self._lock = threading.Lock()
        self._fetched = []
        self._served = []
        self._due = []
        super().__init__(display_name, "x-clipboard-manager")

    @property
    def fetched(self):
        with self._lock:
            return list(self._fetched)

    @property
    def served(self):
        with self._lock:
            return list(self._served)

    def wait_fetches(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        while len(self.fetched) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.fetched

    def _run(self):
        d = self.d
        d.xfixes_query_version()
        self._clipboard = d.intern_atom("CLIPBOARD")
        self._utf8 = d.intern_atom("UTF8_STRING")
        self._incoming = d.intern_atom("X_MANAGER_COPY")
        self._start_serving()
        self._win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        d.xfixes_select_selection_input(self._win, self._clipboard, xfixes.XFixesSetSelectionOwnerNotifyMask)
        d.sync()
        self._ready.set()
        self._loop(self._handle, self._tick)

    def _tick(self):
        if self._due and self._due[0] <= time.monotonic():
            self._due.pop(0)
            self._win.convert_selection(self._clipboard, self._utf8, self._incoming, X.CurrentTime)
            self.d.flush()

    def _handle(self, ev):
        # python-xlib makes a class of its own for each extension event: tell it by its codes.
        if (ev.type, getattr(ev, "sub_code", None)) == self.d.extension_event.SetSelectionOwnerNotify:
            # Neither a clipboard left without owner nor its own takeover is a new selection.
            if getattr(ev.owner, "id", ev.owner) not in (X.NONE, self._win.id):
                self._due.append(time.monotonic() + self.delay)
        elif ev.type == X.SelectionNotify and ev.requestor == self._win:
            text = None
            if ev.property != X.NONE:
                prop = self._win.get_full_property(self._incoming, X.AnyPropertyType)
                if prop is not None:
                    text = bytes(prop.value).decode("utf-8", "replace")
                self._win.delete_property(self._incoming)
                self.d.flush()
            if text is not None and self.takeover is not None:
                self.forms = text_forms(self.takeover(text))
                self._win.set_selection_owner(self._clipboard, X.CurrentTime)
                self.d.flush()
            with self._lock:
                self._fetched.append(text)
        elif ev.type == X.SelectionRequest and self.d.get_atom_name(ev.target) != "TARGETS":
            with self._lock:
                self._served.append(self.d.get_atom_name(ev.target))
            self._serve(ev)
        else:
            self._serve(ev)
