"""lumora_dask.run_pools_queue on a real Dask LocalCluster: the same backup file and results as
lumora.run_pools_queue, resuming, lost workers, tasks that kill their workers, and Ctrl-C; and
the private writer hook it stores results through."""
import logging
import math
import os
import re
import signal
import struct
import sys
import threading
import time
import types

import numpy as np
import pytest

import lumora
from test_backup_file import header, legacy_batch, prefixed, record

NAN = float("nan")


# --- the private writer hook (no cluster needed) -----------------------------------------------

def test_append_hook_writes_the_runner_records(tmp_path):
    assert {"_append_backup", "_pending_tasks", "_read_backup"}.isdisjoint(lumora.__all__)
    path = tmp_path / "b.bin"
    first = [(20240102, "000001", 1700000000001, [1.5, NAN]), (-5, "c" * 40, -7, [0.0, -2.0])]
    second = [(7, "中文代码", 3, [1e300, 2.0]), (7, "", 0, [3.0, 4.0])]
    lumora._append_backup(str(path), 2, first)
    lumora._append_backup(str(path), 2, second)
    assert path.read_bytes() == header(4, 2) + b"".join(record(*r) for r in first + second)


@pytest.mark.parametrize("existing, n, records, message", [
    (header(1, 2) + record(1, "a", 0, [1.0, 2.0]), 3, [(1, "b", 0, [1.0, 2.0, 3.0])],
     "Factor count mismatch: file has 2, expected 3"),
    (header(1, 2) + record(1, "a", 0, [1.0, 2.0]), 2, [(1, "b", 0, [1.0, 2.0]),
                                                        (1, "c", 0, [1.0, 2.0, 3.0])],
     "Record size mismatch: got 92, expected 84"),
    (b"not a backup file, but long enough to hold a header of sixty-four bytes", 2,
     [(1, "b", 0, [1.0, 2.0])], "Not a version-2 backup file"),
    (prefixed(legacy_batch([(1, "a", 0, [1.0])])), 2, [(1, "b", 0, [1.0, 2.0])],
     "holds results in the legacy batch-stream layout"),
])
def test_append_hook_refusals_leave_the_file_unchanged(tmp_path, existing, n, records, message):
    path = tmp_path / "b.bin"
    path.write_bytes(existing)
    with pytest.raises(OSError, match=re.escape(message)):
        lumora._append_backup(str(path), n, records)
    assert path.read_bytes() == existing


# --- the cluster -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    import dask

    # One failure allowed per chunk keeps the tests of killed workers short: a chunk lost with
    # one worker runs again, a chunk that kills two is given up by Dask.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", silence_logs=logging.CRITICAL)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture
def lumora_dask():
    import lumora_dask

    return lumora_dask


@pytest.fixture
def local_workers(monkeypatch):
    """The local runner's worker processes run this interpreter."""
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)


def tasks(n, date=20240102):
    return [[date + i % 7, "%06d" % i] for i in range(n)]


# Task functions: the local runner runs their source text, so they import what they use.
def two_factors(date, code):
    return [float(date % 1000), float(len(code))]


def slow_two_factors(date, code):
    import time
    time.sleep(0.01)
    return [float(date % 1000), float(len(code))]


def kills_its_worker_on_000013(date, code):
    import os
    if code == "000013":
        os._exit(1)
    return [float(date % 1000), float(len(code))]


def raises(date, code):
    raise RuntimeError("no data for " + code)


def odd_values(date, code):
    return [1, None, float("inf"), "x", 2.5]


def returns_tuple(date, code):
    return (1.0, 2.0, 3.0, 4.0, 5.0)


def three_values(date, code):
    return [1.0, 2.0, 3.0]


def parse(path):
    """The header and the records of a version-2 file, read with struct."""
    data = path.read_bytes()
    magic, version, count, size, n = struct.unpack_from("<8sIQII", data)
    assert (magic, version, size) == (b"LMBACKUP", 2, 68 + 8 * n)
    assert len(data) == 64 + count * size
    return data[:64], [data[64 + i * size:64 + (i + 1) * size] for i in range(count)]


def pairs(path):
    return sorted((struct.unpack_from("<q", r)[0], r[32:32 + struct.unpack_from("<I", r, 28)[0]])
                  for r in parse(path)[1])


def rows(result):
    """Rows of a query_backup matrix without the timestamp column, in a fixed order."""
    kept = np.delete(np.asarray(result), 2, axis=1)
    return sorted(map(tuple, np.nan_to_num(kept, nan=-999.0).tolist()))


def assert_same_records(dask_file, local_file):
    """Same header, and the same records up to order and timestamps; every checksum is the
    local runner's with the timestamp's low half exchanged."""
    head_d, recs_d = parse(dask_file)
    head_l, recs_l = parse(local_file)
    assert head_d == head_l

    def key(r):
        return r[:16] + r[24:-4]

    def checksum_without_timestamp(r):
        (ts,) = struct.unpack_from("<q", r, 16)
        (checksum,) = struct.unpack_from("<I", r, len(r) - 4)
        return (checksum - ts) & 0xFFFFFFFF

    by_key = lambda recs: sorted(recs, key=key)  # noqa: E731
    assert [key(r) for r in by_key(recs_d)] == [key(r) for r in by_key(recs_l)]
    assert ([checksum_without_timestamp(r) for r in by_key(recs_d)]
            == [checksum_without_timestamp(r) for r in by_key(recs_l)])


# --- the same run as the local runner ----------------------------------------------------------

def test_same_backup_file_and_result_as_the_local_runner(client, lumora_dask, local_workers,
                                                         tmp_path, capfd):
    # A duplicate task, codes that are not numbers or not ASCII, codes longer than the 32 bytes
    # a record keeps (two of them alike in those bytes, one cut inside a character).
    args = tasks(60) + [[20240102, "000000"], [1, "600000.SH"], [2, ""], [3, "中文代码"],
                        [4, "X" * 40], [4, "X" * 32 + "Y"], [4, "X" * 31 + "股"]]
    local = lumora.run_pools_queue(two_factors, args, 2, str(tmp_path / "local.bin"), 2)
    capfd.readouterr()
    result = lumora_dask.run_pools_queue(client, two_factors, args, str(tmp_path / "dask.bin"), 2,
                                         chunk_size=7)
    out = capfd.readouterr().out
    assert_same_records(tmp_path / "dask.bin", tmp_path / "local.bin")
    assert rows(result) == rows(local)
    assert out.startswith("📋 总任务数: 67, 待处理: 67, 已完成: 0\n📊 Dask dashboard: http")
    assert "🚀 在Dask集群上启动 2 个worker（2 个线程）处理 67 个任务\n" in out
    assert re.search(r"\r💾 第 \d+ 次备份，存\d+个结果，进度 67/67。已用0小时0分钟\d+秒，预余0小时0分钟0秒\n", out)
    assert "📊 收集器统计: 总收集67个结果，进行了" in out
    assert out.endswith("📖 读取最终备份结果...\n")

    # A rerun with the same arguments runs nothing and returns the same rows, whichever runner
    # wrote the file.
    before = (tmp_path / "dask.bin").read_bytes()
    again = lumora_dask.run_pools_queue(client, two_factors, args, str(tmp_path / "dask.bin"), 2)
    assert capfd.readouterr().out == ""
    assert np.array_equal(again, result, equal_nan=True)
    assert lumora_dask.run_pools_queue(client, two_factors, args, str(tmp_path / "dask.bin"), 2,
                                       return_results=False) is None
    assert capfd.readouterr().out == "✅ 所有任务都已完成，不返回结果\n"
    assert (tmp_path / "dask.bin").read_bytes() == before
    assert lumora_dask.run_pools_queue(client, two_factors, args, str(tmp_path / "local.bin"), 2,
                                       return_results=False) is None
    assert capfd.readouterr().out == "✅ 所有任务都已完成，不返回结果\n"


def test_resume_and_update_mode_as_the_local_runner(client, lumora_dask, local_workers, tmp_path,
                                                    capfd):
    # The same sequence of runs through both runners, each on its own file.
    steps = [
        (tasks(30)[::2], {}),
        (tasks(30), {"return_results": False}),
        ([[20240102, "000000"], [20240110, "000001"], [20240110, "000099"]],
         {"update_mode": True}),
    ]
    for args, kwargs in steps:
        local = lumora.run_pools_queue(two_factors, args, 2, str(tmp_path / "local.bin"), 2,
                                       **kwargs)
        local_head = capfd.readouterr().out.splitlines()[0]
        result = lumora_dask.run_pools_queue(client, two_factors, args, str(tmp_path / "dask.bin"),
                                             2, **kwargs)
        assert capfd.readouterr().out.splitlines()[0] == local_head
        assert (result is None) == (local is None)
        if result is not None:
            assert rows(result) == rows(local)
        assert_same_records(tmp_path / "dask.bin", tmp_path / "local.bin")
    # The update run: the five records of date 20240102 count as done, and only rows of the
    # dates and codes of its tasks come back.
    assert local_head == "📋 传入任务数: 3, 待处理: 2, 已完成: 5"
    assert sorted((int(r[0]), int(r[1])) for r in result) == [(20240102, 0), (20240110, 1),
                                                              (20240110, 99)]


@pytest.mark.parametrize("function, n, expected", [
    (raises, 2, [NAN, NAN]),
    (returns_tuple, 5, [NAN] * 5),
    (odd_values, 5, [1.0, NAN, NAN, NAN, 2.5]),
])
def test_task_values_follow_the_local_workers_rules(client, lumora_dask, tmp_path, function, n,
                                                    expected):
    result = lumora_dask.run_pools_queue(client, function, tasks(6), str(tmp_path / "b.bin"), n)
    assert result.shape == (6, 3 + n)
    assert all(np.array_equal(row[3:], expected, equal_nan=True) for row in result)


def test_results_of_the_wrong_length_are_not_stored(client, lumora_dask, tmp_path, capfd):
    path = tmp_path / "b.bin"
    assert lumora_dask.run_pools_queue(client, three_values, tasks(5), str(path), 2,
                                       return_results=False) is None
    assert "❌ 第1次备份失败: Record size mismatch: got 92, expected 84\n" in capfd.readouterr().err
    assert not path.exists() or path.stat().st_size == 64


@pytest.mark.parametrize("existing, message", [
    (prefixed(legacy_batch([(1, "000001", 0, [1.0, 2.0])] * 4)), "legacy batch-stream layout"),
    (header(1, 3) + record(1, "000001", 0, [1.0, 2.0, 3.0]), "holds 3 factors per record"),
], ids=["legacy", "factor-count"])
def test_file_that_cannot_take_the_results_is_refused_before_any_chunk(client, lumora_dask,
                                                                        tmp_path, capfd,
                                                                        monkeypatch, existing,
                                                                        message):
    path = tmp_path / "old.bin"
    path.write_bytes(existing)

    def submit(*args, **kwargs):
        raise AssertionError("a chunk was submitted")

    monkeypatch.setattr(client, "submit", submit)
    with pytest.raises(ValueError, match=f"^Cannot append to backup file '{re.escape(str(path))}'"
                       f": .*{message}"):
        lumora_dask.run_pools_queue(client, two_factors, tasks(5), str(path), 2)
    assert "🚀" not in capfd.readouterr().out
    assert path.read_bytes() == existing


# --- functions the local runner cannot ship ----------------------------------------------------

MODULE_SOURCE = """
import statistics

OFFSET = 0.5

def mean_of_digits(date, code):
    return [statistics.mean(int(c) for c in code) + OFFSET]
"""


def test_module_level_imports_and_closures_work(client, lumora_dask, tmp_path):
    # A module the workers cannot import (as a notebook's or a script's would be): the function
    # travels by value with the module-level names it uses.
    module = types.ModuleType("lumora_test_unimportable_module")
    exec(MODULE_SOURCE, module.__dict__)
    result = lumora_dask.run_pools_queue(client, module.mean_of_digits, [[1, "1234"], [2, "99"]],
                                         str(tmp_path / "a.bin"), 1)
    assert sorted(result[:, 3].tolist()) == [3.0, 9.5]

    scale = {"000001": 10.0, "000002": 20.0}

    def scaled(date, code):
        return [scale[code] * date]

    result = lumora_dask.run_pools_queue(client, scaled, [[2, "000001"], [3, "000002"]],
                                         str(tmp_path / "b.bin"), 1)
    assert sorted(result[:, 3].tolist()) == [20.0, 60.0]


def test_function_the_workers_cannot_load_stops_the_run(client, lumora_dask, tmp_path,
                                                        monkeypatch, capfd):
    # Importable here only: the workers started before this directory joined the path.
    (tmp_path / "lumora_test_client_only.py").write_text(
        "def f(date, code):\n    return [1.0]\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import lumora_test_client_only

    with pytest.raises(ModuleNotFoundError, match="lumora_test_client_only"):
        lumora_dask.run_pools_queue(client, lumora_test_client_only.f, tasks(40),
                                    str(tmp_path / "b.bin"), 1, chunk_size=2)
    assert "❌ Dask块任务失败" in capfd.readouterr().err
    assert not (tmp_path / "b.bin").exists()
    assert_chunks_released(client)


# --- lost workers, Ctrl-C ----------------------------------------------------------------------

def assert_chunks_released(client, timeout=10):
    # The client forgets a released future on its event loop, shortly after the last reference.
    deadline = time.time() + timeout
    while [k for k in client.futures if str(k).startswith("lumora_chunk")]:
        assert time.time() < deadline, list(client.futures)
        time.sleep(0.02)


def when_stored(path, count, action, timeout=60):
    """Runs `action` on a thread once the backup file counts `count` records."""
    def watch():
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(path, "rb") as f:
                    head = f.read(20)
                if len(head) == 20 and struct.unpack_from("<Q", head, 12)[0] >= count:
                    action()
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.005)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def test_worker_killed_mid_run_leaves_every_task_once(client, lumora_dask, tmp_path):
    path = tmp_path / "b.bin"
    pids = list(client.run(os.getpid).values())
    killed = []

    def kill():
        os.kill(pids[0], signal.SIGKILL)
        killed.append(time.monotonic())

    watcher = when_stored(path, 20, kill)
    lumora_dask.run_pools_queue(client, slow_two_factors, tasks(300), str(path), 2, chunk_size=10,
                                return_results=False)
    ended = time.monotonic()
    watcher.join()
    assert killed and killed[0] < ended  # while the run went on
    assert pids[0] not in client.run(os.getpid).values()
    assert pairs(path) == sorted((d, c.encode()) for d, c in tasks(300))


def test_task_that_keeps_killing_workers_is_left_out_and_reported(client, lumora_dask, tmp_path,
                                                                  capfd):
    path = tmp_path / "b.bin"
    args = tasks(40)
    lumora_dask.run_pools_queue(client, kills_its_worker_on_000013, args, str(path), 2,
                                chunk_size=4, return_results=False)
    err = capfd.readouterr().err
    report = err[err.index("个任务每次运行都使Dask worker进程退出"):]
    left_out = re.findall(r"\n   (\d+), (\d+)", report)
    stored = pairs(path)
    # The culprit is out; any task that shared a dying worker too often is out and named; every
    # other task is stored exactly once, never NaN-filled.
    assert ("20240108", "000013") in left_out
    assert len(stored) == len(set(stored)) == len(args) - len(left_out)
    assert set(stored) | {(int(d), c.encode()) for d, c in left_out} == {
        (d, c.encode()) for d, c in args}
    _, recs = parse(path)
    assert not any(math.isnan(struct.unpack_from("<d", r, 64)[0]) for r in recs)
    # A rerun runs exactly the tasks that were left out.
    result = lumora_dask.run_pools_queue(client, two_factors, args, str(path), 2)
    assert f"待处理: {len(left_out)}, 已完成: {len(args) - len(left_out)}\n" in capfd.readouterr().out
    assert result.shape == (40, 5)


def test_ctrl_c_keeps_received_results_and_cancels_the_rest(client, lumora_dask, tmp_path, capfd):
    path = tmp_path / "b.bin"

    def interrupt():
        # Only while the run is waiting for results (its own handler is in place).
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            os.kill(os.getpid(), signal.SIGINT)

    watcher = when_stored(path, 10, interrupt)
    with pytest.raises(KeyboardInterrupt):
        lumora_dask.run_pools_queue(client, slow_two_factors, tasks(400), str(path), 2,
                                    chunk_size=5)
    watcher.join()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    out, err = capfd.readouterr()
    assert "⚠️ 运行被中断：其余的块已取消，已收到的结果已保存\n" in err
    collected = int(re.search(r"📊 收集器统计: 总收集(\d+)个结果", out).group(1))
    stored = pairs(path)
    assert 10 <= len(stored) == collected < 400
    assert len(set(stored)) == len(stored)
    assert_chunks_released(client)
    # A rerun with the same arguments does the rest.
    lumora_dask.run_pools_queue(client, slow_two_factors, tasks(400), str(path), 2,
                                return_results=False)
    assert f"待处理: {400 - collected}, 已完成: {collected}\n" in capfd.readouterr().out
    assert pairs(path) == sorted((d, c.encode()) for d, c in tasks(400))


# --- arguments ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    ({"args": ((1, "a"),)}, TypeError, "argument 'args': "),
    ({"args": [(20240102, "000001")]}, TypeError, "'tuple' object cannot be converted"),
    ({"args": [[20240102]]}, ValueError, "Each task should have exactly 2 parameters: date and code"),
    ({"args": [[1, 2]]}, TypeError, ""),
    ({"backup_file": 3}, TypeError, "argument 'backup_file': "),
    ({"expected_result_length": -1}, OverflowError, ""),
    ({"chunk_size": 0}, ValueError, "chunk_size must be greater than 0"),
    ({"update_mode": 1}, TypeError, "argument 'update_mode': "),
    ({"return_results": "yes"}, TypeError, "return_results must be a bool"),
    ({"python_function": None}, TypeError, "argument 'python_function': 'NoneType' object is not callable"),
    ({"backup_file": "/nonexistent-lumora-dir/b.bin"}, FileNotFoundError, "[Errno 2]"),
    ({"backup_file": "b\0.bin"}, ValueError, "embedded null byte"),
])
def test_argument_errors(client, lumora_dask, tmp_path, kwargs, error, message):
    call = dict(python_function=two_factors, args=[[1, "a"]], backup_file=str(tmp_path / "b.bin"),
                expected_result_length=2)
    call.update(kwargs)
    with pytest.raises(error) as info:
        lumora_dask.run_pools_queue(client, **call)
    assert str(info.value).startswith(message)
    assert not (tmp_path / "b.bin").exists()
