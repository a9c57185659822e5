"""Table operations: the English reference entries of this family."""

TITLE = "Table operations"
INTRO = """Replacements for slow DataFrame calls in research scripts: a row-wise rank, joins on key
columns of numeric or mixed tables, and per-date grouping and rank correlation of factor values in
long-format data (one row per observation)."""

_KEYS = """left_keys : sequence of int
    Key column indices of the left table (a str is refused).
right_keys : sequence of int
    Key column indices of the right table, as many as `left_keys`."""

_HOW = """how : str, default "inner"
    "inner", "left", "right" or "outer" (exact, case-sensitive)."""

_MERGE_ERRORS = """ValueError
    "左表和右表的连接键数量必须相同" -- `left_keys` and `right_keys` differ in length.
ValueError
    "左表连接键索引超出范围" -- a left key column is out of range.
ValueError
    "右表连接键索引超出范围" -- a right key column is out of range.
ValueError
    "不支持的连接类型: {}" -- `how` is not one of the four joins (the value inserted)."""

_JOIN_ORDER = """Output order: left rows in order, each followed by its matches in ascending right row
order. "left" emits an unmatched left row once with missing right cells; "right" builds the index
on the left table, and its rows start with the right table's cells (the first index list then
holds right row numbers); "outer" emits the "left" join, then the unmatched right rows grouped by
key in order of first appearance in the right table."""

ENTRIES = {
    "rank_axis1": """Rank the values of every row of a 2-D array, as DataFrame.rank(axis=1) does.

Each row is ranked on its own: the non-NaN values are sorted (stably, so equal values keep their
column order) and values closer than 1e-15 form a tie group. NaN marks a missing value, placed by
`na_option`. Ranks start at 1.

Parameters
----------
data : ndarray of float64, shape (R, K)
    The table (any strides).
method : str, default "average"
    Rank of a tie group: "average", "min", "max", "first" (column order) or "dense" (like "min",
    without gaps between groups).
ascending : bool, default True
    True gives the smallest value rank 1; False the largest.
na_option : str, default "keep"
    "keep" leaves NaN, "top" ranks missing values first, "bottom" last.

Returns
-------
ndarray of float64, shape (R, K)
    The rank of every cell within its row.

Raises
------
lumora.InternalFault
    "不支持的na_option: {}" -- an unknown `na_option` (raised at the first row; an array without
    rows returns without the check).
lumora.InternalFault
    "不支持的method: {}" -- an unknown `method` (raised at the first row that needs one).

Notes
-----
O(R x K log K) time; rows are spread over the shared thread pool (one thread per logical
processor). `lumora.InternalFault` derives from BaseException: a bare ``except Exception`` does
not catch it.

See Also
--------
pandas.DataFrame.rank : with ``axis=1`` the same ranks, except that values within 1e-15 of each
    other tie here, where pandas ties only exactly equal values.
scipy.stats.rankdata : ranks one row at a time.

Examples
--------
>>> import numpy as np, lumora
>>> data = np.array([[3.0, 1.0, 4.0, 2.0], [1.0, 2.0, 2.0, np.nan]])
>>> lumora.rank_axis1(data)
array([[3. , 1. , 4. , 2. ],
       [1. , 2.5, 2.5, nan]])
>>> lumora.rank_axis1(data, method="min", ascending=False, na_option="bottom")
array([[2., 4., 1., 3.],
       [3., 1., 1., 4.]])
>>> lumora.rank_axis1(np.array([[0.1, 0.1 + 5e-16]]))  # a tie within 1e-15
array([[1.5, 1.5]])
""",
    "fast_merge": """Join two float64 tables on key columns: inner, left, right or outer.

Keys compare by their 64-bit patterns: 0.0 and -0.0 are different keys, and a NaN matches a NaN
with the same bits. A hash index is built on one table and probed with the other's rows.

Parameters
----------
left_data : ndarray of float64, shape (L, mL)
    Left table (any strides).
right_data : ndarray of float64, shape (R, mR)
    Right table.
""" + _KEYS + "\n" + _HOW + """

Returns
-------
((left_indices, right_indices), rows) : tuple
    Two lists of equal length giving each output row's source rows (None where a side has no
    row), and `rows`, a list of Python lists of floats: the left row's cells then the right
    row's cells, NaN for a missing side.

Raises
------
""" + _MERGE_ERRORS + """

Notes
-----
""" + _JOIN_ORDER + """ O(L + R + output) time; the probes run on the shared thread pool and
the output is assembled in order on the calling thread. The result is built as Python lists, not
an array.

See Also
--------
pandas.merge : the usual join; it returns a DataFrame, while this returns Python row lists and the
    source row numbers, and never sorts or renames.

Examples
--------
>>> import numpy as np, lumora
>>> left = np.array([[1.0, 10.0], [2.0, 20.0], [1.0, 30.0]])
>>> right = np.array([[1.0, 100.0], [3.0, 300.0]])
>>> (li, ri), rows = lumora.fast_merge(left, right, [0], [0])
>>> li, ri
([0, 2], [0, 0])
>>> rows
[[1.0, 10.0, 1.0, 100.0], [1.0, 30.0, 1.0, 100.0]]
>>> (li, ri), rows = lumora.fast_merge(left, right, [0], [0], how="outer")
>>> li, ri, rows[-1]
([0, 1, 2, None], [0, None, 0, 1], [nan, nan, 3.0, 300.0])
""",
    "fast_merge_mixed": """Join two tables of arbitrary Python cells (numbers, strings, timestamps) on key columns.

A table is a list of row lists, a DataFrame (its ``values``), or any object with a 2-D ``shape``
indexed by ``(row, column)``. Key cells are normalised: a str by its UTF-8 bytes; anything that
converts to float (int, bool, float, NumPy numbers, Decimal) by its float64 bits, so 1 matches 1.0
but not "1"; a pandas Timestamp by its nanoseconds; an object whose type name contains "date" or
"time" (datetime, date, time, datetime64) by its ``str()`` text.

Parameters
----------
left_data : list of lists, DataFrame or array_like
    Left table.
right_data : list of lists, DataFrame or array_like
    Right table.
""" + _KEYS + "\n" + _HOW + """

Returns
-------
((left_indices, right_indices), rows) : tuple
    Source row lists as in `fast_merge`; `rows` holds the input cell objects themselves, None for
    a missing side.

Raises
------
""" + _MERGE_ERRORS + """
ValueError
    "数据必须是二维列表" -- a list table holds an element that is not a list.
ValueError
    "无法获取数组形状" -- a table that is neither a list nor has a ``shape``.
TypeError
    "不支持的键类型: {} (尝试转换为字符串或时间戳失败)" -- a key cell of an unsupported type (its
    type name inserted), for example a list.

Notes
-----
""" + _JOIN_ORDER + """ O(L + R + output) time: the cells are read and their keys normalised on
the calling thread, the index is probed on the shared thread pool.

See Also
--------
pandas.merge : joins on object columns too; it returns a DataFrame, this returns row lists.

Examples
--------
>>> import lumora
>>> left = [["000001", 1.5], ["000002", 2.5]]
>>> right = [["000001", "Ping An"], ["000003", "Vanke"]]
>>> lumora.fast_merge_mixed(left, right, [0], [0], how="left")
(([0, 1], [0, None]), [['000001', 1.5, '000001', 'Ping An'], ['000002', 2.5, None, None]])
>>> lumora.fast_merge_mixed([[1, "a"]], [[1.0, "b"]], [0], [0])[1]
[[1, 'a', 1.0, 'b']]
""",
    "fast_inner_join_dataframes": """Inner-join the value matrices of two numeric DataFrames, dropping the right key columns.

Each match gives one row: every left cell, then the right cells of the columns not listed in
`right_keys`, in column order. Keys compare by their 64-bit patterns.

Parameters
----------
left_df : DataFrame
    Its ``values`` must be a 2-D float64 array.
right_df : DataFrame
    Its ``values`` must be a 2-D float64 array.
left_keys : sequence of int
    Key column indices of the left table.
right_keys : sequence of int
    Key column indices of the right table; lists of different lengths match nothing.

Returns
-------
list of list of float
    The joined rows: left rows in order, each followed by its matches in ascending right row order.

Raises
------
TypeError
    A ``values`` attribute that is not a 2-D float64 array (the argument prefix names it).

Notes
-----
O(L + R + output) time; the probes run on the shared thread pool. Key indices must be in range.

See Also
--------
pandas.merge : ``how="inner"`` keeps the right key columns and returns a DataFrame.

Examples
--------
>>> import pandas as pd, lumora
>>> left = pd.DataFrame({"code": [1.0, 2.0], "x": [0.5, 0.7]})
>>> right = pd.DataFrame({"code": [2.0, 1.0], "y": [20.0, 10.0]})
>>> lumora.fast_inner_join_dataframes(left, right, [0], [0])
[[1.0, 0.5, 10.0], [2.0, 0.7, 20.0]]
""",
    "factor_grouping": """Assign every observation a group number 1..groups_num within its date, by factor value.

Per date, the non-NaN observations are sorted ascending by factor (stably); with n of them, each
group holds per = max(1, round(n / groups_num)) observations (halves round away from zero), groups
1, 2, ... in turn, and any observations left over join group `groups_num`.

Parameters
----------
dates : ndarray of int64, shape (N,)
    Date of each observation (contiguous).
factors : ndarray of float64, shape (N,)
    Factor value of each observation.
groups_num : int, default 10
    Number of groups (a non-negative int); 0 gives group 0 everywhere.

Returns
-------
ndarray of int32, shape (N,)
    The group of each observation, 0 where its factor is NaN.

Raises
------
ValueError
    "dates and factors must have the same length" -- the arrays differ in length.

Notes
-----
O(N log N) time; dates are spread over the shared thread pool, and the result does not depend on
the thread count.

See Also
--------
pandas.qcut : with ``groupby(date)`` gives quantile bins; these groups are equal-count runs of the
    sorted values instead, with the remainder in the last group.

Examples
--------
>>> import numpy as np, lumora
>>> dates = np.array([20240101] * 4 + [20240102] * 2, dtype=np.int64)
>>> factors = np.array([0.5, 0.1, 0.3, 0.2, 1.0, np.nan])
>>> lumora.factor_grouping(dates, factors, 2)
array([2, 1, 2, 1, 1, 0], dtype=int32)
""",
    "factor_correlation_by_date": """Per date, the rank (Spearman) correlation of return and factor, overall and in each half.

Only observations where both `ret` and `fac` are non-NaN count. For each date: the correlation over
all of them, over those with a factor below the date's factor median, and over those above it
(values equal to the median join neither half). Ties get average ranks.

Parameters
----------
dates : ndarray of int64, shape (N,)
    Date of each observation (contiguous).
ret : ndarray of float64, shape (N,)
    Return of each observation.
fac : ndarray of float64, shape (N,)
    Factor value of each observation.

Returns
-------
(unique_dates, full_corr, low_corr, high_corr) : tuple of ndarray
    Dates in ascending order (int64), then three float64 arrays of the same length. NaN for fewer
    than 2 observations or a constant variable; a date without a usable observation is absent.

Raises
------
ValueError
    "dates, ret, and fac must have the same length" -- the arrays differ in length.

Notes
-----
O(N log N) time; dates are spread over the shared thread pool.

See Also
--------
scipy.stats.spearmanr : the same coefficient for one date and one subset at a time.

Examples
--------
>>> import numpy as np, lumora
>>> dates = np.array([1, 1, 1, 1, 1, 2, 2], dtype=np.int64)
>>> ret = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.1, 0.2])
>>> fac = np.array([1.0, 2.0, 3.0, 5.0, 4.0, 2.0, 1.0])
>>> unique_dates, full, low, high = lumora.factor_correlation_by_date(dates, ret, fac)
>>> unique_dates, full, low, high
(array([1, 2]), array([ 0.9, -1. ]), array([ 1., nan]), array([-1., nan]))
""",
}
