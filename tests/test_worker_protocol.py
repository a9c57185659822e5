"""The persistent worker script, driven directly over its pipes with frames built by msgpack."""
import math
import struct
import subprocess
import sys
import time
from pathlib import Path

import msgpack
import pytest

WORKER = Path(__file__).resolve().parents[1] / "src" / "kernels" / "runner" / "worker.py"
NAN = float("nan")


class Worker:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(WORKER)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send_bytes(self, body):
        self.proc.stdin.write(struct.pack("<I", len(body)) + body)
        self.proc.stdin.flush()

    def send(self, message):
        self.send_bytes(msgpack.packb(message, use_bin_type=True))

    def task(self, python_code, date=20240102, code="000001", n=3):
        self.send({"python_code": python_code, "task": {"date": date, "code": code},
                   "expected_result_length": n})
        return self.reply()

    def reply(self):
        (length,) = struct.unpack("<I", self.proc.stdout.read(4))
        return msgpack.unpackb(self.proc.stdout.read(length), raw=False)

    def finish(self, raw=b"\x00\x00\x00\x00"):
        """Sends `raw`, closes the input and returns (exit status, stdout rest, stderr)."""
        out, err = self.proc.communicate(raw, timeout=30)
        return self.proc.returncode, out, err.decode()


def same(a, b):
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


@pytest.mark.parametrize("source, facs", [
    ("def f(d, c):\n    return [1, None, float('inf'), 'x', 2.5, -float('inf'), float('nan'), True]\n",
     [1.0, NAN, NAN, NAN, 2.5, NAN, NAN, 1.0]),
    ("def f(d, c):\n    return (1.0, 2.0, 3.0)\n", [NAN] * 3),
    ("def f(d, c):\n    return 4.0\n", [NAN] * 3),
    ("def f(d, c):\n    return [1.0]\n", [1.0]),  # a list keeps its own length
    ("x = 1\n", [NAN] * 3),  # nothing callable
    ("def helper(d, c):\n    return [1.0]\ndef main(d, c):\n    return [2.0]\n", [1.0]),
    ("def _private(d, c):\n    return [1.0]\ndef main(d, c):\n    return [float(d), float(c)]\n",
     [20240102.0, 1.0]),
    ("def f(d, c):\n    raise ValueError('boom')\n", [NAN] * 3),
    ("def f(d, c):\n    import sys\n    sys.exit(2)\n", [NAN] * 3),
    ("def broken(:\n", [NAN] * 3),
    ("def f(d, c):\n    import os\n    print('noise ' * 500)\n    os.write(1, b'raw fd output')\n"
     "    return [float(d)]\n", [20240102.0]),
])
def test_task_results(source, facs):
    w = Worker()
    before = int(time.time() * 1000)
    reply = w.task(source)
    after = int(time.time() * 1000)
    # A second task in the same process: the worker keeps no state between tasks.
    again = w.task(source)
    status, rest, err = w.finish()
    result = reply["result"]
    assert list(reply) == ["result"]
    assert (result["date"], result["code"]) == (20240102, "000001")
    assert before <= result["timestamp"] <= after
    assert same(result["facs"], facs)
    assert same(again["result"]["facs"], facs)
    assert status == 0 and rest == b""
    assert err.startswith("🚀 Persistent worker started\n")
    assert err.endswith("🏁 Persistent worker finished\n")
    if "boom" in source:
        assert "Task error for 20240102, 000001: boom" in err


def test_messages_that_are_not_tasks():
    w = Worker()
    w.send([1, 2])  # not a map: no reply at all
    w.send({"python_code": "x = 1"})  # missing keys: the fallback reply
    fallback = w.reply()["result"]
    ok = w.task("def f(d, c):\n    return [float(d)]\n", date=-5, code="中文")["result"]
    status, rest, err = w.finish()
    assert fallback["date"] == 0 and fallback["code"] == ""
    assert same(fallback["facs"], [NAN])
    assert (ok["date"], ok["code"], ok["facs"]) == (-5, "中文", [-5.0])
    assert "Error: Expected dict, got <class 'list'>: [1, 2]" in err
    assert "Failed to process task: " in err
    assert status == 0 and rest == b""


@pytest.mark.parametrize("tail", [b"", b"\x01\x00", b"\x0a\x00\x00\x00abc"])
def test_end_of_input_finishes_quietly(tail):
    status, rest, err = Worker().finish(tail)
    assert status == 0 and rest == b""
    assert err.endswith("🏁 Persistent worker finished\n")
