#!/usr/bin/env python3
"""A 200 MB model download over loopback: `korin init` (pinned, so hashing is included)
against `curl -o` of the same file from the same server, in the same run, in alternating pairs.

Usage: bench/download_vs_curl.py BUILD_DIR [SIZE_MB] [ROUNDS]
BUILD_DIR holds korin-cli/korin-test-seam (use an optimised build). Target: ratio <= 1.2."""

import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from http_server import HttpServer, Route  # noqa: E402


def timed(argv, env=None):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    build = sys.argv[1]
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seam = os.path.join(build, "korin-cli", "korin-test-seam")
    # KORIN_BENCH_DIR=/dev/shm takes the disk out of the comparison.
    work = tempfile.mkdtemp(prefix="korin-dl-bench-", dir=os.environ.get("KORIN_BENCH_DIR"))
    try:
        blob = os.path.join(work, "blob")
        digest = hashlib.sha256()
        with open(blob, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(size_mb):
                piece = chunk[i % 256:] + chunk[:i % 256]
                f.write(piece)
                digest.update(piece)
        with HttpServer() as server:
            server.routes["/models/ggml-bench.bin"] = Route(file=blob)
            url = server.url("/models/ggml-bench.bin")
            cache = os.path.join(work, "cache")
            env = dict(os.environ, XDG_CACHE_HOME=cache, KORIN_TEST_MODEL_BASE_URL=server.url("/models"),
                       KORIN_TEST_MODEL_PINS=f"bench={digest.hexdigest()}")
            curl_times, korin_times = [], []

            def curl():
                out = os.path.join(work, "curl.out")
                curl_times.append(timed(["curl", "-s", "-f", "-o", out, url]))
                os.remove(out)

            def korin():
                shutil.rmtree(cache, ignore_errors=True)
                korin_times.append(timed([seam, "init", "--model", "bench"], env))

            # Alternating pairs, so drift and background load hit both sides alike.
            for r in range(rounds):
                for side in ((curl, korin) if r % 2 == 0 else (korin, curl)):
                    side()
        ratios = [k / c for k, c in zip(korin_times, curl_times)]
        c, k = statistics.median(curl_times), statistics.median(korin_times)
        print(f"size: {size_mb} MiB, rounds: {rounds}")
        print(f"curl -o:     median {c:.3f} s  ({size_mb / c:.0f} MiB/s)  runs {[round(t, 3) for t in curl_times]}")
        print(f"korin init:  median {k:.3f} s  ({size_mb / k:.0f} MiB/s)  runs {[round(t, 3) for t in korin_times]}")
        print(f"ratio korin/curl: median of pairs {statistics.median(ratios):.2f} (target <= 1.2), "
              f"pairs {[round(x, 2) for x in ratios]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
