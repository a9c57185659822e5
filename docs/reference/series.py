"""Series statistics: the English reference entries of this family."""

TITLE = "Series statistics"

INTRO = """Statistics of one numeric series or of a small matrix: how strongly a series trends,
statistics over a forward time window, sampled rolling volatility of log returns, run lengths of
running maxima and minima, ordinary least squares with an intercept, segment labels and
extremum pairs, the dominant eigenpair by power iteration, and a fitted brachistochrone curve.
Every function here runs on the calling thread, with the interpreter lock released while the
native part runs, and keeps no state between calls."""

ENTRIES = {
    "trend": """Pearson correlation of a series with its positions 1, 2, ..., n.

A value near 1 means a steady rise, near -1 a steady fall. NaN and infinite values are skipped
but keep their position: in ``[1.0, nan, 3.0]`` the pairs are (1.0, 1) and (3.0, 3).

Parameters
----------
arr : list of float or int, or array_like
    The series. A ``list`` is read item by item (float conversion, then an integer through
    ``__index__``); anything else goes through ``numpy.asarray(arr).astype("float64")`` and is
    then read as a sequence of floats, so it must be one-dimensional.

Returns
-------
float
    The correlation, in [-1, 1]; 0.0 when fewer than two finite values remain or when the
    finite values (or their positions) have no spread.

Raises
------
TypeError
    "List elements must be numeric (float or int)" -- a list item converts neither to a float
    nor to a 64-bit integer (a string, None, an integer too large for a float).
TypeError or ValueError
    NumPy's own exception, unchanged, for a non-list input it cannot convert (for example a
    zero-dimensional input or a ragged nesting).

Notes
-----
Complexity O(n) time (two passes over the finite values), O(n) extra memory for the
(value, position) pairs; runs on the calling thread. Means and sums are plain left-to-right
sums; the result is Sxy / (sqrt(Syy) * sqrt(Sxx)). A tuple of numeric strings is accepted
because NumPy converts the strings.

See Also
--------
numpy.corrcoef : ``numpy.corrcoef(x, numpy.arange(1, n + 1))[0, 1]`` gives the same value for
    finite input, but propagates NaN instead of skipping it.
trend_fast : one-pass version for float64 arrays, without filtering.

Examples
--------
>>> import numpy as np, lumora
>>> round(lumora.trend([1, 2, 3, 4]), 6)
1.0
>>> round(lumora.trend([4.0, 3.0, 2.0, 1.0]), 6)
-1.0
>>> round(lumora.trend([1.0, float("nan"), 3.0, 4.0]), 6)
1.0
>>> lumora.trend([5.0])
0.0
""",
    "trend_fast": """One-pass trend coefficient of a float64 array, without filtering.

Computes the Pearson correlation with the positions 1..n from the raw sums Σx, Σx² and Σi·x in a
single pass (blocks of 16 elements, so several partial sums stay in vector registers).

Parameters
----------
arr : ndarray of float64, 1-D
    The series, read in place through its strides (reversed or strided views are read in their
    logical order).

Returns
-------
float
    The correlation; 0.0 for a length of 0 or 1, or when the raw variance term is exactly 0.

Raises
------
TypeError
    "argument 'arr': ..." -- ``arr`` is not a one-dimensional float64 NumPy array (a list, an
    int64 array or a matrix is refused).

Notes
-----
Complexity O(n) time, O(1) extra memory; runs on the calling thread. Non-finite values are not
skipped: any NaN or infinity in an input of length 2 or more gives NaN. Because the variance
comes from raw sums, the result can differ from ``trend`` by more than rounding when the values
are large relative to their spread, and a constant array can give NaN or a meaningless value
instead of 0.0 (three copies of 0.1 give NaN). Use ``trend`` for such data.

See Also
--------
trend : two-pass version that skips non-finite values.
numpy.corrcoef : the nearest peer, ``numpy.corrcoef(arr, numpy.arange(1, n + 1))[0, 1]``.

Examples
--------
>>> import numpy as np, lumora
>>> round(lumora.trend_fast(np.arange(1.0, 5.0)), 6)
1.0
>>> round(lumora.trend_fast(np.array([1.0, 3.0, 2.0, 4.0])), 6)
0.8
>>> lumora.trend_fast(np.array([1.0, np.nan, 3.0]))
nan
""",
    "trend_2d": """Trend coefficient of every row or every column of a matrix.

Applies the rule of ``trend`` (non-finite values skipped, positions kept) to each column
(``axis=0``) or each row (``axis=1``).

Parameters
----------
arr : ndarray of float64, 2-D
    The matrix, any strides.
axis : int
    0 for one value per column, 1 for one value per row (signed 32-bit integer).

Returns
-------
list of float
    A Python list (not an array): one coefficient per column for ``axis=0``, per row for
    ``axis=1``, in column or row order.

Raises
------
ValueError
    "axis must be 0 or 1" -- ``axis`` is neither 0 nor 1 (checked before computing).
TypeError
    "argument 'arr': ..." -- ``arr`` is not a two-dimensional float64 array.

Notes
-----
Complexity O(rows x cols) time, one slice buffer and one pair buffer per row or column;
runs on the calling thread. A matrix with zero rows gives ``[]`` for ``axis=1`` and a 0.0 per
column for ``axis=0``.

See Also
--------
trend : the rule applied to each slice.
pandas.DataFrame.corrwith : correlating every column with ``range(1, n + 1)`` gives the same
    values for finite data.

Examples
--------
>>> import numpy as np, lumora
>>> m = np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], [1.0, 3.0, 2.0, 4.0]])
>>> [round(v, 6) for v in lumora.trend_2d(m, 1)]
[1.0, -1.0, 0.8]
>>> len(lumora.trend_2d(m, 0))
4
""",
    "rolling_window_stat": """A statistic over the rows that follow each row within a time window.

For row i the window holds the rows j = i, i+1, ... while ``times[j] - times[i] <= window``
(``"skew"`` uses ``times[j] <= times[i] + window``); the scan stops at the first row beyond it,
so ``times`` must be ascending. With ``include_current=False`` row i itself is left out, except
for ``"rank"`` and ``"trend_oneton"``, which always include it.

Parameters
----------
times : sequence of float or ndarray
    Ascending times, in the same unit as ``window`` (no scaling).
values : sequence of float or ndarray
    One value per time.
window : float
    Length of the forward window; a row exactly ``window`` later is inside.
stat_type : str
    One of "mean", "sum", "max", "min", "last", "std", "median", "count", "rank", "skew",
    "trend_time", "trend_oneton" (exact, case-sensitive).
include_current : bool
    Whether row i belongs to its own window.

Returns
-------
ndarray of float64, shape (n,)
    One value per row; NaN where the statistic has no value (an empty window for "mean", "max",
    "min", "last", "median"; fewer than 2 values for "std", "rank", "trend_time",
    "trend_oneton"; fewer than 3 for "skew"). "sum" and "count" give 0 for an empty window.

Raises
------
ValueError
    "values 的长度 ({}) 与 times 的长度 ({}) 不一致" -- the length of ``values`` differs
    from the length of ``times``.
lumora.InternalFault
    "不支持的统计类型: {}" -- "unsupported statistic type": ``stat_type`` is not one of the
    twelve names. The class derives from ``BaseException``, so ``except Exception`` does not
    catch it.

Notes
-----
One forward sweep with window bounds that only move forward: running sums for mean, sum, std,
skew and the trend statistics, a monotonic queue for max and min, and for median and rank a
sorted window (O(k) per step for a window of k rows) or, for large windows, counts over global
ranks (O(log n) per step). Runs on the calling thread; O(n) extra memory.

"std" is the sample standard deviation (ddof=1) and is NaN, not 0, for a constant window;
"skew" is the population skewness; "rank" is the mean 0-based position of ``values[i]`` among
its window's sorted values (ties within 1e-10) divided by k - 1; "trend_time" correlates values
with times, "trend_oneton" with 1..k.

See Also
--------
pandas.Series.rolling : backward windows; with a time index and a reversed series it gives the
    forward window, but without the early stop at the first row beyond it.
pandas.api.indexers.FixedForwardWindowIndexer : forward windows of a fixed row count.

Examples
--------
>>> import numpy as np, lumora
>>> t = np.array([0.0, 1.0, 2.0, 3.0, 4.0])
>>> v = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
>>> lumora.rolling_window_stat(t, v, 2.0, "mean", True).tolist()
[2.0, 3.0, 4.0, 4.5, 5.0]
>>> lumora.rolling_window_stat(t, v, 2.0, "mean", False).tolist()
[2.5, 3.5, 4.5, 5.0, nan]
>>> lumora.rolling_window_stat(t, v, 2.0, "count", False).tolist()
[2.0, 2.0, 2.0, 1.0, 0.0]
""",
    "find_local_peaks_within_window": """Mark the rows whose price no later price inside the window exceeds.

Row i is a peak unless some row j > i with ``t[j] - t[i] <= window`` (times in seconds) has a
higher price, or a comparison with it involves NaN. Equal later prices do not spoil a peak; the
last row is always a peak.

Parameters
----------
times : ndarray of float64, 1-D
    Ascending timestamps in nanoseconds (divided by 1e9 before use).
prices : ndarray of float64, 1-D
    One price per time.
window : float
    Window length in seconds.

Returns
-------
ndarray of bool, shape (n,)
    True where the row is a peak within its forward window.

Raises
------
ValueError
    "prices 的长度 ({}) 与 times 的长度 ({}) 不一致" -- the two arrays differ in length.
TypeError
    "argument '<name>': ..." -- an array is not a one-dimensional float64 array.

Notes
-----
One pass with a stack finds, for every row, the first later row that spoils it, and a window end
that only moves forward decides whether that row lies inside the window: O(n) time for
ascending times, O(n) extra memory; runs on the calling thread.

See Also
--------
scipy.signal.find_peaks : peaks by comparison with both neighbours in sample counts, not a
    forward time window.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.arange(5, dtype=np.float64) * 1e9
>>> prices = np.array([1.0, 3.0, 2.0, 1.5, 1.0])
>>> lumora.find_local_peaks_within_window(times, prices, 10.0).tolist()
[False, True, True, True, True]
""",
}

_ROLLING_PARAMS = """lookback : int
    Window length L in rows (a non-negative count); position i uses [i - L + 1, i].
interval : int
    Sampling step g, at least 1: the samples are i - L + 1, i - L + 1 + g, ... up to i.
min_periods : int or None, default {default}
    Fewest samples a window needs (None means {default}; 0 counts as 1)."""

ENTRIES["rolling_volatility"] = f"""Rolling standard deviation of log returns over a sampled backward window.

At position i the samples of ``prices`` over [i - lookback + 1, i] taken every ``interval``
rows, starting with the oldest, give the log returns ln(v[k+1] / v[k]); the result is their
population standard deviation (ddof=0).

Parameters
----------
prices : ndarray of float64, 1-D
    The price series.
{_ROLLING_PARAMS.format(default=2)}

Returns
-------
ndarray of float64, shape (n,)
    NaN before position lookback - 1, for ``lookback=0`` and when the window has fewer samples
    than ``min_periods``; 0.0 when the variance is not positive or is NaN (a zero, negative or
    NaN price among the samples); 0.0 for a window of one sample.

Raises
------
ValueError
    "interval 必须大于 0" -- "interval must be greater than 0".
OverflowError
    A negative ``lookback``, ``interval`` or ``min_periods``.

Notes
-----
Complexity at most O(n·m) time for m = (lookback - 1) // interval + 1 samples per window;
runs on the calling thread. Every position from lookback - 1 on has the same number of
samples, so either all of them are computed or none is. The newest point is sampled only when
``interval`` divides ``lookback - 1``.

See Also
--------
pandas.Series.rolling : ``numpy.log(s).diff().rolling(lookback - 1).std(ddof=0)`` is the same for
    ``interval=1`` (once the window is full).
rolling_cv, rolling_qcv : relative dispersion of the same returns.

Examples
--------
>>> import numpy as np, lumora
>>> prices = np.array([1.0, 1.1, 1.0, 1.2, 1.1, 1.3])
>>> [round(x, 6) for x in lumora.rolling_volatility(prices, 3, 1).tolist()]
[nan, nan, 0.09531, 0.138816, 0.134666, 0.127033]
"""

ENTRIES["rolling_cv"] = f"""Rolling coefficient of variation of log returns over a sampled backward window.

Windows and returns as in ``rolling_volatility``; the result is the population standard
deviation of the returns divided by the absolute value of their mean.

Parameters
----------
values : ndarray of float64, 1-D
    The series.
{_ROLLING_PARAMS.format(default=2)}

Returns
-------
ndarray of float64, shape (n,)
    NaN as in ``rolling_volatility`` and also where the mean return's magnitude is below the
    machine epsilon 2.220446049250313e-16 (a constant series); 0.0 where the variance is not
    positive or is NaN.

Raises
------
ValueError
    "interval 必须大于 0" -- "interval must be greater than 0".
OverflowError
    A negative ``lookback``, ``interval`` or ``min_periods``.

Notes
-----
Complexity at most O(n·m) time for m samples per window; runs on the calling thread.

See Also
--------
pandas.Series.rolling : ``r.rolling(w).std(ddof=0) / r.rolling(w).mean().abs()`` on the log
    returns ``r`` is the same for ``interval=1``.
rolling_volatility : the numerator alone.

Examples
--------
>>> import numpy as np, lumora
>>> values = np.array([1.0, 1.1, 1.3, 1.2, 1.5, 1.6])
>>> [round(x, 6) for x in lumora.rolling_cv(values, 4, 1).tolist()]
[nan, nan, nan, 1.707819, 1.273964, 1.788958]
"""

ENTRIES["rolling_qcv"] = f"""Rolling quartile coefficient of variation of log returns over a sampled window.

Windows and returns as in ``rolling_volatility``; the sorted returns give the median and the
quartiles, and the result is (Q3 - Q1) / abs(median).

Parameters
----------
values : ndarray of float64, 1-D
    The series.
{_ROLLING_PARAMS.format(default=3)}

Returns
-------
ndarray of float64, shape (n,)
    NaN before position lookback - 1, for too few samples, where abs(median) is below
    2.220446049250313e-16, where Q3 - Q1 is negative or NaN, and for windows of one sample
    (no returns).

Raises
------
ValueError
    "interval 必须大于 0" -- "interval must be greater than 0".
OverflowError
    A negative ``lookback``, ``interval`` or ``min_periods``.

Notes
-----
Quartiles of c returns: elements c // 4 and 3c // 4 of the sorted returns, or the mean of the
two neighbours when c is divisible by 4 (the median likewise for even c). Complexity
at most O(n·m log m) time for m samples per window; runs on the calling thread.
Where NaN returns end up after the sort is not specified.

See Also
--------
numpy.quantile : quartiles by interpolation; this function uses the element rule above
    instead.
rolling_cv : the mean-based counterpart.

Examples
--------
>>> import numpy as np, lumora
>>> values = np.array([1.0, 1.1, 1.3, 1.2, 1.5, 1.6, 1.4])
>>> [round(x, 6) for x in lumora.rolling_qcv(values, 5, 1).tolist()]
[nan, nan, nan, nan, 1.429044, 1.751791, 32.330376]
"""

_RANGE_NOTES = """Notes
-----
One pass with a stack of positions: O(n) amortised time, O(n) memory; runs on the calling
thread. A comparison with NaN is false, so a NaN never stops a run: a NaN at i gives i + 1 and
later runs can reach back past it."""

ENTRIES["max_range_loop"] = f"""For every position, the length of the run ending there over which it is the maximum.

result[i] is the length of the longest run of consecutive positions ending at i whose values are
all <= s[i] (``allow_equal=True``), or whose earlier values are all < s[i]
(``allow_equal=False``).

Parameters
----------
s : sequence of float or ndarray
    The series (a list, tuple or one-dimensional array of any numeric dtype; not a str).
allow_equal : bool, default True
    Whether equal earlier values extend the run. None is refused.

Returns
-------
list of int
    One run length per position, each at least 1.

Raises
------
TypeError
    "argument 'allow_equal': 'NoneType' object cannot be converted to 'bool'" -- and the like
    for any non-bool ``allow_equal`` or a ``s`` that is not a sequence of numbers.

{_RANGE_NOTES}

See Also
--------
min_range_loop : the same for the running minimum.
pandas.Series.expanding : an expanding maximum gives the value, not the run length.

Examples
--------
>>> import lumora
>>> lumora.max_range_loop([1.0, 2.0, 3.0, 2.0, 1.0])
[1, 2, 3, 1, 1]
>>> lumora.max_range_loop([2.0, 2.0, 2.0])
[1, 2, 3]
>>> lumora.max_range_loop([2.0, 2.0, 2.0], allow_equal=False)
[1, 1, 1]
"""

ENTRIES["min_range_loop"] = f"""For every position, the length of the run ending there over which it is the minimum.

result[i] is the length of the longest run of consecutive positions ending at i whose values are
all >= s[i] (``allow_equal=True``), or whose earlier values are all > s[i]
(``allow_equal=False``).

Parameters
----------
s : sequence of float or ndarray
    The series (a list, tuple or one-dimensional array of any numeric dtype; not a str).
allow_equal : bool, default True
    Whether equal earlier values extend the run. None is refused.

Returns
-------
list of int
    One run length per position, each at least 1.

Raises
------
TypeError
    "argument 'allow_equal': ..." -- ``allow_equal`` is not exactly True or False, or ``s`` is
    not a sequence of numbers.

{_RANGE_NOTES}

See Also
--------
max_range_loop : the same for the running maximum.

Examples
--------
>>> import lumora
>>> lumora.min_range_loop([1.0, 2.0, 3.0, 2.0, 1.0])
[1, 1, 1, 3, 5]
>>> lumora.min_range_loop([1.0, 2.0, 3.0, 2.0, 1.0], allow_equal=False)
[1, 1, 1, 2, 4]
"""

_OLS_NOTES = """The normal equations (X1'X1) b = X1'y, with X1 the design matrix with a leading column of
ones, are solved by an LU decomposition without pivoting: there is no rank check, so a singular
system (for example x already holding a constant column) gives infinite or NaN coefficients
instead of an error. Complexity O(n·k²) time for n rows and k columns plus O(k³) for the solve,
O(k²) extra memory; runs on the calling thread."""

ENTRIES["ols"] = f"""Ordinary least squares with an intercept: coefficients and, by default, R².

Fits y ≈ b0 + x·b; the intercept column is always added, even when ``x`` already has a constant
column.

Parameters
----------
x : ndarray of float64, shape (n, k)
    Design matrix, one row per observation.
y : ndarray of float64, shape (n,)
    Response.
calculate_r2 : bool or None, default True
    Whether to append R² (None means True; 0 or 1 are refused).

Returns
-------
ndarray of float64, shape (k + 2,) or (k + 1,)
    ``[b0, b1, ..., bk, R²]``: the intercept, one coefficient per column of ``x`` in column
    order, then R² when ``calculate_r2`` is true.

Raises
------
ValueError
    "y的长度({{}})与x的行数({{}})必须相等" -- "the length of y must equal the number of rows of
    x".
ValueError
    "计算R²至少需要一行数据" -- "computing R² needs at least one row".

Notes
-----
{_OLS_NOTES}

NaN is not filtered: it propagates into the coefficients and R². R² = 1 - SSE/SST
without a guard, so a constant y gives NaN for an exact fit and -inf otherwise.

See Also
--------
numpy.linalg.lstsq : least squares through an SVD, robust to rank deficiency; pass
    ``numpy.column_stack([numpy.ones(n), x])`` for the same model.
ols_predict, ols_residuals : predictions and residuals of the same fit.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.array([[1.0], [2.0], [3.0]])
>>> y = np.array([2.0, 4.0, 6.0])
>>> [round(v, 6) for v in lumora.ols(x, y).tolist()]
[0.0, 2.0, 1.0]
>>> [round(v, 6) for v in lumora.ols(x, y, calculate_r2=False).tolist()]
[0.0, 2.0]
"""

ENTRIES["ols_predict"] = f"""Fit ordinary least squares with an intercept and predict new rows.

Fits exactly as ``ols`` (no NaN filtering) and returns b0 + x_pred·b for every row of
``x_pred``.

Parameters
----------
x : ndarray of float64, shape (n, k)
    Design matrix of the fit.
y : ndarray of float64, shape (n,)
    Response of the fit.
x_pred : ndarray of float64, shape (m, k)
    Rows to predict, with the same columns as ``x``.

Returns
-------
ndarray of float64, shape (m,)
    One prediction per row of ``x_pred``.

Raises
------
ValueError
    "y的长度({{}})与x的行数({{}})必须相等" -- "the length of y must equal the number of rows of
    x".
ValueError
    "x_pred的列数({{}})与x的列数({{}})必须相等" -- "x_pred must have as many columns as x".

Notes
-----
{_OLS_NOTES}

Prediction adds O(m·k).

See Also
--------
numpy.linalg.lstsq : fit, then ``numpy.column_stack([numpy.ones(m), x_pred]) @ coef``.
ols : the coefficients.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.array([[1.0], [2.0], [3.0]])
>>> y = np.array([2.0, 4.0, 6.0])
>>> [round(v, 6) for v in lumora.ols_predict(x, y, np.array([[4.0], [5.0]])).tolist()]
[8.0, 10.0]
"""

ENTRIES["ols_residuals"] = f"""Residuals of an ordinary least-squares fit on the rows without NaN.

Rows where ``y`` or any value of ``x`` is NaN are left out of the fit and get NaN; every other
row gets y - ŷ. Infinite values do not exclude a row.

Parameters
----------
x : ndarray of float64, shape (n, k)
    Design matrix.
y : ndarray of float64, shape (n,)
    Response.

Returns
-------
ndarray of float64, shape (n,)
    The residual of every row used in the fit, NaN for the others (all NaN when no row is
    complete).

Raises
------
ValueError
    "y的长度({{}})与x的行数({{}})必须相等" -- "the length of y must equal the number of rows of
    x".

Notes
-----
{_OLS_NOTES}

See Also
--------
numpy.linalg.lstsq : fit on ``~numpy.isnan(...)`` rows and subtract the fitted values.
ols : the coefficients.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.array([[1.0], [2.0], [3.0], [4.0]])
>>> y = np.array([2.0, np.nan, 6.0, 9.0])
>>> [round(v, 6) for v in lumora.ols_residuals(x, y).tolist()]
[0.142857, nan, -0.428571, 0.285714]
"""

ENTRIES.update({
    "identify_segments": """Label runs of equal consecutive values 1, 2, 3, ...

Element 0 gets label 1; the label grows by one wherever a value differs from the one before it
(IEEE not-equal, so every NaN starts a segment of its own).

Parameters
----------
arr : ndarray of float64, 1-D
    The series.

Returns
-------
ndarray of int32, shape (n,)
    The segment label of every element; empty for an empty input.

Raises
------
TypeError
    "argument 'arr': ..." -- ``arr`` is not a one-dimensional float64 array.

Notes
-----
Complexity O(n) time, one output array; runs on the calling thread.

See Also
--------
pandas.Series.shift : ``(s != s.shift()).cumsum()`` gives the same labels, as int64.

Examples
--------
>>> import numpy as np, lumora
>>> lumora.identify_segments(np.array([1.0, 1.0, 2.0, 2.0, 2.0, 1.0])).tolist()
[1, 1, 2, 2, 2, 3]
>>> lumora.identify_segments(np.array([np.nan, np.nan])).tolist()
[1, 2]
""",
    "find_max_range_product": """The index pair x < y that maximises (y - x) * min(arr[x], arr[y]).

A two-pointer search from both ends, followed by a pass over adjacent pairs. Where one side of a
pair is NaN the other side's value is used; a NaN product never wins. On ties the first pair to
reach the maximum wins.

Parameters
----------
arr : sequence of float or ndarray
    The values (list, tuple or one-dimensional numeric array; not a str).

Returns
-------
tuple of (int, int, float)
    ``(x, y, max_product)``; ``(0, 0, 0.0)`` for fewer than two values, ``(0, 0, -inf)`` when
    every product is NaN.

Raises
------
TypeError
    "argument 'arr': ..." -- ``arr`` is a str, not a sequence, or holds a non-number.

Notes
-----
Complexity O(n) time, O(n) memory for the copied values; runs on the calling thread.

See Also
--------
numpy.minimum.outer : the O(n²) brute force ``(j - i) * numpy.minimum.outer(a, a)`` over i < j.

Examples
--------
>>> import lumora
>>> lumora.find_max_range_product([4.0, 2.0, 1.0, 3.0])
(0, 3, 9.0)
>>> lumora.find_max_range_product([5.0])
(0, 0, 0.0)
""",
    "segment_and_correlate": """Split two aligned series where a > b flips, and correlate each piece.

A segment ends wherever ``a[i] > b[i]`` changes truth value (NaN compares as not greater);
segments shorter than ``min_length`` are dropped (they still end the segment before them). Each
kept segment of length 2 or more contributes the Pearson correlation of its two slices.

Parameters
----------
a : ndarray of float64, 1-D
    First series.
b : ndarray of float64, 1-D
    Second series, as long as ``a``.
min_length : int, default 10
    Shortest segment kept (a non-negative count).

Returns
-------
tuple of (list of float, list of float)
    ``(a_greater_corrs, b_greater_corrs)``: the correlations of the segments where a > b, and of
    the others (b > a or equal), each in segment order. A segment whose slices have no spread
    contributes nothing.

Raises
------
ValueError
    "输入序列a和b的长度必须相等" -- "input series a and b must have equal length".

Notes
-----
Complexity O(n) time, O(number of segments) memory; runs on the calling thread.

See Also
--------
numpy.corrcoef : the correlation of one segment's slices.

Examples
--------
>>> import numpy as np, lumora
>>> a = np.array([1.0, 2.0, 3.0, 4.0, 0.0, -1.0, -3.0, -2.0])
>>> b = a[::-1].copy()
>>> ag, bg = lumora.segment_and_correlate(a, b, min_length=2)
>>> [round(v, 6) for v in ag], [round(v, 6) for v in bg]
([0.8], [0.8])
>>> lumora.segment_and_correlate(a, b)
([], [])
""",
    "compute_max_eigenvalue": """Dominant eigenvalue and eigenvector of a square matrix by power iteration.

Starts from the unit vector of equal entries and iterates v = A·v / ||A·v|| at most 30 times,
stopping when the Rayleigh quotient changes by less than 1e-4 of its size or when ||A·v|| drops
below 1e-5.

Parameters
----------
matrix : ndarray of float64, shape (n, n)
    The square matrix.

Returns
-------
tuple of (float, ndarray of float64 of shape (n,))
    ``(eigenvalue, eigenvector)``: the estimate of the eigenvalue of largest magnitude and a unit
    eigenvector; ``(0.0, empty array)`` for a 0 x 0 matrix. Convergence is not reported.

Raises
------
ValueError
    "输入必须是方阵" -- "the input must be a square matrix".

Notes
-----
Complexity O(n²) per iteration, at most 30 iterations; O(n) extra memory; runs on the calling
thread. For the zero matrix the result is 0.0 with the starting vector (all entries 1/sqrt(n)).
The tolerance is loose: expect about four significant digits.

See Also
--------
numpy.linalg.eig : all eigenpairs to full precision, O(n³).
scipy.sparse.linalg.eigs : ``k=1, which="LM"`` for the dominant pair of a large matrix.

Examples
--------
>>> import numpy as np, lumora
>>> value, vector = lumora.compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
>>> round(value, 2), round(float(np.linalg.norm(vector)), 6)
(4.62, 1.0)
""",
})

_BRACH_PARAMS = """x1 : float
    x of the first endpoint.
y1 : float
    y of the first endpoint.
x2 : float
    x of the second endpoint (the endpoints are ordered by x, so swapping them changes nothing).
y2 : float
    y of the second endpoint.
x_series : ndarray of float64, 1-D
    The x values at which the curve is evaluated.
timeout_seconds : float or None, default None
    Time budget in seconds on a monotonic clock; None means no limit."""

ENTRIES["brachistochrone_curve"] = f"""The cycloid (curve of fastest descent) between two points, evaluated at given x.

Fits the radius R and end angle Θ of x(θ) = xL + R(θ - sin θ), y(θ) = yL ± R(1 - cos θ) from the
left point by a pattern search (at most 100 iterations), then finds θ for every requested x by
bisection (at most 50 steps).

Parameters
----------
{_BRACH_PARAMS}

Returns
-------
ndarray of float64, shape (len(x_series),)
    The curve's y at each x; NaN outside [xL, xR] and where the bisection does not land within
    1e-5.

Raises
------
RuntimeError
    "计算超时: {{}} (耗时 {{}}秒)" -- "computation timed out: <stage> (took <s> seconds)"; the stage
    is one of "最速曲线计算超时" (curve computation), "优化R和theta参数时超时" (fitting R and
    theta) or "求解theta时超时" (solving theta).

Notes
-----
The sign of the y offset follows the endpoints: the curve rises when the right point is higher
and falls otherwise. The endpoints themselves come out close to, not exactly, y1 and y2 (see
``brachistochrone_curve_v2``). Complexity O(len(x_series)) after a fixed-size fit, O(n) memory;
runs on the calling thread; the clock is read only between batches of 10 points and at the fit
and bisection checkpoints.

See Also
--------
brachistochrone_curve_v2 : degenerate endpoints, a multi-start fit and exact endpoints.
scipy.optimize.brentq : a root finder a user would combine with a fitted cycloid by hand.

Examples
--------
>>> import numpy as np, lumora
>>> y = lumora.brachistochrone_curve(0.0, 0.0, 5.0, -3.0, np.array([-1.0, 0.0, 2.5, 5.0, 6.0]))
>>> [round(v, 2) for v in y.tolist()]
[nan, -0.0, -2.57, -3.0, nan]
"""

ENTRIES["brachistochrone_curve_v2"] = f"""The cycloid between two points with exact endpoints and degenerate cases handled.

Like ``brachistochrone_curve``, with these differences: identical endpoints give yL for every
x; a vertical pair (|dx| < 1e-12) gives the midpoint y only at that x; a horizontal pair
(|dy| < 1e-12) gives yL over [xL, xR]; the fit is a gradient search from four starts with an
optional refinement from ten; x within 1e-12 of an endpoint gets that endpoint's y exactly.

Parameters
----------
{_BRACH_PARAMS}

Returns
-------
ndarray of float64, shape (len(x_series),)
    The curve's y at each x; NaN outside [xL, xR].

Raises
------
RuntimeError
    "计算超时: {{}} (耗时 {{}}秒)" -- "computation timed out: <stage> (took <s> seconds)"; the stage
    is one of "修正版最速曲线计算超时" (revised curve computation), "约束优化超时" (constrained
    fit) or "约束theta求解超时" (constrained theta solve). A time-out inside the refinement is
    not raised: the fit of the four starts is kept.

Notes
-----
Complexity O(len(x_series)) after a fixed-size fit (at most 4 x 200 gradient steps and
10 x 500 refinement steps), O(n) memory; runs on the calling thread.

See Also
--------
brachistochrone_curve : the first version.

Examples
--------
>>> import numpy as np, lumora
>>> y = lumora.brachistochrone_curve_v2(0.0, 0.0, 5.0, -3.0, np.array([-1.0, 0.0, 5.0, 6.0]))
>>> y.tolist()
[nan, 0.0, -3.0, nan]
>>> lumora.brachistochrone_curve_v2(1.0, 2.0, 1.0, 2.0, np.array([0.0, 7.0])).tolist()
[2.0, 2.0]
"""
