"""A Tk text widget with the keyboard focus, as a test target: every key event is handled by
Tk's own bindings (Control+V pastes the CLIPBOARD by its keysym), then the whole text is
written to OUT. With LAG_MS, each key event waits that long after Tk handled it, so the events
behind it, the keyboard mapping's change notices among them, are read late, as a busy
application reads them.

Usage: tk_text_app.py OUT [LAG_MS]. Prints "ready WINDOW" on standard output once it has the focus."""

import os
import sys
import time
import tkinter


def main():
    out = sys.argv[1]
    lag = int(sys.argv[2]) / 1000.0 if len(sys.argv) > 2 else 0.0
    root = tkinter.Tk(className="korin-tk-target")
    root.title("tk target")
    text = tkinter.Text(root, width=60, height=8)
    text.pack()

    def save():
        tmp = out + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text.get("1.0", "end-1c"))
        os.replace(tmp, out)

    def after_key(_event):
        # The class binding has run by now (tags: widget, class, toplevel, all).
        save()
        if lag:
            time.sleep(lag)

    root.bind_all("<KeyPress>", after_key, add="+")
    text.bind("<<Paste>>", lambda _e: root.after_idle(save), add="+")
    save()

    def announce():
        if root.focus_get() is not text:
            text.focus_force()
            root.after(20, announce)
            return
        # The wrapper Tk puts around the toplevel is the window a window manager would see.
        print(f"ready {int(root.wm_frame(), 16)}", flush=True)

    root.after(0, announce)
    root.mainloop()


if __name__ == "__main__":
    main()
