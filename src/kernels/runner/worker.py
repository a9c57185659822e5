"""Persistent lumora task worker.

Reads tasks as frames (4-byte little-endian length, then a MessagePack map) from standard input,
runs the caller's function on each and answers every task with one result frame on standard
output. An empty frame or the end of input finishes the worker.
"""
import math
import os
import signal
import struct
import sys
import time

import msgpack

_LENGTH = struct.Struct("<I")

_reply_fd = None
_packer = msgpack.Packer(use_bin_type=True)  # msgpack.packb(..., use_bin_type=True), reused
_isfinite = math.isfinite
_compiled_source = None
_compiled_code = None


def _log(text):
    print(text, file=sys.stderr, flush=True)


def _compile(python_code):
    # The same source arrives with every task; compiling it once keeps the per-task cost to
    # executing it, which still happens afresh for every task.
    global _compiled_source, _compiled_code
    if python_code != _compiled_source:
        _compiled_code = compile(python_code, "<string>", "exec")
        _compiled_source = python_code
    return _compiled_code


def _normalise(value):
    if type(value) is float:
        return value if _isfinite(value) else math.nan
    if value is None:
        return math.nan
    try:
        number = float(value)
    except (ValueError, TypeError, OverflowError):
        return math.nan
    if math.isinf(number) or math.isnan(number):
        return math.nan
    return number


def execute_task(python_code, date, code, expected_result_length):
    try:
        namespace = {"__builtins__": __builtins__}
        exec(_compile(python_code), namespace)
        function = None
        for name, value in namespace.items():  # the first qualifying name, in insertion order
            if callable(value) and not name.startswith("_") and name != "execute_task":
                function = value
                break
        if function is None:
            return [math.nan] * expected_result_length
        result = function(date, code)
        if isinstance(result, list):
            # A finite float is kept as it is (x - x is 0.0 only for finite x); the rest goes
            # through the full rules.
            return [value if type(value) is float and value - value == 0.0 else _normalise(value)
                    for value in result]
        return [math.nan] * expected_result_length
    except BaseException as exc:  # the caller's code may even call sys.exit()
        _log(f"Task error for {date}, {code}: {exc}")
        return [math.nan] * expected_result_length


def _send(message):
    # One write of the whole frame; a pipe takes it at once unless it is interrupted.
    payload = _packer.pack(message)
    frame = _LENGTH.pack(len(payload)) + payload
    written = os.write(_reply_fd, frame)
    if written < len(frame):
        rest = memoryview(frame)[written:]
        while rest:
            rest = rest[os.write(_reply_fd, rest):]


def main():
    global _reply_fd
    # The host owns this process: Ctrl-C in a terminal reaches the whole process group, and the
    # host decides what happens to a task in flight, so the worker itself ignores SIGINT.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Frames go out through a private duplicate of standard output. File descriptor 1 and
    # sys.stdout are pointed at standard error, so whatever the caller's function prints (from
    # Python, a C extension or a child process) lands on standard error, never inside a frame.
    _reply_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    # Names used for every task are bound locally once.
    read = sys.stdin.buffer.read
    unpack_length = _LENGTH.unpack
    unpackb = msgpack.unpackb
    now = time.time
    send = _send
    run = execute_task
    _log("🚀 Persistent worker started")
    while True:
        head = read(4)
        if len(head) < 4:
            break
        (length,) = unpack_length(head)
        if length == 0:
            break
        data = read(length)
        if len(data) < length:
            break
        try:
            message = unpackb(data, raw=False)
            if not isinstance(message, dict):
                _log(f"Error: Expected dict, got {type(message)}: {message}")
                continue
            python_code = message["python_code"]
            task = message["task"]
            expected_result_length = message["expected_result_length"]
            timestamp = int(now() * 1000)
            date = task["date"]
            code = task["code"]
            facs = run(python_code, date, code, expected_result_length)
            send({"result": {"date": date, "code": code, "timestamp": timestamp, "facs": facs}})
        except Exception as exc:
            _log(f"Failed to process task: {exc}")
            _send({"result": {"date": 0, "code": "", "timestamp": int(time.time() * 1000),
                              "facs": [math.nan]}})
    _log("🏁 Persistent worker finished")


if __name__ == "__main__":
    main()
