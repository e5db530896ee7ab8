"""A private PulseAudio server with a null sink, for paced capture through ALSA's `pulse` device.

Speech or tones are played into the sink with paplay; its monitor is the default source, so
a capture of the `pulse` device hears what is played, in real time."""

import os
import shutil
import subprocess
import time

from korin_testing import end_server


class PulseServer:
    def __init__(self, proc, env):
        self.proc = proc
        self.env = env

    @classmethod
    def start(cls, env, timeout=15.0):
        """Starts pulseaudio with env's XDG_RUNTIME_DIR and HOME; returns when it accepts clients."""
        if shutil.which("pulseaudio") is None:
            raise RuntimeError("pulseaudio is not installed (scripts/setup.sh installs it)")
        env = dict(env)
        runtime = env["XDG_RUNTIME_DIR"]
        argv = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--use-pid-file=no", "--system=false",
                "-L", "module-native-protocol-unix",
                "-L", "module-null-sink sink_name=vsink",
                "-L", "module-always-sink"]
        socket = os.path.join(runtime, "pulse", "native")
        if os.path.exists(socket):
            os.unlink(socket)  # left by a server that was killed: the wait below needs the new one's
        log = open(os.path.join(runtime, "pulseaudio.log"), "ab")
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log, start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        server = cls(proc, env)
        while not os.path.exists(socket):
            if proc.poll() is not None or time.monotonic() > deadline:
                server.stop()
                with open(os.path.join(runtime, "pulseaudio.log"), errors="replace") as f:
                    raise RuntimeError("pulseaudio did not start:\n" + f.read())
            time.sleep(0.05)
        subprocess.run(["pactl", "set-default-source", "vsink.monitor"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return server

    def play(self, wav_path):
        """Starts playing a file into the sink; returns the paplay process."""
        return subprocess.Popen(["paplay", "-d", "vsink", str(wav_path)], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        end_server(self.proc)


def speech_wav(path, words, rate=48000, channels=2, bits=16):
    """Spoken `words` from espeak-ng, converted by sox to the given rate, channels and depth."""
    raw = str(path) + ".espeak.wav"
    subprocess.run(["espeak-ng", "-w", raw, words], check=True, timeout=30)
    subprocess.run(["sox", raw, "-r", str(rate), "-c", str(channels), "-b", str(bits), str(path)],
                   check=True, timeout=30)
    os.unlink(raw)
    return path
