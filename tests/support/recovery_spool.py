"""Encrypted recovery records for black-box tests: the recovery directory, a writer and a reader
of records in the daemon's format, and a private Secret Service to hold the key."""

import contextlib
import fcntl
import os
import struct
import wave

import nacl.bindings as sodium
import nacl.utils
import pytest

from secret_store import SecretService

KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
KEY = bytes.fromhex(KEY_HEX)
MAGIC = b"KORINREC"
HEADER = struct.Struct("<8sHQIH")  # magic, version, created_unix_ms, sample_rate, channels


@pytest.fixture
def secrets(env):
    service = SecretService(env)
    yield service
    service.stop()


def recovery_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], "korin", "recovery")


def write_record(directory, key, created_ms, rate, channels, frames, tag=None):
    """A record as the daemon writes one; `frames` are lists of floats. Gives the file name."""
    os.makedirs(directory, exist_ok=True)
    name = f"{created_ms}-{(tag or os.urandom(16).hex())}.krec"
    data = HEADER.pack(MAGIC, 1, created_ms, rate, channels)
    for seq, samples in enumerate(frames):
        ad = struct.pack("<Q", seq)
        nonce = nacl.utils.random(24)
        sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(struct.pack(f"<{len(samples)}f", *samples), ad,
                                                                  nonce, key)
        data += ad + nonce + struct.pack("<I", len(sealed)) + sealed
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)
    return name


@contextlib.contextmanager
def held_by_a_writer(path):
    """Holds `path` as a live writer does while it may still write it: open, with an exclusive flock."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def leftovers(directory, key):
    """The recovery directory as writers that died leave it, one file for each place a kill can
    strike: a table of (file name, the samples it is announced with or None, whether it stays once
    its writer is gone). The `.part` files are exact copies that were never renamed over their
    records."""
    def part(name):
        os.rename(os.path.join(directory, name), os.path.join(directory, name + ".part"))
        return name + ".part"

    def record_name(created_ms):
        return f"{created_ms}-{os.urandom(16).hex()}.krec"

    table = []
    # A whole copy beside its record: the record stands, since nothing proves the copy complete.
    tag = os.urandom(16).hex()
    table.append((part(write_record(directory, key, 1000, 16000, 1, [[0.5] * 16], tag)), None, False))
    table.append((write_record(directory, key, 1000, 48000, 2, [[0.1] * 60], tag), 10, True))
    # A copy whose record was delivered and removed: offering it would deliver the dictation twice.
    table.append((part(write_record(directory, key, 2000, 16000, 1, [[0.2] * 20])), None, False))
    # A copy cut short beside its record.
    tag = os.urandom(16).hex()
    cut = part(write_record(directory, key, 3000, 16000, 1, [[0.5] * 16], tag))
    os.truncate(os.path.join(directory, cut), os.path.getsize(os.path.join(directory, cut)) - 3)
    table.append((cut, None, False))
    table.append((write_record(directory, key, 3000, 16000, 1, [[0.3] * 30], tag), 30, True))
    # A record whose writer died before its header, or while writing it.
    empty = record_name(4000)
    open(os.path.join(directory, empty), "wb").close()
    table.append((empty, None, False))
    cut_header = record_name(5000)
    with open(os.path.join(directory, cut_header), "wb") as f:
        f.write(HEADER.pack(MAGIC, 1, 5000, 16000, 1)[:HEADER.size - 7])
    table.append((cut_header, None, False))
    return table


def read_frames(path, key, cut=False):
    """A record's header fields and the samples of each frame, decrypted and checked frame by frame.
    With `cut`, a last frame that the file ends inside is left out."""
    with open(path, "rb") as f:
        data = f.read()
    header = HEADER.unpack_from(data)
    frames, pos, seq = [], HEADER.size, 0
    while pos < len(data):
        if cut and (pos + 36 > len(data) or pos + 36 + struct.unpack_from("<I", data, pos + 32)[0] > len(data)):
            break
        ad, nonce, (length,) = data[pos:pos + 8], data[pos + 8:pos + 32], struct.unpack_from("<I", data, pos + 32)
        assert ad == struct.pack("<Q", seq), f"frame {seq} out of sequence"
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(data[pos + 36:pos + 36 + length], ad, nonce, key)
        frames.append(list(struct.unpack(f"<{len(plain) // 4}f", plain)))
        pos, seq = pos + 36 + length, seq + 1
    return header, frames


def read_record(path, key):
    """A record's header fields and all its samples."""
    header, frames = read_frames(path, key)
    return header, [s for frame in frames for s in frame]


def wav_frames(path, frame_seconds=0.25):
    """A 16-bit WAV file's interleaved samples as floats, cut into frames of about
    `frame_seconds` as the spool writer appends them. Gives (rate, channels, frames)."""
    with wave.open(str(path)) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        assert w.getsampwidth() == 2, "16-bit samples only"
        pcm = w.readframes(w.getnframes())
    values = [v / 32768.0 for v in struct.unpack(f"<{len(pcm) // 2}h", pcm)]
    step = int(rate * frame_seconds) * channels
    return rate, channels, [values[i:i + step] for i in range(0, len(values), step)]


def damaged_record(directory, key, kind):
    """A record no reader may trust, of one `kind` (see DAMAGED); gives the file name."""
    if kind == "rate-1":  # a million samples at 1 Hz: 16 billion at 16 kHz
        return write_record(directory, key, 1000, 1, 1, [[0.25] * 1_000_000])
    if kind == "rate-max":
        return write_record(directory, key, 1000, 2**32 - 1, 1, [[0.25] * 1000])
    if kind == "64-channels":
        return write_record(directory, key, 1000, 16000, 64, [[0.25] * 6400])
    if kind == "sparse":  # a valid header, then 8 TiB of hole
        name = write_record(directory, key, 1000, 16000, 1, [])
        os.truncate(os.path.join(directory, name), 8 << 40)
        return name
    name = write_record(directory, key, 1000, 16000, 1, [[0.25] * 400, [0.5] * 400])
    path = os.path.join(directory, name)
    if kind == "truncated":  # the last frame's write was cut short
        os.truncate(path, os.path.getsize(path) - 3)
    elif kind == "flipped":
        with open(path, "r+b") as f:
            f.seek(HEADER.size + 36 + 5)
            byte = f.read(1)[0]
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte ^ 0x10]))
    return name


# What a reader makes of each kind: its 16 kHz length, or its error.
DAMAGED = {
    "rate-1": "invalid recovery record: sample rate is outside 8000–384000 Hz",
    "rate-max": "invalid recovery record: sample rate is outside 8000–384000 Hz",
    "64-channels": 100,
    "sparse": "recovery authentication failed",
    "truncated": 400,  # the record ends after its one complete frame
    "flipped": "recovery authentication failed",
}


def file_state(path):
    """What must not change about a record: its size, and its bytes unless it is huge and sparse."""
    st = os.stat(path)
    if st.st_size > 1 << 30:
        return st.st_size, st.st_mtime_ns
    with open(path, "rb") as f:
        return st.st_size, f.read()
