"""Task runner and backup queries: the English reference entries of this family."""

TITLE = "Task runner and backup queries"
INTRO = """`run_pools_queue` applies a Python function to many (date, code) tasks in persistent
worker processes and appends every result to a binary backup file, so that a rerun skips the tasks
already stored. Eight query functions read that file back into NumPy arrays: the whole table, a
dictionary with filters, one factor column or a range of them. The file layout is on the page
"Backup file format"; the runner's printed lines and its Dask companion are on "Task runner"."""

# A backup file made by the examples below: three records of two factors, written by the runner
# from a task function kept in a module file (a worker runs the function's own source text).
_MAKE_BACKUP = """\
>>> import importlib.util, lumora
>>> _ = open("factors.py", "w").write(
...     "def factors(date, code):\\n"
...     "    return [date % 100 / 10, float(len(code))]\\n")
>>> found = importlib.util.spec_from_file_location("factors", "factors.py")
>>> module = importlib.util.module_from_spec(found)
>>> found.loader.exec_module(module)
>>> tasks = [[20240102, "000001"], [20240102, "600000"], [20240103, "000001"]]
>>> _ = lumora.run_pools_queue(module.factors, tasks, 2, "backup.bin", 2, return_results=False)
"""

_FILTERS = """dates : sequence of int or None, default None
    Keep only records whose date is in this list. None keeps every date; an empty list keeps
    nothing.
codes : sequence of str or None, default None
    Keep only records whose code is in this list. None keeps every code; an empty list keeps
    nothing."""

_CHINESE_READ_ERRORS = """FileNotFoundError
    "备份文件不存在" -- the backup file does not exist.
OSError
    "无法打开备份文件: {}", "无法获取文件元数据: {}", "无法映射文件到内存: {}" -- the file cannot
    be opened, sized or mapped (the system's reason inserted).
ValueError
    "记录大小不匹配: 文件头显示 {}, 计算得到 {}. 文件可能损坏." -- the header's record size is not
    68 + 8 x factor count: the file is corrupt.
ValueError
    "备份文件似乎被截断了" -- the file is shorter than its header's record count says."""

_COLUMN_ERROR = """ValueError
    "列索引 {} 超出范围，因子列数为 {}" -- `column_index` is not below the file's factor count
    (the index, then the count)."""

_READ_NOTES = """The file is mapped read-only and its fixed-size records are parsed in parallel on
the shared thread pool (one thread per logical processor); rows always come out in file order.
O(records) time. Files older than the current layout (no "LMBACKUP" magic) are read through the
legacy batch-stream reader."""

ENTRIES = {
    "run_pools_queue": """Run a Python function over (date, code) tasks in worker processes, storing every result in a backup file.

Each of `n_jobs` worker threads drives one persistent child Python process; a collector thread
appends the results to `backup_file` in batches of 1000 (created at the first batch) and prints
progress. Tasks whose (date, code) pair is already in the file are skipped, so calling again with
the same arguments resumes an interrupted run. A worker runs the function's own source text
(`inspect.getsource`) in a fresh namespace for every task: imports the function needs must be
inside it. A function without source travels as a pickle.

Parameters
----------
python_function : callable
    Called as ``python_function(date, code)`` in the workers; returns a list of
    `expected_result_length` numbers. None, infinite and non-numeric items are stored as NaN; a
    function that raises, or returns something other than a list, gives NaNs.
args : list of [int, str]
    The tasks, each a two-element list ``[date, code]`` (a tuple is refused).
n_jobs : int
    Number of worker processes (a count: a non-negative int).
backup_file : str
    Path of the backup file; it must be writable (checked before any worker starts).
expected_result_length : int
    Number of factors per result, fixed for the file's lifetime.
restart_interval : int, default 200
    After this many batches of 1000 results one worker restarts its process. None means the
    default.
update_mode : bool, default False
    Limit the resume scan and the returned rows to the dates and codes of `args`. None means the
    default.
return_results : bool, default True
    Read the backup file back at the end. None means the default.

Returns
-------
ndarray of float64, shape (records, 3 + expected_result_length) or dict or None
    What ``query_backup(backup_file)`` returns: columns date, code as a number, timestamp (ms since
    the epoch), then the factors, one row per stored record in file order (restricted to the dates
    and codes of `args` in update mode). None when `return_results` is false.

Raises
------
ValueError
    "restart_interval must be greater than 0" -- `restart_interval` is 0.
ValueError
    "Each task should have exactly 2 parameters: date and code" -- a task is not a pair.
TypeError
    A task that is not a list, a date that is not an int or a code that is not a str.
ValueError
    "Cannot serialize the Python function. Please ensure the function can be pickled or provide
    source code." -- the function has no source text and does not pickle.
OSError
    "Failed to read backup: {}" -- the existing backup file cannot be read for the resume scan.
ValueError
    "Cannot append to backup file '{}': {}. No task was run: give the run another backup file."
    -- the existing file is in the legacy batch-stream or the version-1 layout (read, never
    written), or holds another factor count than `expected_result_length`; raised before any
    worker starts, the file untouched.
RuntimeError
    Raised when the workers answer no task at all (an interpreter that cannot start, or one without
    `msgpack`); the message names the interpreter and the first worker error.

Notes
-----
Prints progress straight to the process's standard output (not through `sys.stdout`): a line with
the total, pending and completed task counts, one line per batch of 1000 results with the elapsed
and estimated remaining time, and a summary; "✅ 所有任务都已完成，不返回结果" when nothing is left to do
and `return_results` is false. Worker diagnostics go to standard error. The workers run the
interpreter named by PYTHON_INTERPRETER, else $CONDA_PREFIX/bin/python, else
$VIRTUAL_ENV/bin/python, else the calling interpreter; it needs the package `msgpack`. Results are
stored in arrival order, which varies from run to run. A function that writes to standard output
is shielded from the reply stream.

See Also
--------
multiprocessing.Pool.starmap : runs the tasks too, but keeps nothing on disk and restarts from
    scratch after an interruption.
lumora_dask.run_pools_queue : the same work on a Dask cluster, with the same backup file.

Examples
--------
""" + _MAKE_BACKUP + """>>> rows = lumora.run_pools_queue(module.factors, tasks, 2, "backup.bin", 2)  # all stored: resumes
>>> rows.shape
(3, 5)
>>> import numpy as np
>>> rows[np.lexsort((rows[:, 1], rows[:, 0]))][:, [0, 1, 3, 4]].tolist()  # arrival order varies
[[20240102.0, 1.0, 0.2, 6.0], [20240102.0, 600000.0, 0.2, 6.0], [20240103.0, 1.0, 0.3, 6.0]]
""",
    "query_backup": """Read a whole backup file as a float64 matrix, one row per record.

Parameters
----------
backup_file : str
    Path of the backup file.

Returns
-------
ndarray of float64, shape (records, 3 + n) or dict or None
    Columns: date, code parsed as a decimal number (NaN when it is not one, for example
    "600000.SH"), timestamp in milliseconds since the epoch, then the n factors, in file order.
    A legacy batch-stream file gives the dict {"date", "code", "timestamp", "factors"} instead.
    None when the file does not exist.

Raises
------
ValueError
    "No records found in backup file" -- the header counts no record.
ValueError
    "Backup file appears to be truncated" -- the file is shorter than its records.
OSError
    "Failed to open backup file: {}", "Failed to get file metadata: {}",
    "Failed to memory map file: {}" -- the system's reason inserted.
ValueError
    "No valid results found in backup file" -- a legacy file without a readable batch.

Notes
-----
""" + _READ_NOTES + """ Codes with letters lose their text here: use `query_backup_fast` to keep it.

See Also
--------
numpy.fromfile : reads raw records too, but knows neither the header nor the code text.
query_backup_fast : the same records as a dict, with the code text and filters.

Examples
--------
""" + _MAKE_BACKUP + """>>> table = lumora.query_backup("backup.bin")
>>> sorted(table[:, 1].tolist())
[1.0, 1.0, 600000.0]
>>> lumora.query_backup("missing.bin") is None
True
""",
    "query_backup_fast": """Read a backup file as a dict of arrays, optionally filtered by dates and codes.

Parameters
----------
backup_file : str
    Path of the backup file.
num_threads : int or None, default None
    Threads that parse the records. None or 0 uses the shared pool of one thread per
    logical processor; other counts are capped at 4096. The result does not depend on it.
""" + _FILTERS + """

Returns
-------
dict
    {"date": int64 array, "code": str array, "timestamp": int64 array (ms since the epoch),
    "factors": float64 array of shape (rows, n)}, rows in file order. An empty dict when the
    header counts no record.

Raises
------
FileNotFoundError
    "Backup file not found" -- the file does not exist.
ValueError
    "Record size mismatch: header says {}, calculated {}. File may be corrupt." -- the header's
    record size is not 68 + 8 x factor count.
ValueError
    "Backup file appears to be truncated" -- the file is shorter than its records.
RuntimeError
    "Failed to create thread pool: {}" -- the pool of `num_threads` threads cannot be built.

Notes
-----
""" + _READ_NOTES + """ Filters are hash sets: one lookup per record, however many codes.

See Also
--------
pandas.read_parquet : the usual way to load a factor table with filters; this reads the runner's
    own file instead, without a conversion step.

Examples
--------
""" + _MAKE_BACKUP + """>>> data = lumora.query_backup_fast("backup.bin", codes=["000001"])
>>> sorted(data["date"].tolist()), data["factors"].shape
([20240102, 20240103], (2, 2))
>>> lumora.query_backup_fast("backup.bin", dates=[])["factors"].size
0
""",
    "query_backup_single_column": """Read one factor column of a backup file, with the dates and codes.

Parameters
----------
backup_file : str
    Path of the backup file.
column_index : int
    Factor column, counted from 0 over the factors only.

Returns
-------
dict
    {"date": int64 array, "code": str array, "factor": float64 array}, one entry per record in
    file order.

Raises
------
""" + _CHINESE_READ_ERRORS + "\n" + _COLUMN_ERROR + """

Notes
-----
""" + _READ_NOTES + """

See Also
--------
query_backup_fast : every factor column at once.

Examples
--------
""" + _MAKE_BACKUP + """>>> data = lumora.query_backup_single_column("backup.bin", 1)
>>> data["factor"].tolist()
[6.0, 6.0, 6.0]
""",
    "query_backup_single_column_with_filter": """Read one factor column of a backup file, keeping only the records of some dates and codes.

Parameters
----------
backup_file : str
    Path of the backup file.
column_index : int
    Factor column, counted from 0 over the factors only.
""" + _FILTERS + """

Returns
-------
dict
    {"date": int64 array, "code": str array, "factor": float64 array} of the records that pass,
    in file order.

Raises
------
""" + _CHINESE_READ_ERRORS + "\n" + _COLUMN_ERROR + """

Notes
-----
""" + _READ_NOTES + """

See Also
--------
query_backup_single_column : the same without filters.

Examples
--------
""" + _MAKE_BACKUP + """>>> data = lumora.query_backup_single_column_with_filter("backup.bin", 0, dates=[20240103])
>>> data["code"].tolist(), data["factor"].tolist()
(['000001'], [0.3])
""",
    "query_backup_columns_range_with_filter": """Read an inclusive range of factor columns of a backup file, optionally filtered.

Parameters
----------
backup_file : str
    Path of the backup file.
column_start : int
    First factor column, counted from 0.
column_end : int
    Last factor column, included; not below `column_start`.
""" + _FILTERS + """

Returns
-------
dict
    {"date": int64 array, "code": str array, "factors": float64 array of shape
    (rows, column_end - column_start + 1)}, rows in file order.

Raises
------
ValueError
    "column_start must be <= column_end" -- checked before the file is opened.
ValueError
    "起始列索引 {} 超出范围，因子列数为 {}" / "结束列索引 {} 超出范围，因子列数为 {}" -- the start
    or the end column is not below the factor count.
""" + _CHINESE_READ_ERRORS + """

Notes
-----
""" + _READ_NOTES + """

See Also
--------
query_backup_fast : every factor column.

Examples
--------
""" + _MAKE_BACKUP + """>>> data = lumora.query_backup_columns_range_with_filter("backup.bin", 0, 1, codes=["600000"])
>>> data["factors"].tolist()
[[0.2, 6.0]]
""",
    "query_backup_factor_only": """Read one factor column of a backup file as a bare float64 array.

Parameters
----------
backup_file : str
    Path of the backup file.
column_index : int
    Factor column, counted from 0 over the factors only.

Returns
-------
ndarray of float64, shape (records,)
    The factor of every record, in file order.

Raises
------
""" + _CHINESE_READ_ERRORS + "\n" + _COLUMN_ERROR + """

Notes
-----
""" + _READ_NOTES + """

See Also
--------
query_backup_factor_only_ultra_fast : the same values, read without parsing the records.

Examples
--------
""" + _MAKE_BACKUP + """>>> sorted(lumora.query_backup_factor_only("backup.bin", 0).tolist())
[0.2, 0.2, 0.3]
""",
    "query_backup_factor_only_with_filter": """Read one factor column of a backup file as a bare array, keeping only some dates and codes.

Parameters
----------
backup_file : str
    Path of the backup file.
column_index : int
    Factor column, counted from 0 over the factors only.
""" + _FILTERS + """

Returns
-------
ndarray of float64, shape (rows,)
    The factor of every record that passes, in file order.

Raises
------
""" + _CHINESE_READ_ERRORS + "\n" + _COLUMN_ERROR + """

Notes
-----
""" + _READ_NOTES + """

See Also
--------
query_backup_factor_only : the same without filters.

Examples
--------
""" + _MAKE_BACKUP + """>>> lumora.query_backup_factor_only_with_filter("backup.bin", 0, dates=[20240103]).tolist()
[0.3]
""",
    "query_backup_factor_only_ultra_fast": """Read one factor column of a backup file by reading 8 bytes per record at a fixed offset.

No dates, codes or filters: the value of record i is read at offset
64 + i x (68 + 8n) + 64 + 8 x column_index. The result equals `query_backup_factor_only`.

Parameters
----------
backup_file : str
    Path of the backup file.
column_index : int
    Factor column, counted from 0 over the factors only.

Returns
-------
ndarray of float64, shape (records,)
    The factor of every record, in file order.

Raises
------
""" + _CHINESE_READ_ERRORS + "\n" + _COLUMN_ERROR + """

Notes
-----
Touches 8 bytes per record, in parallel on the shared thread pool; O(records) time. A file
without the "LMBACKUP" magic is handed to `query_backup_factor_only`.

See Also
--------
numpy.memmap : the same strided read by hand, given the record size and the header length.

Examples
--------
""" + _MAKE_BACKUP + """>>> fast = lumora.query_backup_factor_only_ultra_fast("backup.bin", 0)
>>> bool((fast == lumora.query_backup_factor_only("backup.bin", 0)).all())
True
""",
}
