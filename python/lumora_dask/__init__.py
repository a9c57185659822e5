"""Run lumora's task runner on a Dask ``distributed`` cluster.

``run_pools_queue(client, python_function, args, backup_file, expected_result_length)`` does
what ``lumora.run_pools_queue`` does, with the cluster behind ``client`` in place of local worker
processes, and keeps the very same backup file: tasks already stored are skipped, results are
appended as they arrive through lumora's own writer (records flushed to disk before they are
counted), and the call returns what ``lumora.run_pools_queue`` returns. Every query function,
and a later run of either runner, reads the file unchanged.

Tasks travel in chunks, one Dask task per chunk, and the function travels the Dask way
(cloudpickle), so closures and module-level imports work. A chunk whose worker dies is run again
by Dask; a chunk that keeps killing its workers is split into single tasks, and a task that still
kills its worker is left out of the file and reported at the end (a later run tries it again).
Ctrl-C cancels the remaining chunks, stores every result already received and raises
KeyboardInterrupt.

The workers need lumora (which brings this module) and whatever the task function imports.
"""
import collections
import hashlib
import math
import operator
import pickle
import queue
import signal
import sys
import threading
import time
import uuid

import lumora

__all__ = ["run_pools_queue"]

# Work per chunk that the automatic chunk size aims at: long enough that Dask's per-task cost
# (a few milliseconds) is lost in it, short enough that results reach the file often and that
# a lost chunk or Ctrl-C costs little.
_TARGET_CHUNK_SECONDS = 1.0
_MAX_CHUNK = 10_000
# Chunks kept in flight per worker thread: one running, one queued behind it.
_IN_FLIGHT_PER_THREAD = 2
# Seconds between looks at the cluster's size, and between two progress lines.
_THREADS_REFRESH_SECONDS = 5.0
_PROGRESS_SECONDS = 0.5
# Tasks listed by name in the report of tasks left out.
_REPORT_LIMIT = 20


# --- on the workers ------------------------------------------------------------------------------

_loaded_functions = {}  # digest of the pickled function -> the function, per worker process


def _load_function(payload, digest):
    function = _loaded_functions.get(digest)
    if function is None:
        function = pickle.loads(payload)
        if len(_loaded_functions) >= 16:
            _loaded_functions.clear()
        _loaded_functions[digest] = function
    return function


def _normalise(value):
    if value is None:
        return math.nan
    try:
        number = float(value)
    except (ValueError, TypeError, OverflowError):
        return math.nan
    if math.isinf(number) or math.isnan(number):
        return math.nan
    return number


def _execute(function, date, code, expected_result_length):
    # The same rules as lumora's own worker processes: a list is kept at its own length with
    # every value made a finite float or NaN; anything else, or an exception, gives NaNs.
    try:
        result = function(date, code)
        if isinstance(result, list):
            return [_normalise(value) for value in result]
        return [math.nan] * expected_result_length
    except BaseException as exc:  # the task function may even call sys.exit()
        print(f"Task error for {date}, {code}: {exc}", file=sys.stderr, flush=True)
        return [math.nan] * expected_result_length


def _run_chunk(payload, digest, tasks, expected_result_length):
    """Runs one chunk of (date, code) tasks; returns (seconds spent, records to store)."""
    function = _load_function(payload, digest)
    started = time.perf_counter()
    records = []
    for date, code in tasks:
        timestamp = int(time.time() * 1000)
        records.append((date, code, timestamp,
                        _execute(function, date, code, expected_result_length)))
    return time.perf_counter() - started, records


# --- on the client -------------------------------------------------------------------------------

def _out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def _err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


def _hms(seconds):
    s = int(seconds)
    return f"{s // 3600}小时{s // 60 % 60}分钟{s % 60}秒"


def _count(value, name):
    number = operator.index(value)
    if not 0 <= number <= 0xFFFFFFFF:
        raise OverflowError(f"{name} out of range: {number}")
    return number


class _CtrlC:
    """Turns the first Ctrl-C into a flag that the run checks at safe points, so that a result
    is never half-way between received and stored when the run stops. A second Ctrl-C raises
    KeyboardInterrupt at once. Only the main thread receives signals; elsewhere this does
    nothing."""

    def __init__(self):
        self.requested = False
        self._installed = False
        self._previous = None

    def _handle(self, signum, frame):
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            try:
                self._previous = signal.signal(signal.SIGINT, self._handle)
                self._installed = True
            except ValueError:  # not the main interpreter
                pass
        return self

    def __exit__(self, *exc):
        if self._installed:
            signal.signal(signal.SIGINT,
                          self._previous if self._previous is not None else signal.SIG_DFL)
        return False


class _DaskRun:
    def __init__(self, client, payload, tasks, backup_file, expected_result_length, chunk_size,
                 start):
        from distributed import KilledWorker

        self.killed_worker = KilledWorker
        self.client = client
        self.payload = payload
        self.digest = hashlib.sha256(payload).hexdigest()
        self.tasks = tasks
        self.total = len(tasks)
        self.backup_file = backup_file
        self.n = expected_result_length
        self.chunk_size = chunk_size
        self.start = start
        self.key_prefix = f"lumora_chunk-{uuid.uuid4().hex[:12]}-"

        self.cursor = 0                      # tasks[:cursor] have been handed out
        self.one_by_one = collections.deque()  # tasks of chunks that kept killing workers
        self.in_flight = {}                  # future -> its list of tasks
        self.finished = queue.SimpleQueue()  # futures whose state changed (done callbacks)
        self.chunks = 0

        self.work_seconds = 0.0              # time the workers spent on received chunks
        self.work_tasks = 0
        self.threads = 1
        self.threads_checked = -math.inf

        self.collected = 0                   # results received
        self.backups = 0                     # appends tried
        self.left_out = []                   # tasks whose single-task chunk kept killing workers
        self.fatal = None                    # the error that stops the run
        self.last_progress = -math.inf
        self.last_batch = 0
        self.progress_behind = False         # a batch was stored since the last progress line
        self.progress_shown = False          # a progress line is open (no line end yet)

    # -- cluster size and chunks --

    def refresh_threads(self, force=False):
        now = time.monotonic()
        if force or now - self.threads_checked >= _THREADS_REFRESH_SECONDS:
            self.threads_checked = now
            self.threads = max(1, sum(self.client.nthreads().values()))

    def next_chunk(self):
        if self.one_by_one:
            return [self.one_by_one.popleft()]
        left = self.total - self.cursor
        if left == 0:
            return None
        if self.chunk_size is not None:
            size = self.chunk_size
        else:
            if self.work_tasks == 0:
                size = 1  # nothing is known about the task's duration yet
            else:
                per_task = self.work_seconds / self.work_tasks
                size = _MAX_CHUNK if per_task <= 0 else min(_MAX_CHUNK,
                                                            int(_TARGET_CHUNK_SECONDS / per_task))
            # Late chunks shrink with the work left, so that the threads finish together.
            size = max(1, min(size, -(-left // (_IN_FLIGHT_PER_THREAD * self.threads))))
        chunk = self.tasks[self.cursor:self.cursor + size]
        self.cursor += len(chunk)
        return chunk

    def top_up(self):
        self.refresh_threads()
        while len(self.in_flight) < _IN_FLIGHT_PER_THREAD * self.threads:
            chunk = self.next_chunk()
            if chunk is None:
                return
            self.chunks += 1
            future = self.client.submit(_run_chunk, self.payload, self.digest, chunk, self.n,
                                        key=self.key_prefix + str(self.chunks), pure=False)
            self.in_flight[future] = chunk
            future.add_done_callback(self.finished.put)

    # -- results --

    def store(self, records):
        if not records:
            return
        self.collected += len(records)
        self.backups += 1
        try:
            lumora._append_backup(self.backup_file, self.n, records)
        except OSError as exc:
            # As in the local runner: the batch is dropped and its tasks run again next time.
            if self.progress_shown:
                _out("\n")
                self.progress_shown = False
            _err(f"❌ 第{self.backups}次备份失败: {exc}\n")
        self.progress(len(records))

    def progress(self, stored_now, final=False):
        now = time.monotonic()
        self.last_batch = stored_now
        if not final and now - self.last_progress < _PROGRESS_SECONDS:
            self.progress_behind = True
            return
        self.last_progress = now
        self.progress_behind = False
        elapsed = now - self.start
        p = self.collected / self.total if self.total else 1.0
        remaining = elapsed / p - elapsed if 0 < p <= 1 else 0.0
        _out(f"\r💾 第 {self.backups} 次备份，存{stored_now}个结果，进度 {self.collected}/"
             f"{self.total}。已用{_hms(elapsed)}，预余{_hms(max(0.0, remaining))}")
        self.progress_shown = True

    def collect(self, futures):
        """Stores the results of the finished futures among `futures`, then deals with the
        failed ones."""
        done, failed = [], []
        for future in futures:
            if future not in self.in_flight:
                continue  # dealt with already
            status = future.status
            if status == "finished":
                done.append(future)
            elif status in ("error", "cancelled"):
                failed.append(future)
            else:
                # Its result was lost with a worker after it finished and Dask is computing it
                # again: wait for it once more.
                future.add_done_callback(self.finished.put)
        records = []
        if done:
            # A result lost meanwhile is computed again by Dask and waited for; a chunk that
            # fails on the way comes back as None.
            results = self.client.gather(dict(enumerate(done)), errors="skip")
            for i, future in enumerate(done):
                result = results.get(i)
                if result is None:
                    failed.append(future)
                    continue
                seconds, chunk_records = result
                self.in_flight.pop(future)
                self.work_seconds += seconds
                self.work_tasks += len(chunk_records)
                records.extend(chunk_records)
        self.store(records)
        for future in failed:
            self.chunk_failed(future)

    def chunk_failed(self, future):
        chunk = self.in_flight.pop(future)
        if future.status == "cancelled":
            self.fatal = self.fatal or RuntimeError(
                "a chunk of the run was cancelled on the Dask cluster (was the cluster restarted "
                "or the connection lost?)")
            return
        error = future.exception()
        if isinstance(error, self.killed_worker):
            if len(chunk) > 1:
                # Run its tasks one by one, so that only the task that kills its worker stays out.
                self.one_by_one.extend(chunk)
            else:
                self.left_out.extend(chunk)
            return
        # The chunk itself failed (the function could not be loaded on the worker, lumora is
        # missing there...): every other chunk would fail the same way.
        self.fatal = self.fatal or error

    # -- the run --

    def cancel_in_flight(self):
        if self.in_flight:
            futures = list(self.in_flight)
            self.in_flight.clear()
            try:
                self.client.cancel(futures)
            except Exception:  # the cluster may be gone already
                pass

    def stop_interrupted(self):
        # Results already computed are fetched and kept; everything else is cancelled.
        finished = [f for f in self.in_flight if f.status == "finished"]
        self.client.cancel([f for f in self.in_flight if f not in finished])
        for future in list(self.in_flight):
            if future not in finished:
                del self.in_flight[future]
        if finished:
            self.collect(finished)

    def loop(self, ctrl_c):
        """Keeps the cluster busy and stores results until every task is done, a chunk fails
        (self.fatal) or Ctrl-C stops the run (returns True)."""
        while self.fatal is None:
            if ctrl_c.requested:
                self.stop_interrupted()
                return True
            self.top_up()
            if not self.in_flight:
                break
            try:
                batch = [self.finished.get(timeout=0.1)]
            except queue.Empty:
                continue
            while True:
                try:
                    batch.append(self.finished.get_nowait())
                except queue.Empty:
                    break
            self.collect(batch)
        return False

    def execute(self):
        self.refresh_threads(force=True)
        try:
            with _CtrlC() as ctrl_c:
                try:
                    interrupted = self.loop(ctrl_c)
                finally:
                    self.finish_lines()
        finally:
            self.cancel_in_flight()
        # Raised here, away from the frames that held the run's futures, so that the exception
        # does not keep them (and their state on the cluster) alive.
        if self.fatal is not None:
            _err(f"❌ Dask块任务失败，其余块已取消，已收到的结果已保存: {self.fatal!r}\n")
            raise self.fatal
        if interrupted:
            _err("⚠️ 运行被中断：其余的块已取消，已收到的结果已保存\n")
            raise KeyboardInterrupt

    def finish_lines(self):
        if self.progress_behind:
            self.progress(self.last_batch, final=True)
        if self.progress_shown:
            _out("\n")
        _out(f"📊 收集器统计: 总收集{self.collected}个结果，进行了{self.backups}次备份\n")
        if self.left_out:
            lines = [f"❌ {len(self.left_out)} 个任务每次运行都使Dask worker进程退出，未写入备份"
                     f"文件，重新运行时会再次执行:\n"]
            lines += [f"   {date}, {code}\n" for date, code in self.left_out[:_REPORT_LIMIT]]
            if len(self.left_out) > _REPORT_LIMIT:
                lines.append(f"   …… 另有 {len(self.left_out) - _REPORT_LIMIT} 个\n")
            _err("".join(lines))


def _serialize(python_function):
    import cloudpickle

    try:
        return cloudpickle.dumps(python_function)
    except Exception as exc:
        raise ValueError(
            f"Cannot serialize the Python function for the Dask workers: {exc}") from exc


def run_pools_queue(client, python_function, args, backup_file, expected_result_length, *,
                    chunk_size=None, update_mode=False, return_results=True):
    """Runs ``python_function(date, code)`` over the tasks ``args`` on the Dask cluster of
    ``client`` and keeps every result in ``backup_file``, exactly as ``lumora.run_pools_queue``
    does on one machine.

    Parameters
    ----------
    client : distributed.Client
        A client connected to the cluster that runs the tasks.
    python_function : callable
        Called as ``python_function(date, code)``; returns a list of numbers. It travels to the
        workers with cloudpickle, so closures work; the modules it imports must be installed
        on the workers.
    args : list of [date, code]
        The tasks, each a list ``[date, code]`` (int, str).
    backup_file : str
        The backup file. Tasks whose (date, code) it already holds are skipped.
    expected_result_length : int
        Values per result.
    chunk_size : int, optional
        Tasks per Dask task. By default chunks are sized from the measured task duration to
        about a second of work each, smaller towards the end of the run.
    update_mode : bool
        Only records of the tasks' dates count as done, and only rows of the tasks' dates and
        codes are returned.
    return_results : bool
        Whether to read the backup file back at the end.

    Returns
    -------
    What ``lumora.run_pools_queue`` returns: the backup file read as ``lumora.query_backup``
    reads it (limited to the tasks' dates and codes in update mode), or None.
    """
    n = _count(expected_result_length, "expected_result_length")
    if chunk_size is not None:
        chunk_size = _count(chunk_size, "chunk_size")
        if chunk_size == 0:
            raise ValueError("chunk_size must be greater than 0")
    if return_results is None:
        return_results = True
    if not isinstance(return_results, bool):
        raise TypeError(f"return_results must be a bool, not {type(return_results).__name__}")
    # As in the native runner: a function that cannot run, or a backup file that cannot take the
    # results (a path the system refuses, a layout that is never written, another factor count),
    # fails before any work instead of storing NaNs or losing every result.
    if not callable(python_function):
        raise TypeError(f"argument 'python_function': '{type(python_function).__name__}' object "
                        "is not callable")
    pending, completed = lumora._pending_tasks(args, backup_file, update_mode)
    update = bool(update_mode)

    def read_back():
        return lumora._read_backup(backup_file, args if update else None)

    if not pending:
        if not return_results:
            _out("✅ 所有任务都已完成，不返回结果\n")
            return None
        return read_back()

    lumora._check_backup_path(backup_file, n)
    start = time.monotonic()
    if update:
        _out(f"📋 传入任务数: {len(args)}, 待处理: {len(pending)}, 已完成: {completed}\n")
    else:
        _out(f"📋 总任务数: {len(pending) + completed}, 待处理: {len(pending)}, "
             f"已完成: {completed}\n")
    payload = _serialize(python_function)
    run = _DaskRun(client, payload, pending, backup_file, n, chunk_size, start)
    try:
        dashboard = client.dashboard_link
    except Exception:
        dashboard = None
    if dashboard:
        _out(f"📊 Dask dashboard: {dashboard}\n")
    workers = client.nthreads()
    _out(f"🚀 在Dask集群上启动 {len(workers)} 个worker（{sum(workers.values())} 个线程）处理 "
         f"{len(pending)} 个任务\n")
    run.execute()
    if not return_results:
        _out("✅ 任务完成，不返回结果\n")
        return None
    _out("📖 读取最终备份结果...\n")
    return read_back()
