"""A private Secret Service (session bus + keyring) for black-box tests, and secret-tool access to it."""

import os
import signal
import subprocess

SERVICE = "com.halvane.korin"
ACCOUNT = "jovmrvtu-lsntr-e6"
_LOGIN = "/org/freedesktop/secrets/collection/login"

# The keyring's login collection is created only when the unlock password line ends in a newline.
_SCRIPT = ('printf "{}" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; '
           'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 3600')


class SecretService:
    def __init__(self, env, login=True):
        """With `login` false the keyring has no default collection, only its session one."""
        self._base = dict(env)
        script = _SCRIPT.format("\\n" if login else "")
        self._proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", script], env=self._base, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self._proc.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("secret service did not start")

    def env(self, base=None):
        env = dict(self._base if base is None else base)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def store(self, secret, service=SERVICE, account=ACCOUNT):
        if isinstance(secret, str):
            secret = secret.encode()
        subprocess.run(["secret-tool", "store", "--label=korin test", "service", service, "account", account],
                       input=secret, env=self.env(), check=True, timeout=20)

    def lookup(self, service=SERVICE, account=ACCOUNT):
        """The stored secret as bytes, or None when there is no item."""
        r = subprocess.run(["secret-tool", "lookup", "service", service, "account", account],
                           capture_output=True, env=self.env(), timeout=20)
        return r.stdout if r.returncode == 0 else None

    def _service(self):
        import dbus
        bus = dbus.bus.BusConnection(self.address)
        return dbus, bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")

    def items(self, service=SERVICE, account=ACCOUNT):
        """How many items the store holds under these attributes, locked or not."""
        dbus, svc = self._service()
        unlocked, locked = svc.SearchItems({"service": service, "account": account},
                                           dbus_interface="org.freedesktop.Secret.Service")
        return len(unlocked) + len(locked)

    def lock(self):
        dbus, svc = self._service()
        svc.Lock([_LOGIN], dbus_interface="org.freedesktop.Secret.Service")

    def unlock(self):
        """Unlocks without a prompt, with the keyring's password: the newline it was created with."""
        dbus, svc = self._service()
        _, session = svc.OpenSession("plain", dbus.String("", variant_level=1),
                                     dbus_interface="org.freedesktop.Secret.Service")
        svc.UnlockWithMasterPassword(_LOGIN, (session, dbus.ByteArray(b""), dbus.ByteArray(b"\n"), "text/plain"),
                                     dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")

    def pid(self):
        """The keyring process: the owner of the Secret Service's bus name."""
        import dbus
        bus = dbus.bus.BusConnection(self.address)
        return int(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
            "org.freedesktop.secrets", dbus_interface="org.freedesktop.DBus"))

    def pause(self):
        """Stops the keyring process: the bus still takes calls for it, and nothing answers them."""
        self._paused = self.pid()
        os.kill(self._paused, signal.SIGSTOP)

    def resume(self):
        if getattr(self, "_paused", None):
            os.kill(self._paused, signal.SIGCONT)
            self._paused = None

    def stop(self):
        self.resume()
        try:
            os.killpg(self._proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self._proc.wait(timeout=10)
