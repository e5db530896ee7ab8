"""ALSA test devices: a .asoundrc in the test HOME with `file` capture devices of known content."""

import os
import struct


class AsoundRc:
    """Collects device definitions and writes them to HOME/.asoundrc.

    The PulseAudio client is told never to autospawn a server of its own."""

    def __init__(self, home):
        self.home = str(home)
        self._parts = []
        self._count = 0
        conf = os.path.join(self.home, ".config", "pulse")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "client.conf"), "w") as f:
            f.write("autospawn = no\n")

    @staticmethod
    def _key(name):
        return "!" + name if name in ("pulse", "pipewire", "default") else name

    def capture(self, name, raw, description=None):
        """A capture device delivering `raw` bytes, in whatever format the capture negotiates."""
        path = os.path.join(self.home, f"in-{self._count}.raw")
        self._count += 1
        with open(path, "wb") as f:
            f.write(raw)
        desc = description or f"test {name}"
        self._parts.append(
            f'pcm.{self._key(name)} {{ type file slave.pcm "null" file "/dev/null" infile "{path}" '
            f'format "raw" hint {{ show on description "{desc}" }} }}')
        return self

    def playback_only(self, name):
        self._parts.append(
            f'pcm.{self._key(name)} {{ type asym playback.pcm "null" hint {{ show on description "out" }} }}')
        return self

    def raw(self, text):
        self._parts.append(text)
        return self

    def write(self):
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("\n".join(self._parts) + "\n")
        return self


def f32le(samples):
    return struct.pack(f"<{len(samples)}f", *samples)


def s16le(samples):
    return struct.pack(f"<{len(samples)}h", *samples)
