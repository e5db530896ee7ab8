"""Applications nobody here wrote, under the tests' Xvfb, and the keyboard they are typed on:
xterm running `cat > OUT` (what a terminal delivers to a program), the GTK entry of
`zenity --entry` (printed on standard output when it gets Return), a Tk text widget, the layout, the keyboard
mapping and the lock state."""

import ctypes
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, XK, display

from x_key_recorder import KeyRecorder

_xlib = ctypes.CDLL("libX11.so.6")
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xlib.XkbGetState.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
_xlib.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
_xlib.XFlush.argtypes = [ctypes.c_void_p]
_XKB_USE_CORE_KBD = 0x0100


class _XkbState(ctypes.Structure):
    _fields_ = [("group", ctypes.c_ubyte), ("locked_group", ctypes.c_ubyte), ("base_group", ctypes.c_ushort),
                ("latched_group", ctypes.c_ushort), ("mods", ctypes.c_ubyte), ("base_mods", ctypes.c_ubyte),
                ("latched_mods", ctypes.c_ubyte), ("locked_mods", ctypes.c_ubyte), ("compat_state", ctypes.c_ubyte),
                ("grab_mods", ctypes.c_ubyte), ("compat_grab_mods", ctypes.c_ubyte), ("lookup_mods", ctypes.c_ubyte),
                ("compat_lookup_mods", ctypes.c_ubyte), ("ptr_buttons", ctypes.c_ushort)]


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it gives a true value, which it returns; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Keyboard:
    """The X server's keyboard as a user sets it: layout, options, lock keys."""

    def __init__(self, env):
        self.env = env
        self.display = env["DISPLAY"]

    def _run(self, *argv):
        return subprocess.run(argv, env=self.env, check=True, capture_output=True, text=True, timeout=30).stdout

    def layout(self, name, *options):
        # An empty option first clears the options of the layout before.
        extra = [arg for option in options for arg in ("-option", option)]
        self._run("setxkbmap", "-display", self.display, "-layout", name, "-option", "", *extra)

    def key(self, name):
        self._run("xdotool", "key", name)

    def mapping(self):
        """Every keycode's keysyms, as `xmodmap -pke` prints them."""
        return self._run("xmodmap", "-display", self.display, "-pke")

    def _state(self):
        dpy = _xlib.XOpenDisplay(self.display.encode())
        try:
            state = _XkbState()
            _xlib.XkbGetState(dpy, _XKB_USE_CORE_KBD, ctypes.byref(state))
            return state
        finally:
            _xlib.XCloseDisplay(dpy)

    def locked_mods(self):
        return self._state().locked_mods

    def lock_group(self, group):
        """Makes group `group` (0 for the first layout) the active one, as a layout switch does."""
        dpy = _xlib.XOpenDisplay(self.display.encode())
        try:
            _xlib.XkbLockGroup(dpy, _XKB_USE_CORE_KBD, group)
            _xlib.XFlush(dpy)
        finally:
            _xlib.XCloseDisplay(dpy)
        wait_until(lambda: self._state().group == group, 30, f"group {group} active")

    def keymap(self):
        """The whole XKB keymap as xkbcomp prints it."""
        return self._run("xkbcomp", "-xkb", self.display, "-")

    def keycode_of(self, name):
        """The keycode of the key with this XKB name ("AB04")."""
        return int(re.search(rf"<{name}>\s*=\s*(\d+);", self.keymap())[1])

    def key_symbols(self, name):
        """What the key with this XKB name holds, every group and level, with its types (its
        auto-repeat aside, which has a test of its own)."""
        key = re.search(rf"^\s*key <{name}> \{{(.*?)\}};", self.keymap(), re.S | re.M)[1]
        return re.sub(r"\s+", " ", re.sub(r"\brepeat\s*=\s*\w+\s*,?", "", key)).strip()


_OVERRUN = re.compile(r"⚠  inject exceeded (\d+) ms budget — cancelled \((\d+) of (\d+) characters typed\)")


def stall_typing_by_a_grab(display_name, window, warning, typed_first=5):
    """Holds the X server grabbed, as a stuck application can, from the moment `window` has
    `typed_first` characters until `warning()` gives the injector's overrun line. Gives the
    line's budget in ms, characters typed and characters of the text."""
    grabber = display.Display(display_name)
    try:
        assert window.wait_for(lambda w: len(w.typed) >= typed_first, timeout=180), window.typed
        grabber.grab_server()
        grabber.sync()
        try:
            line = warning()
        finally:
            grabber.ungrab_server()
            grabber.sync()
    finally:
        grabber.close()
    m = _OVERRUN.fullmatch(line)
    assert m, line
    return int(m[1]), int(m[2]), int(m[3])


class ServerHoldAtKeyPress(KeyRecorder):
    """Holds the X server grabbed for `seconds`, as a stuck application can, from a moment at
    which a key is down: at each key press it records (modifier keys aside) it grabs the server
    and, if that key is still down under the grab, holds it; otherwise it lets go and waits for
    the next press. So the hold falls between a press and its release, not by luck.

    With `keycode`, only a press of that key; with `until` (an event) instead of `seconds`, the
    hold lasts until the test sets it. `holding` is set once the hold has begun."""

    def __init__(self, display_name, seconds=None, keycode=None, until=None):
        self.seconds = seconds
        self.keycode = keycode
        self.until = until
        self.held_key = None  # the keycode that was down through the hold
        self.holding = threading.Event()
        self.done = threading.Event()
        d = display.Display(display_name)
        self._modifiers = {code for row in d.get_modifier_mapping() for code in row if code}
        d.close()
        super().__init__(display_name)

    def _on_event(self, edge, code):
        if edge == "press" and code not in self._modifiers and not self.done.is_set() and self.keycode in (None, code):
            self._hold_if_down(code)

    def _hold_if_down(self, code):
        c = self._control
        c.grab_server()
        keys = c.query_keymap()
        if keys[code // 8] & (1 << (code % 8)):
            self.holding.set()
            if self.until is not None:
                self.until.wait()
            else:
                time.sleep(self.seconds)
            self.held_key = code
        c.ungrab_server()
        c.sync()
        if self.held_key is not None:
            self.done.set()


class _XDeviceInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_ulong), ("type", ctypes.c_ulong), ("name", ctypes.c_char_p),
                ("num_classes", ctypes.c_int), ("use", ctypes.c_int), ("inputclassinfo", ctypes.c_void_p)]


_xi = ctypes.CDLL("libXi.so.6")
_xi.XListInputDevices.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
_xi.XListInputDevices.restype = ctypes.POINTER(_XDeviceInfo)
_xi.XFreeDeviceList.argtypes = [ctypes.POINTER(_XDeviceInfo)]
_xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xi.XOpenDevice.restype = ctypes.c_void_p
_xi.XCloseDevice.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_xtst = ctypes.CDLL("libXtst.so.6")
_xtst.XTestFakeDeviceKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong]
_xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
_xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
_xlib.XStringToKeysym.restype = ctypes.c_ulong


class DeviceKeyboard:
    """The server's own keyboard device ("Xvfb keyboard"), which a real keyboard is to the X
    server: a device apart from XTest's, on which the injector's own events go. Its keys are
    pressed through XTest's device requests, as if a hand pressed them."""

    def __init__(self, display_name):
        self._dpy = _xlib.XOpenDisplay(display_name.encode())
        count = ctypes.c_int()
        devices = _xi.XListInputDevices(self._dpy, ctypes.byref(count))
        try:
            ids = [devices[i].id for i in range(count.value) if devices[i].name == b"Xvfb keyboard"]
        finally:
            _xi.XFreeDeviceList(devices)
        assert ids, "the server has no keyboard device of its own"
        self._device = _xi.XOpenDevice(self._dpy, ids[0])
        self._held = {}  # name: the keycode pressed for it, which a hand lets go of whatever it means now

    def _send(self, names, press):
        codes = []
        for name in names:
            code = self._held.pop(name, None) if not press else None
            if code is None:
                code = _xlib.XKeysymToKeycode(self._dpy, _xlib.XStringToKeysym(name.encode()))
            if press:
                self._held[name] = code
            codes.append(code)
        self._send_codes(codes, press)

    def _send_codes(self, codes, press):
        for code in codes:
            _xtst.XTestFakeDeviceKeyEvent(self._dpy, self._device, code, 1 if press else 0, None, 0, 0)
        _xlib.XSync(self._dpy, 0)

    def tap_code(self, code):
        """Presses and releases the key with this keycode, whatever it means now."""
        self._send_codes([code], True)
        self._send_codes([code], False)

    def keydown(self, *names):
        self._send(names, True)

    def keyup(self, *names):
        self._send(names, False)

    def close(self):
        _xi.XCloseDevice(self._dpy, self._device)
        _xlib.XCloseDisplay(self._dpy)


class XdotoolKeyboard:
    """The user's keys pressed through xdotool: XTest, the very device the injector types on."""

    def __init__(self, display_name):
        self._env = {"DISPLAY": display_name, "PATH": "/usr/bin:/bin"}

    def keydown(self, *names):
        subprocess.run(["xdotool", "keydown", *names], env=self._env, check=True, timeout=30)

    def keyup(self, *names):
        subprocess.run(["xdotool", "keyup", *names], env=self._env, check=True, timeout=30)

    def close(self):
        pass


def keys_down(display_name, names):
    """Which of the named keys the server holds down (for any device), on any keycode that
    carries the name: the injector may bind a spare keycode to it for a while."""
    d = display.Display(display_name)
    try:
        keys = d.query_keymap()
        codes = {name: {code for code, _ in d.keysym_to_keycodes(XK.string_to_keysym(name))} for name in names}
        return {name for name, held in codes.items() if any(keys[code // 8] & (1 << (code % 8)) for code in held)}
    finally:
        d.close()


def auto_repeats(display_name):
    """The per-key auto-repeat setting, 32 bytes of bits as XGetKeyboardControl gives them."""
    d = display.Display(display_name)
    try:
        return bytes(d.get_keyboard_control().auto_repeats)
    finally:
        d.close()


def focus(d, window_id):
    """Gives the keyboard focus to a window, on the python-xlib display `d`."""
    d.create_resource_object("window", window_id).set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()


def toplevel_of(display_name, pid, timeout=60):
    """The viewable top-level window of process `pid` (by _NET_WM_PID), once it is mapped."""
    d = display.Display(display_name)
    pid_atom = d.intern_atom("_NET_WM_PID")

    def find():
        for child in d.screen().root.query_tree().children:
            try:
                prop = child.get_full_property(pid_atom, X.AnyPropertyType)
                if prop is not None and pid in prop.value and child.get_attributes().map_state == X.IsViewable:
                    return child.id
            except Exception:  # a window that went away meanwhile
                continue
        return None

    try:
        return wait_until(find, timeout, f"a mapped window of process {pid}")
    finally:
        d.close()


def _reading_program(pid):
    """The name of process `pid` while it sleeps (in a read of its terminal, for the programs
    started here), else None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            name = f.read().strip()
    except (OSError, IndexError):
        return None
    return name if state == "S" else None


class Xterm:
    """xterm running `cat > OUT`; Control+V pastes the CLIPBOARD, as in most terminals, unless
    `paste` is off: then it is xterm's own "literal next", and no paste is taken. Ready once cat
    reads its terminal: keys that reach a freshly started xterm before its program runs may be
    dropped."""

    def __init__(self, runner, env, out, paste=True, timeout=60):
        self.out = out
        out.write_bytes(b"")
        shell = out.with_name(out.name + ".shell")  # the shell's pid, written just before it becomes cat
        shell.unlink(missing_ok=True)
        env = dict(env, LANG="C.UTF-8")
        env.pop("LC_ALL", None)
        binding = ["-xrm", "XTerm*VT100.translations: #override Ctrl <Key>v: insert-selection(CLIPBOARD)"]
        command = f"echo $$ > '{shell}'; exec cat > '{out}'"
        self.process = runner.start(["xterm", "-u8", *(binding if paste else []), "-e", "sh", "-c", command], env)
        self.window = toplevel_of(env["DISPLAY"], self.process.pid, timeout)
        pid = wait_until(lambda: shell.exists() and shell.read_text().strip(), timeout, "xterm's shell")
        wait_until(lambda: _reading_program(int(pid)) == "cat", timeout, "cat reading xterm's terminal")

    def received(self):
        return self.out.read_bytes().decode("utf-8", "replace")


class ZenityEntry:
    """`zenity --entry`: a GTK dialog whose entry has the focus; Return prints its text."""

    def __init__(self, runner, env):
        env = dict(env, LANG="C.UTF-8", NO_AT_BRIDGE="1", GDK_BACKEND="x11", GTK_IM_MODULE="gtk-im-context-simple")
        env.pop("LC_ALL", None)
        self.process = runner.start(["zenity", "--entry", "--title", "entry", "--text", "Type here"], env)
        self.window = toplevel_of(env["DISPLAY"], self.process.pid)

    def result(self, timeout=30):
        """What the dialog printed when it ended (without the line break)."""
        assert self.process.wait(timeout=timeout) == 0, self.process.transcript()
        return "\n".join(self.process.stdout_lines)


class Chromium:
    """Debian's Chromium as an app window (`--app`) whose one text area has the focus; what the
    text area holds is the window's title, after "T:"."""

    PAGE = ('<!doctype html><html><head><title>ready</title></head><body><textarea autofocus '
            'oninput="document.title = \'T:\' + this.value"></textarea></body></html>')

    def __init__(self, runner, env, tmp):
        page = tmp / "chromium-target.html"
        page.write_text(self.PAGE)
        self._display = display.Display(env["DISPLAY"])
        self._name = self._display.intern_atom("_NET_WM_NAME")
        # Without the background services, which would only knock at a closed network; as root
        # (the tests' machines), without the sandbox, which does not start there. A profile of
        # its own: one a killed instance left could hand the page to a dying one.
        profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=tmp)
        argv = ["chromium", "--no-first-run", "--disable-gpu", "--disable-quic", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                "--ozone-platform=x11", f"--app={page.as_uri()}"] + (["--no-sandbox"] if os.geteuid() == 0 else [])
        self.process = runner.start(argv, env)
        self.window = wait_until(self._ready_window, 120, "Chromium's window")

    def _title(self, window_id):
        try:
            prop = self._display.create_resource_object("window", window_id).get_full_property(self._name, 0)
        except Exception:  # a window that went away meanwhile
            return None
        return prop.value.decode("utf-8", "replace") if prop is not None else None

    def _ready_window(self):
        for child in self._display.screen().root.query_tree().children:
            if self._title(child.id) == "ready":
                return child.id
        return None

    def received(self):
        title = self._title(self.window) or ""
        return title[2:] if title.startswith("T:") else ""

    def close(self):
        self.process.kill()
        self._display.close()


class TkText:
    """A Tk text widget (`tk_text_app.py`) with the focus: Control+V pastes the CLIPBOARD, read
    by its keysym as Tk reads every shortcut; what it holds is written to OUT after each key.
    `lag_ms` makes it read each key event that much after the one before."""

    def __init__(self, runner, env, out, lag_ms=0):
        self.out = out
        out.write_bytes(b"")
        env = dict(env, LANG="C.UTF-8")
        env.pop("LC_ALL", None)
        app = str(pathlib.Path(__file__).with_name("tk_text_app.py"))
        self.process = runner.start([sys.executable, app, str(out), str(lag_ms)], env)
        self.window = int(self.process.wait_line("ready ", timeout=60).split()[1])

    def received(self):
        return self.out.read_text(encoding="utf-8", errors="replace")
