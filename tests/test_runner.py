"""run_pools_queue end to end: worker processes, the backup file, resuming, failures and Ctrl-C."""
import inspect
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import msgpack
import numpy as np
import pytest

import lumora

WORKER = Path(__file__).resolve().parents[1] / "src" / "kernels" / "runner" / "worker.py"


@pytest.fixture(autouse=True)
def private_env(tmp_path, monkeypatch):
    """Workers run this interpreter; worker scripts go under a temporary directory of the test."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    yield tmp
    # Every run removes its private script directory.
    assert list(tmp.iterdir()) == []


def tasks(n, date=20240102):
    return [[date + i, "%06d" % i] for i in range(n)]


# Task functions: their source text runs in the workers, so they import what they use.
def two_factors(date, code):
    return [float(date % 1000), float(int(code))]


def two_factors_slowly(date, code):
    import time

    time.sleep(0.001)  # long enough that tasks remain queued when the collector asks a restart
    return [float(date % 1000), float(int(code))]


def three_factors(date, code):
    return [1.0, 2.0, 3.0]


def raises(date, code):
    raise RuntimeError("no data for " + code)


def chatty(date, code):
    import os
    print("computing", date, code)
    os.write(1, b"raw bytes on fd 1\n")
    return [float(date % 1000), float(int(code))]


def dies_once(date, code):
    import os
    if code == "000007":
        try:
            fd = os.open(os.environ["LUMORA_TEST_MARKER"], os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            pass
        else:
            os.close(fd)
            os.kill(os.getpid(), 9)
    return [float(date % 1000), float(int(code))]


def dies_once_with_tasks_queued(date, code):
    # Task 1500 ends its process the first time it runs, once the frames of later tasks have
    # reached the process (waiting for them at most a second), so that they are in flight.
    import os
    import sys
    import time
    if code == "001500":
        try:
            fd = os.open(os.environ["LUMORA_TEST_MARKER"], os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            pass
        else:
            os.close(fd)
            deadline = time.time() + 1
            while time.time() < deadline:
                os.set_blocking(0, False)
                try:
                    queued = sys.stdin.buffer.peek(1)
                finally:
                    os.set_blocking(0, True)
                if queued:
                    break
                time.sleep(0.001)
            os.kill(os.getpid(), 9)
    return [float(date % 1000), float(int(code))]


def waits_for_batches(date, code):
    # Tasks from 1100 on wait until the first batch is stored, tasks from 2100 on until the second
    # is, and a task that had to wait gives the collector a moment to finish its append and ask
    # for the restart: so tasks are still queued when each restart is requested.
    import os
    import struct
    import time
    i = int(code)
    need = 2000 if i >= 2100 else 1000 if i >= 1100 else 0
    deadline = time.time() + 60
    waited = False
    while need and time.time() < deadline:
        try:
            with open(os.environ["LUMORA_TEST_BACKUP"], "rb") as f:
                head = f.read(20)
            if len(head) == 20 and struct.unpack_from("<Q", head, 12)[0] >= need:
                break
        except FileNotFoundError:
            pass
        waited = True
        time.sleep(0.01)
    if waited:
        time.sleep(0.3)
    return [float(date % 1000), float(i)]


def crashes_on_3_to_9(date, code):
    import os
    if 3 <= int(code) <= 9:
        os._exit(1)
    return [float(date % 1000), float(int(code))]


def expected_rows(task_list):
    return sorted((d, int(c), d % 1000, int(c)) for d, c in task_list)


def rows_of(matrix):
    return sorted((int(r[0]), int(r[1]), r[3], r[4]) for r in matrix)


def stored(path):
    d = lumora.query_backup_fast(str(path))
    return list(zip(d["date"].tolist(), d["code"].tolist())), d


def test_run_stores_and_returns(tmp_path, capfd):
    path = tmp_path / "b.bin"
    args = [[20240102, "000001"], [20240102, "000002"]]
    result = lumora.run_pools_queue(two_factors, args, 2, str(path), 2)
    out, err = capfd.readouterr()
    assert path.stat().st_size == 64 + 2 * 84
    assert result.shape == (2, 5)
    assert rows_of(result) == expected_rows(args)
    assert np.array_equal(result, lumora.query_backup(str(path)))
    assert out.startswith("📋 总任务数: 2, 待处理: 2, 已完成: 0\n🚀 启动 2 个worker处理 2 个任务\n")
    for line in ["⏳ 等待所有worker完成...\n", "🔄 结果收集器启动，等待worker结果...\n",
                 "💾 保存最终剩余结果: 2 个\n", "✅ 最终备份成功！\n",
                 "📊 收集器统计: 总收集2个结果，进行了1次备份\n", "✅ 结果收集器已完成\n"]:
        assert line in out
    assert out.endswith("📖 读取最终备份结果...\n")
    assert err.count("🚀 Persistent worker started") == 2

    # Everything is done now: nothing runs, nothing about workers is printed.
    again = lumora.run_pools_queue(two_factors, args, 2, str(path), 2)
    assert np.array_equal(again, result)
    assert capfd.readouterr().out == ""
    assert lumora.run_pools_queue(two_factors, args, 2, str(path), 2, return_results=False) is None
    assert capfd.readouterr().out == "✅ 所有任务都已完成，不返回结果\n"


def processors_seen(date, code):
    import os
    allowed = os.sched_getaffinity(0)
    return [float(len(allowed)), float(min(allowed))]


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="needs processor affinity")
def test_worker_processes_may_use_every_processor_of_the_caller(tmp_path, capfd):
    # A task may run threaded code (BLAS, its own processes): the runner never narrows the
    # processors its workers may use.
    cpus = sorted(os.sched_getaffinity(0))
    path = tmp_path / "free.bin"
    lumora.run_pools_queue(processors_seen, tasks(20), 2, str(path), 2, return_results=False)
    _, d = stored(path)
    assert {tuple(f) for f in d["factors"].tolist()} == {(float(len(cpus)), float(cpus[0]))}
    capfd.readouterr()


def test_resume_runs_only_missing_tasks(tmp_path, capfd):
    path = tmp_path / "b.bin"
    first = tasks(30)[::2]
    assert lumora.run_pools_queue(two_factors, first, 2, str(path), 2, return_results=False) is None
    assert capfd.readouterr().out.endswith("✅ 任务完成，不返回结果\n")
    result = lumora.run_pools_queue(two_factors, tasks(30), 2, str(path), 2)
    assert "📋 总任务数: 30, 待处理: 15, 已完成: 15\n" in capfd.readouterr().out
    pairs, _ = stored(path)
    assert sorted(pairs) == sorted((d, c) for d, c in tasks(30))  # each exactly once
    assert rows_of(result) == expected_rows(tasks(30))


def test_duplicate_tasks_all_run(tmp_path, capfd):
    path = tmp_path / "b.bin"
    args = [[1, "000001"], [1, "000001"], [2, "000002"]]
    result = lumora.run_pools_queue(two_factors, args, 1, str(path), 2)
    assert "📋 总任务数: 3, 待处理: 3, 已完成: 0\n" in capfd.readouterr().out
    assert result.shape == (3, 5)


def test_update_mode_limits_scan_and_result(tmp_path, capfd):
    path = tmp_path / "b.bin"
    lumora.run_pools_queue(two_factors, [[1, "000001"], [2, "000001"], [2, "000002"]], 1,
                           str(path), 2, return_results=False)
    capfd.readouterr()
    args = [[2, "000001"], [3, "000001"], [3, "000003"]]
    result = lumora.run_pools_queue(two_factors, args, 2, str(path), 2, update_mode=True)
    # Date 1 is outside the update; both records of date 2 count as done.
    assert "📋 传入任务数: 3, 待处理: 2, 已完成: 2\n" in capfd.readouterr().out
    # Rows whose date is among the dates and whose code is among the codes of `args`.
    assert sorted((int(r[0]), int(r[1])) for r in result) == [(2, 1), (3, 1), (3, 3)]


@pytest.mark.parametrize("call, error, message", [
    (lambda p: lumora.run_pools_queue(two_factors, ((1, "a"),), 1, p, 2), TypeError,
     "argument 'args': "),
    (lambda p: lumora.run_pools_queue(two_factors, [(20240102, "000001")], 1, p, 2), TypeError,
     "'tuple' object cannot be converted"),
    (lambda p: lumora.run_pools_queue(two_factors, [[20240102]], 1, p, 2), ValueError,
     "Each task should have exactly 2 parameters: date and code"),
    (lambda p: lumora.run_pools_queue(two_factors, [[1, 2, 3]], 1, p, 2), ValueError,
     "Each task should have exactly 2 parameters: date and code"),
    (lambda p: lumora.run_pools_queue(two_factors, [["x", "a"]], 1, p, 2), TypeError, ""),
    (lambda p: lumora.run_pools_queue(two_factors, [[1, 2]], 1, p, 2), TypeError, ""),
    (lambda p: lumora.run_pools_queue(two_factors, [[1, "a"]], 1, p, 2, restart_interval=0),
     ValueError, "restart_interval must be greater than 0"),
    (lambda p: lumora.run_pools_queue(two_factors, [[1, "a"]], 0, p, 2), ValueError,
     "n_jobs must be greater than 0"),
    (lambda p: lumora.run_pools_queue(two_factors, [[1, "a"]], -1, p, 2), OverflowError, ""),
])
def test_argument_errors(tmp_path, call, error, message):
    with pytest.raises(error) as info:
        call(str(tmp_path / "b.bin"))
    assert str(info.value).startswith(message)
    if error is TypeError and "tuple" in message:
        assert not str(info.value).startswith("argument")
    assert not (tmp_path / "b.bin").exists()


def test_function_without_source_or_pickle(tmp_path):
    namespace = {}
    exec("def made_here(date, code):\n    return [1.0]\n", namespace)
    with pytest.raises(ValueError, match="^Cannot serialize the Python function. Please ensure "
                       "the function can be pickled or provide source code.$"):
        lumora.run_pools_queue(namespace["made_here"], [[1, "a"]], 1, str(tmp_path / "b.bin"), 1)


@pytest.mark.parametrize("function", [None, 5, "two_factors", (two_factors,)])
def test_non_callable_function_is_refused_before_anything_runs(tmp_path, capfd, function):
    # Run anyway, every task would be stored as NaNs and count as done for the next run.
    with pytest.raises(TypeError, match=r"^argument 'python_function': '\w+' object is not "
                       r"callable$"):
        lumora.run_pools_queue(function, tasks(3), 1, str(tmp_path / "b.bin"), 2)
    assert capfd.readouterr().out == ""
    assert not (tmp_path / "b.bin").exists()


def test_pickled_function_runs_as_user_function(tmp_path, monkeypatch):
    # A function whose source cannot be read travels as a pickle; its module must be importable
    # by the workers.
    (tmp_path / "pickled_task_module.py").write_text(
        "def scaled(date, code):\n    return [date * 2.0, float(len(code))]\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    import pickled_task_module

    def no_source(obj):
        raise OSError("could not get source code")

    monkeypatch.setattr(inspect, "getsource", no_source)
    result = lumora.run_pools_queue(pickled_task_module.scaled, [[3, "000001"], [4, "000002"]], 1,
                                    str(tmp_path / "b.bin"), 2)
    assert sorted(map(tuple, result[:, [0, 3, 4]].tolist())) == [(3, 6, 6), (4, 8, 6)]


def test_raising_function_gives_nans(tmp_path, capfd):
    result = lumora.run_pools_queue(raises, tasks(3), 2, str(tmp_path / "b.bin"), 2)
    assert result.shape == (3, 5)
    assert np.isnan(result[:, 3:]).all()
    assert "Task error for 20240102, 000000: no data for 000000" in capfd.readouterr().err


def uses_a_module_level_import(date, code):
    return [math.sqrt(date), 1.0]


def test_module_level_import_is_missing_in_the_workers(tmp_path, capfd):
    # Workers run the function's own source text, not its module (as the README says).
    result = lumora.run_pools_queue(uses_a_module_level_import, tasks(2), 1,
                                    str(tmp_path / "b.bin"), 2)
    assert result.shape == (2, 5) and np.isnan(result[:, 3:]).all()
    assert "name 'math' is not defined" in capfd.readouterr().err


def test_printing_function_does_not_break_replies(tmp_path, capfd):
    result = lumora.run_pools_queue(chatty, tasks(20), 2, str(tmp_path / "b.bin"), 2)
    assert rows_of(result) == expected_rows(tasks(20))
    out, err = capfd.readouterr()
    assert "computing" in err and "raw bytes on fd 1" in err
    assert "结果解析失败" not in err


def test_wrong_length_fails_each_batch(tmp_path, capfd):
    path = tmp_path / "b.bin"
    assert lumora.run_pools_queue(three_factors, tasks(1200), 2, str(path), 2,
                                  return_results=False) is None
    out, err = capfd.readouterr()
    assert "❌ 第1次备份失败: Record size mismatch: got 92, expected 84\n" in err
    assert "❌ 最终备份失败: Record size mismatch: got 92, expected 84\n" in err
    assert "📊 收集器统计: 总收集1200个结果，进行了2次备份\n" in out
    # Nothing is stored (at most the empty header of a new file).
    assert not path.exists() or path.stat().st_size == 64


def test_restarts_every_batch_and_stores_each_result_once(tmp_path, monkeypatch, capfd):
    path = tmp_path / "b.bin"
    monkeypatch.setenv("LUMORA_TEST_BACKUP", str(path))
    result = lumora.run_pools_queue(waits_for_batches, tasks(2500), 2, str(path), 2,
                                    restart_interval=1)
    out, err = capfd.readouterr()
    progress = re.findall(r"\r💾 第 (\d)/3 次备份，存1000个结果。已用\d+小时\d+分钟\d+秒，预余\d+小时\d+分钟\d+秒",
                          out)
    assert progress == ["1", "2"]
    assert "💾 保存最终剩余结果: 500 个\n" in out
    assert "📊 收集器统计: 总收集2500个结果，进行了3次备份\n" in out
    # Two initial processes, and a restart after each of the first two batches.
    assert err.count("🚀 Persistent worker started") >= 4
    pairs, _ = stored(path)
    assert sorted(pairs) == sorted((d, c) for d, c in tasks(2500))
    assert rows_of(result) == expected_rows(tasks(2500))


def test_killed_worker_loses_only_its_task(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("LUMORA_TEST_MARKER", str(tmp_path / "killed"))
    path = tmp_path / "b.bin"
    result = lumora.run_pools_queue(dies_once, tasks(20), 2, str(path), 2)
    assert (tmp_path / "killed").exists()
    assert rows_of(result) == [r for r in expected_rows(tasks(20)) if r[1] != 7]
    capfd.readouterr()
    result = lumora.run_pools_queue(dies_once, tasks(20), 2, str(path), 2)
    assert "待处理: 1, 已完成: 19\n" in capfd.readouterr().out
    assert rows_of(result) == expected_rows(tasks(20))


def test_killed_worker_with_tasks_in_flight_loses_only_its_task(tmp_path, monkeypatch, capfd):
    # Short tasks: the tasks sent behind the one that kills its process go to the next process
    # and are stored once each; the killing task itself is not run again.
    monkeypatch.setenv("LUMORA_TEST_MARKER", str(tmp_path / "killed"))
    path = tmp_path / "b.bin"
    result = lumora.run_pools_queue(dies_once_with_tasks_queued, tasks(3000), 1, str(path), 2)
    assert (tmp_path / "killed").exists()
    pairs, _ = stored(path)
    assert sorted(pairs) == sorted((d, c) for d, c in tasks(3000) if c != "001500")
    assert rows_of(result) == [r for r in expected_rows(tasks(3000)) if r[1] != 1500]
    assert capfd.readouterr().err.count("🚀 Persistent worker started") == 2


def test_restarts_during_short_tasks_store_each_result_once(tmp_path, capfd):
    path = tmp_path / "b.bin"
    result = lumora.run_pools_queue(two_factors_slowly, tasks(4500), 2, str(path), 2,
                                    restart_interval=1)
    # Two initial processes, and at least the restart requested after the first batch: the
    # first batch is stored after about a quarter of the run, so tasks are still queued then.
    assert capfd.readouterr().err.count("🚀 Persistent worker started") >= 3
    pairs, _ = stored(path)
    assert sorted(pairs) == sorted((d, c) for d, c in tasks(4500))
    assert rows_of(result) == expected_rows(tasks(4500))


def test_tasks_that_kill_their_process_in_a_row_do_not_stop_the_run(tmp_path, capfd):
    # Seven tasks in a row end their process; the worker replaces it each time and goes on.
    result = lumora.run_pools_queue(crashes_on_3_to_9, tasks(14), 1, str(tmp_path / "b.bin"), 2)
    assert rows_of(result) == [r for r in expected_rows(tasks(14)) if not 3 <= r[1] <= 9]
    assert "启动Python进程失败" not in capfd.readouterr().err


def test_unreadable_backup_is_reported(tmp_path):
    # A directory opens but cannot be mapped: the message carries the system's text only.
    with pytest.raises(OSError, match=r"^Failed to read backup: No such device"):
        lumora.run_pools_queue(two_factors, tasks(2), 1, str(tmp_path), 2)


@pytest.mark.parametrize("name, error, message", [
    ("b\0.bin", ValueError, "embedded null byte"),
    ("missing/b.bin", FileNotFoundError, "No such file or directory"),
    ("a-file/b.bin", NotADirectoryError, "Not a directory"),
])
def test_unwritable_backup_path_is_refused_before_any_worker_starts(tmp_path, capfd, name,
                                                                    error, message):
    (tmp_path / "a-file").write_text("")
    path = str(tmp_path) + "/" + name
    # What open() says about the same path.
    with pytest.raises(error) as by_open:
        open(path, "ab")
    with pytest.raises(error) as info:
        lumora.run_pools_queue(two_factors, tasks(3), 1, path, 2)
    assert str(info.value) == str(by_open.value) and message in str(info.value)
    out, err = capfd.readouterr()
    assert "🚀" not in out and "Persistent worker started" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a-file", "tmp"]


def test_truncated_backup_resumes_from_complete_records(tmp_path, capfd):
    path = tmp_path / "b.bin"
    lumora.run_pools_queue(two_factors, tasks(5), 1, str(path), 2, return_results=False)
    with open(path, "r+b") as f:
        f.truncate(64 + 4 * 84 + 10)  # the fifth record is cut short
    capfd.readouterr()
    lumora.run_pools_queue(two_factors, tasks(5), 1, str(path), 2, return_results=False)
    assert "📋 总任务数: 5, 待处理: 1, 已完成: 4\n" in capfd.readouterr().out


def code_len_factors(date, code):
    return [float(date % 1000), float(len(code.encode()))]


# Codes longer than the 32 bytes a record keeps: two that share their first 32 bytes, one whose
# character at byte 32 is cut in two, and codes of exactly 32 bytes that are those long codes' cut.
LONG_CODES = ["X" * 40, "X" * 32 + "Y" * 8, "IF2406-C-3500.CFFEX#" + "股" * 6, "X" * 32]


def test_codes_longer_than_a_record_keeps_resume_exactly(tmp_path, capfd):
    path = tmp_path / "b.bin"
    args = [[20240102, c] for c in LONG_CODES] + [[20240102, "000001.SZ"]]
    for _ in range(3):
        lumora.run_pools_queue(code_len_factors, args, 1, str(path), 2, return_results=False)
    out = capfd.readouterr().out
    assert out.count("📋 总任务数: 5, 待处理: 5, 已完成: 0\n") == 1
    assert out.count("✅ 所有任务都已完成，不返回结果\n") == 2
    # One record per task, each with the hash of its whole code.
    data = path.read_bytes()
    count, size = struct.unpack_from("<QI", data, 12)
    assert count == 5
    hashes = sorted(struct.unpack_from("<Q", data, 64 + i * size + 8)[0] for i in range(count))
    assert hashes == sorted(full_code_hash(c) for _, c in args)
    # A task that only shares the first 32 bytes of a stored code is still to do.
    pending, done = lumora._pending_tasks([[20240102, "X" * 33], [20240102, "X" * 40]], str(path))
    assert (pending, done) == ([(20240102, "X" * 33)], 5)


def full_code_hash(code):
    h = 0
    for b in code.encode():
        h = (h * 31 + b) & (2**64 - 1)
    return h


def v2_record(date, code, n, code_hash=None):
    """A record as the runner writes it (factors 0.0, checksum left 0: no reader checks it)."""
    raw = code.encode()
    h = full_code_hash(code) if code_hash is None else code_hash
    return (struct.pack("<qQqII", date, h, 0, n, min(len(raw), 32)) + raw[:32].ljust(32, b"\0")
            + b"\0" * (8 * n + 4))


def v2_file(records, n):
    return (b"LMBACKUP" + struct.pack("<IQII", 2, len(records), 68 + 8 * n, n) + b"\0" * 36
            + b"".join(records))


def legacy_stream(rows):
    """One length-prefixed batch of (date, code) results with one factor each."""
    body = struct.pack("<Q", len(rows))
    for date, code in rows:
        raw = code.encode()
        body += struct.pack("<qQ", date, len(raw)) + raw + struct.pack("<qQd", 0, 1, 0.0)
    return struct.pack("<Q", len(body)) + body


@pytest.mark.parametrize("stored, done, to_do", [
    # A file written before this runner keyed tasks by their whole code: the stored hash is the
    # whole code's, so its long codes resume without running again.
    (v2_file([v2_record(5, c, 1) for c in LONG_CODES], 1), LONG_CODES,
     ["X" * 33, "X" * 32 + "Y" * 7, "IF2406-C-3500.CFFEX#" + "股" * 5]),
    # Short codes are their stored bytes, whatever a writer left in the hash field; a 32-byte
    # code is told from the longer codes it starts by the hash.
    (v2_file([v2_record(5, "000001", 1, code_hash=0), v2_record(5, "X" * 32, 1)], 1),
     ["000001", "X" * 32], ["X" * 40, "00000"]),
    (v2_file([v2_record(5, "X" * 40, 1)], 1), ["X" * 40], ["X" * 32]),
    # A legacy stream holds whole codes.
    (legacy_stream([(5, c) for c in LONG_CODES[:3]] + [(5, "000001")]),
     LONG_CODES[:3] + ["000001"], ["X" * 32]),
], ids=["long-codes", "short-codes", "cut-is-not-the-code", "legacy"])
def test_resume_keys_tasks_by_date_cut_code_and_whole_code_hash(tmp_path, stored, done, to_do):
    path = tmp_path / "b.bin"
    path.write_bytes(stored)
    args = [[5, c] for c in done + to_do] + [[6, done[0]]]
    pending, _ = lumora._pending_tasks(args, str(path))
    assert pending == [(5, c) for c in to_do] + [(6, done[0])]
    # Update mode keeps counting only the records of the tasks' dates.
    assert lumora._pending_tasks([[6, done[0]]], str(path), True) == ([(6, done[0])], 0)


def v1_file(codes, n):
    head = b"LMBACKUP" + struct.pack("<IQII", 1, len(codes), 2116, n) + b"\0" * 36
    return head + b"".join(v2_record(1, c, n)[:64] + b"\0" * (8 * 256 + 4) for c in codes)


@pytest.mark.parametrize("existing, layout", [
    (legacy_stream([(1, "000001"), (2, "000002")]), "legacy batch-stream layout"),
    (legacy_stream([(1, "a")]), "holds results in the legacy batch-stream layout"),  # < 64 bytes
    (v1_file(["000001"], 2), "is a version-1 backup file"),
    (v2_file([v2_record(1, "000001", 3)], 3),
     "holds 3 factors per record and the run's expected_result_length is 2"),
], ids=["legacy", "short-legacy", "version-1", "factor-count"])
def test_file_that_cannot_take_the_results_is_refused_before_any_task_runs(tmp_path, capfd,
                                                                           existing, layout):
    # The results would be computed and then lost at the append: refused before any worker.
    path = tmp_path / "old.bin"
    path.write_bytes(existing)
    with pytest.raises(ValueError) as info:
        lumora.run_pools_queue(two_factors, tasks(3), 1, str(path), 2)
    message = str(info.value)
    assert message.startswith(f"Cannot append to backup file '{path}': it ")
    assert layout in message and message.endswith("No task was run: give the run another "
                                                  "backup file.")
    out, err = capfd.readouterr()
    assert "🚀" not in out and "Persistent worker started" not in err
    assert path.read_bytes() == existing


def test_legacy_file_with_every_task_done_is_still_read_back(tmp_path, capfd):
    # Nothing to append: the stored rows come back as before.
    path = tmp_path / "old.bin"
    path.write_bytes(legacy_stream([(1, "000001"), (2, "000002")]))
    result = lumora.run_pools_queue(two_factors, [[2, "000002"]], 1, str(path), 2)
    assert result["date"].tolist() == [1, 2]
    assert capfd.readouterr().out == ""


def test_interpreter_that_cannot_be_launched_is_reported(tmp_path, monkeypatch, capfd):
    interpreter = tmp_path / "not-executable"
    interpreter.write_text("")
    monkeypatch.setenv("PYTHON_INTERPRETER", str(interpreter))
    with pytest.raises(RuntimeError) as info:
        lumora.run_pools_queue(two_factors, tasks(3), 2, str(tmp_path / "b.bin"), 2)
    assert str(interpreter) in str(info.value) and "Permission denied" in str(info.value)
    err = capfd.readouterr().err
    assert "❌ Worker 0 启动Python进程失败: " in err and "❌ Worker 1 启动Python进程失败: " in err
    assert not (tmp_path / "b.bin").exists()


def fake_python(tmp_path, body):
    """An executable that stands in for the interpreter: it logs what it gets and runs `body`."""
    exe = tmp_path / "bin" / "python"
    exe.parent.mkdir(exist_ok=True)
    exe.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    exe.chmod(0o755)
    return exe


def test_interpreter_that_cannot_run_workers_is_given_up(tmp_path, monkeypatch, capfd):
    # For example an interpreter without msgpack: every process ends before its first reply.
    starts = tmp_path / "starts"
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake_python(tmp_path, f"""
        open({str(starts)!r}, "a").write("x")
        raise SystemExit("ModuleNotFoundError: No module named 'msgpack'")
    """)))
    with pytest.raises(RuntimeError) as info:
        lumora.run_pools_queue(two_factors, tasks(200), 2, str(tmp_path / "b.bin"), 2)
    assert "bin/python" in str(info.value)
    assert "(exit status 1)" in str(info.value)
    err = capfd.readouterr().err
    for i in range(2):
        assert (f"❌ Worker {i} 启动Python进程失败: the worker process ended before answering its "
                "first task 5 times in a row") in err
    assert len(starts.read_text()) == 10  # not one start per task


def test_no_reply_with_fewer_tasks_than_retries_is_reported(tmp_path, monkeypatch, capfd):
    # Each task costs one failed start; the queue runs dry before the worker gives up.
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake_python(tmp_path, "raise SystemExit(3)")))
    with pytest.raises(RuntimeError, match=r"\(exit status 3\)"):
        lumora.run_pools_queue(two_factors, tasks(2), 1, str(tmp_path / "b.bin"), 2,
                               return_results=False)


@pytest.mark.parametrize("calling_exists", [True, False])
def test_interpreter_is_the_calling_one_before_the_search_path(tmp_path, monkeypatch,
                                                                calling_exists):
    # Without the three variables (a notebook or an IDE running a virtual environment's Python
    # without activating it), the calling interpreter is used when it names an existing file;
    # "python3" on PATH may be another interpreter without the caller's packages.
    log = tmp_path / "used"
    for name in ("calling-python", "python3"):
        exe = tmp_path / "bin" / name
        exe.parent.mkdir(exist_ok=True)
        exe.write_text(f"#!{sys.executable}\n" + textwrap.dedent(f"""
            import os, sys
            open({str(log)!r}, "a").write({name!r} + "\\n")
            os.execv({sys.executable!r}, [{sys.executable!r}, sys.argv[1]])
        """))
        exe.chmod(0o755)
    for var in ("PYTHON_INTERPRETER", "CONDA_PREFIX", "VIRTUAL_ENV"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    calling = tmp_path / "bin" / ("calling-python" if calling_exists else "gone")
    monkeypatch.setattr(sys, "executable", str(calling))
    result = lumora.run_pools_queue(two_factors, tasks(2), 1, str(tmp_path / "b.bin"), 2)
    assert rows_of(result) == expected_rows(tasks(2))
    assert log.read_text().split() == ["calling-python" if calling_exists else "python3"]


@pytest.mark.parametrize("name", [b"does-not-exist", b"python\xc0\xaf", b"python\xed\xa0\x80"])
def test_interpreter_from_conda_prefix(tmp_path, monkeypatch, name):
    # PYTHON_INTERPRETER is passed over when its path does not exist or is not valid UTF-8 (an
    # overlong form, an encoded surrogate), even when that path is a working interpreter.
    log = tmp_path / "used"
    fake_python(tmp_path, f"""
        import os, sys
        open({str(log)!r}, "a").write(sys.argv[1] + "\\n")
        os.execv({sys.executable!r}, [{sys.executable!r}, sys.argv[1]])
    """)
    interpreter = os.fsdecode(os.fsencode(tmp_path) + b"/" + name)
    if name != b"does-not-exist":
        os.symlink(sys.executable, interpreter)
    monkeypatch.setenv("PYTHON_INTERPRETER", interpreter)
    monkeypatch.setenv("CONDA_PREFIX", str(tmp_path))
    result = lumora.run_pools_queue(two_factors, tasks(4), 2, str(tmp_path / "b.bin"), 2)
    assert rows_of(result) == expected_rows(tasks(4))
    used = log.read_text().split()
    assert sorted(Path(p).name for p in used) == ["persistent_worker_0.py", "persistent_worker_1.py"]


# An interpreter stand-in that records the frames it receives and answers with replies encoded
# in unusual but valid ways, or broken ones, chosen by the task's code.
FAKE_WORKER = """
    import json, math, os, struct, sys
    import msgpack
    log = os.environ["LUMORA_FAKE_LOG"]
    script = sys.argv[1]
    with open(os.path.join(log, "script-%d.json" % os.getpid()), "w") as f:
        json.dump({"path": script, "mode": os.stat(os.path.dirname(script)).st_mode & 0o777,
                   "text": open(script, encoding="utf-8").read()}, f)
    frames = open(os.path.join(log, "frames-%d.bin" % os.getpid()), "wb")
    inp, out = sys.stdin.buffer, sys.stdout.buffer

    def send(body):
        out.write(struct.pack("<I", len(body)) + body)
        out.flush()

    while True:
        head = inp.read(4)
        if len(head) < 4 or head == b"\\0\\0\\0\\0":
            break
        body = inp.read(struct.unpack("<I", head)[0])
        frames.write(head + body)
        frames.flush()
        task = msgpack.unpackb(body)["task"]
        date, code = task["date"], task["code"]
        result = {"date": date, "code": code, "timestamp": 1700000000123,
                  "facs": [float(date % 1000), float(len(code))]}
        if code == "x-float32":
            send(msgpack.packb({"result": dict(result, facs=[0.5, -1.5])}, use_single_float=True))
        elif code == "x-int-facs":
            send(msgpack.packb({"result": dict(result, facs=[7, -2**40])}))
        elif code == "x-reordered":
            send(msgpack.packb({"extra": [1, {"k": b"bin"}, None, 2.5, True],
                                "result": {"facs": [1.0, 2.0], "note": {"a": [b"x" * 300]},
                                           "timestamp": -5, "code": code, "date": date}}))
        elif code == "x-bad-type":
            send(msgpack.packb({"result": dict(result, facs="oops")}))
        elif code == "x-bad-utf8":
            send(msgpack.packb({"result": dict(result, code=b"\\xff\\xfe")}, use_bin_type=False))
        elif code == "x-huge-length":
            out.write(b"\\xff\\xff\\xff\\xff")
            out.flush()
        elif code == "x-die":
            os._exit(3)
        else:
            send(msgpack.packb({"result": result}, use_bin_type=True))
"""

EDGE_DATES = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, -1, -32, -33,
              -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63]
EDGE_CODES = ["", "a" * 31, "b" * 32, "c" * 255, "d" * 256, "e" * 65535, "f" * 65536, "中文代码",
              "600000.SH"]
ODD_CODES = ["x-float32", "x-int-facs", "x-reordered", "x-bad-type", "x-bad-utf8",
             "x-huge-length", "x-die"]


def read_frames(log):
    bodies = []
    for f in sorted(log.glob("frames-*.bin")):
        data = f.read_bytes()
        pos = 0
        while pos < len(data):
            (n,) = struct.unpack_from("<I", data, pos)
            bodies.append(data[pos + 4:pos + 4 + n])
            pos += 4 + n
    return bodies


def test_protocol_bytes_against_msgpack(tmp_path, monkeypatch, capfd, private_env):
    log = tmp_path / "log"
    log.mkdir()
    monkeypatch.setenv("LUMORA_FAKE_LOG", str(log))
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake_python(tmp_path, FAKE_WORKER)))
    args = [[d, "000001"] for d in EDGE_DATES] + [[7, c] for c in EDGE_CODES + ODD_CODES]
    path = tmp_path / "b.bin"
    lumora.run_pools_queue(two_factors, args, 1, str(path), 2, return_results=False)
    err = capfd.readouterr().err

    # Every task frame is byte for byte what Python's msgpack makes of the task message.
    source = inspect.getsource(two_factors)
    expected = {msgpack.packb({"python_code": source, "task": {"date": d, "code": c},
                               "expected_result_length": 2}, use_bin_type=True)
                for d, c in args}
    bodies = read_frames(log)
    assert len(bodies) == len(args) and set(bodies) == expected

    # The script is the worker script, written in a private directory under TMPDIR.
    scripts = [json.loads(p.read_text()) for p in log.glob("script-*.json")]
    assert len(scripts) == 3  # the first process, and one after each broken stream
    for s in scripts:
        assert s["text"] == WORKER.read_text(encoding="utf-8")
        assert s["mode"] == 0o700
        assert Path(s["path"]).name == "persistent_worker_0.py"
        assert Path(s["path"]).parent.parent == private_env

    pairs, d = stored(path)
    got = {(date, code): (ts, list(f)) for date, code, ts, f in
           zip(d["date"].tolist(), d["code"].tolist(), d["timestamp"].tolist(), d["factors"])}
    for date in EDGE_DATES:
        assert got[(date, "000001")] == (1700000000123, [float(date % 1000), 6.0])
    for code in EDGE_CODES:
        stored_code = code.encode()[:32].decode("utf-8", "replace")
        assert got[(7, stored_code)] == (1700000000123, [7.0, float(len(code))])
    assert got[(7, "x-float32")][1] == [0.5, -1.5]
    assert got[(7, "x-int-facs")][1] == [7.0, float(-2**40)]
    assert got[(7, "x-reordered")] == (-5, [1.0, 2.0])
    for code in ["x-bad-type", "x-bad-utf8"]:  # substitute results, so they count as done
        assert all(math.isnan(v) for v in got[(7, code)][1])
        assert re.search(r"❌ Worker 0 任务 #\d+ 结果解析失败: ", err)
    assert err.count("结果解析失败") == 2
    # A broken stream costs its task only; the process is replaced.
    assert (7, "x-huge-length") not in got and (7, "x-die") not in got
    assert len(pairs) == len(args) - 2


CTRL_C_SCRIPT = """
import sys
import lumora

def slow(date, code):
    import sys
    import time
    time.sleep(0.01)
    print("done", date, file=sys.stderr, flush=True)
    return [float(date)]

try:
    lumora.run_pools_queue(slow, [[i, "%06d" % i] for i in range(300)], 2, sys.argv[1], 1)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""


BAD_EVERY_7TH_WORKER = """
    import struct, sys
    import msgpack
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = inp.read(4)
        if len(head) < 4 or head == b"\\0\\0\\0\\0":
            break
        task = msgpack.unpackb(inp.read(struct.unpack("<I", head)[0]))["task"]
        date, code = task["date"], task["code"]
        facs = "oops" if int(code) % 7 == 0 else [float(date % 1000), float(code)]
        body = msgpack.packb({"result": {"date": date, "code": code, "timestamp": 1,
                                         "facs": facs}}, use_bin_type=True)
        out.write(struct.pack("<I", len(body)) + body)
        out.flush()
"""


def test_undecodable_replies_among_short_tasks_replace_their_own_task(tmp_path, monkeypatch,
                                                                       capfd):
    # Replies that cannot be decoded, while later tasks are in flight: each gives NaNs to the
    # task it answers, and the same process goes on with the rest.
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake_python(tmp_path, BAD_EVERY_7TH_WORKER)))
    path = tmp_path / "b.bin"
    lumora.run_pools_queue(two_factors, tasks(2000), 1, str(path), 2, return_results=False)
    err = capfd.readouterr().err
    numbers = [int(n) for n in re.findall(r"❌ Worker 0 任务 #(\d+) 结果解析失败: ", err)]
    assert numbers == list(range(1, 2001, 7))  # one process: task i is its task number i + 1
    _, d = stored(path)
    got = {(date, code): list(f) for date, code, f in
           zip(d["date"].tolist(), d["code"].tolist(), d["factors"])}
    assert sorted(got) == sorted((d, c) for d, c in tasks(2000))
    for (date, code), facs in got.items():
        if int(code) % 7 == 0:
            assert all(math.isnan(v) for v in facs)
        else:
            assert facs == [float(date % 1000), float(code)]


def test_ctrl_c_keeps_received_results(tmp_path, private_env):
    script = tmp_path / "run.py"
    script.write_text(CTRL_C_SCRIPT)
    path = tmp_path / "b.bin"
    with open(tmp_path / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([sys.executable, str(script), str(path)], stdout=subprocess.PIPE,
                                stderr=err, env=dict(os.environ))
        # Once some results have arrived (far fewer than a batch), interrupt.
        for _ in range(1200):
            if (tmp_path / "stderr.txt").read_text().count("done ") >= 10:
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    out = out.decode()
    assert proc.returncode == 0
    assert out.rstrip().endswith("INTERRUPTED")
    saved = int(re.search(r"💾 保存最终剩余结果: (\d+) 个\n", out).group(1))
    assert "✅ 最终备份成功！\n" in out
    assert 0 < saved < 300
    pairs, _ = stored(path)
    assert len(pairs) == saved == len(set(pairs))
    # Re-running with the same arguments resumes where the interrupted run stopped.
    proc = subprocess.run([sys.executable, str(script), str(path)], capture_output=True, timeout=120)
    assert f"待处理: {300 - saved}, 已完成: {saved}\n" in proc.stdout.decode()
    pairs, _ = stored(path)
    assert sorted(pairs) == sorted((i, "%06d" % i) for i in range(300))
