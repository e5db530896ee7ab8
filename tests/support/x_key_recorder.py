"""Every key event of an X display as the server sees it, through RECORD, whoever gets it: a
test counts the auto-repeat presses of a held key with it, which no window may receive."""

import threading
import time

from Xlib import X, display
from Xlib.ext import record
from Xlib.protocol import rq


class KeyRecorder:
    def __init__(self, display_name):
        self._lock = threading.Lock()
        self._events = []  # ("press"|"release", keycode)
        self._control = display.Display(display_name)
        self._data = display.Display(display_name)
        self._context = self._control.record_create_context(0, [record.AllClients], [{
            "core_requests": (0, 0), "core_replies": (0, 0), "ext_requests": (0, 0, 0, 0),
            "ext_replies": (0, 0, 0, 0), "delivered_events": (0, 0), "device_events": (X.KeyPress, X.KeyRelease),
            "errors": (0, 0), "client_started": False, "client_died": False}])
        self._control.sync()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, name="x-key-recorder", daemon=True)
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("recording did not start")

    def keycode(self, keysym_name):
        from Xlib import XK
        return self._control.keysym_to_keycode(XK.string_to_keysym(keysym_name))

    def presses(self, keycode):
        with self._lock:
            return sum(1 for edge, code in self._events if edge == "press" and code == keycode)

    def wait_for(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for recorded key events")
            time.sleep(0.02)

    def close(self):
        self._control.record_disable_context(self._context)
        self._control.sync()
        self._thread.join(5)
        self._control.record_free_context(self._context)
        self._control.close()
        self._data.close()

    def _run(self):
        def on_data(reply):
            if reply.category == record.StartOfData:
                self._started.set()
            if reply.category != record.FromServer:
                return
            data = reply.data
            while data:
                event, data = rq.EventField(None).parse_binary_value(data, self._data.display, None, None)
                self._on_event("press" if event.type == X.KeyPress else "release", event.detail)

        self._data.record_enable_context(self._context, on_data)

    def _on_event(self, edge, code):
        """Each recorded event, on the recording thread, as the server orders them."""
        with self._lock:
            self._events.append((edge, code))
