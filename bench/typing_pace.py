#!/usr/bin/env python3
"""How long typed text takes when it needs characters the layout lacks, each typed on a spare
keycode that keeps its character until no application can still be reading it: into a focus
window that spends 100 ms on each key, and the injector's own pace for a paragraph of a script
the layout lacks. Prints one line per text: characters, distinct ones the layout lacks, the
injector's time, the time until the window had read the last key, and whether it read them all.

Usage: typing_pace.py [BUILD_DIR]   (default build/release; needs Xvfb and python3-xlib)"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from korin_testing import XServer  # noqa: E402
from x_focus_client import FocusClient  # noqa: E402

MISSING_64 = "ĀāĂăĄąĆćĈĉĊċČčĎďĐđĒēĔĕĖėĘęĚěĜĝĞğĠġĢģĤĥĦħĨĩĪīĬĭĮįİıĲĳĴĵĶķĸĹĺĻļĽľĿŀŁł"
# 120 distinct CJK characters, then 60 of them again.
MANY = "".join(chr(0x4E00 + 7 * i) for i in range(120)) + "".join(chr(0x4E00 + 7 * i) for i in range(60))
# A paragraph as dictated in Chinese: most characters distinct, fullwidth punctuation.
PARAGRAPH = ("今天早上我们开会讨论了下个季度的产品计划。市场部门认为用户最关心的是速度和稳定性，"
             "所以第一步要把启动时间缩短一半，同时修复上个月报告的崩溃问题。开发团队估计这需要六周，"
             "测试还要再加两周。会议最后决定先发布一个预览版本，收集反馈以后再调整优先级。")

TEXTS = [("Latin Extended-A, 100 ms per key", MISSING_64, 0.1), ("120 distinct + 60 again, 100 ms per key", MANY, 0.1),
         ("CJK paragraph, prompt window", PARAGRAPH, 0.0)]


def reply(probe):
    """The probe's next JSON line (its log lines go elsewhere, but skip any that do not)."""
    while True:
        line = probe.stdout.readline()
        if not line:
            raise RuntimeError("the probe ended without replying")
        if line.startswith(b"{"):
            return json.loads(line)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release")
    probe_bin = os.path.join(build, "korin-inject", "korin-inject-probe")
    server = XServer.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": server.display, "HOME": tmp}
            for name, text, busy in TEXTS:
                window = FocusClient(server.display, busy=busy)
                # A fresh injector for each: no binding of an earlier text in the way.
                probe = subprocess.Popen([probe_bin], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                reply(probe)
                start = time.monotonic()
                probe.stdin.write((json.dumps({"op": "inject", "mode": "keystroke", "text": text}) + "\n").encode())
                probe.stdin.flush()
                answer = reply(probe)
                assert answer == {"ok": True}, answer
                typed = time.monotonic() - start
                window.wait_for(lambda w: len(w.typed) >= len(text), timeout=300)
                read = time.monotonic() - start
                distinct = len(set(text) - set(" "))
                print(f"{name}: {len(text)} characters, {distinct} distinct; typed in {typed:.1f} s "
                      f"({len(text) / typed:.1f}/s), read by {read:.1f} s, exact: {window.typed == text}")
                probe.stdin.close()
                probe.wait()
                window.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
