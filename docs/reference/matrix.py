"""Matrix statistics: the English reference entries of this family."""

TITLE = "Matrix statistics"
INTRO = """Correlations in bulk -- the pairwise correlation matrix of many columns with missing
values handled pair by pair, the correlation of matching columns of two tables, the most and least
similar windows of a price series -- and the eigenvalues of per-column difference matrices. Pass
plain float64 arrays (``DataFrame.values``): rows are observations, columns are variables."""

_CORR_PARAMS = """data : ndarray of float64, shape (rows, P)
    Observations in rows, variables in columns (any strides); NaN marks a missing value.
method : str, default "pearson"
    Only the exact string "pearson" is accepted. None means the default.
min_periods : int, default 1
    Fewest rows two columns must share (both non-NaN) for their correlation; a column with fewer
    non-NaN values gives NaN throughout. None means the default.
max_workers : int, default 10
    Threads for the call: 0, or a count not below the shared pool's size, runs on the shared pool
    (one thread per logical processor); a smaller count builds a pool of that many threads for the
    call. None means the default."""

_CORR_ERRORS = """ValueError
    "目前只支持'pearson'相关系数计算方法" -- only the Pearson method is supported.
ValueError
    "样本数量少于最小需求" -- the array has fewer rows than `min_periods`.
RuntimeError
    "创建线程池失败: {}" -- the pool of `max_workers` threads cannot be built."""

_EIGEN_237 = """matrix : ndarray of float64, shape (237, n)
    One series per column, exactly 237 rows (a trading day of minute bars)."""

ENTRIES = {
    "fast_correlation_matrix": """Pearson correlation matrix of the columns of a 2-D array, NaN handled pair by pair.

The values of ``pandas.DataFrame(data).corr(min_periods=...)``: each pair of columns uses the rows
where both are non-NaN. A pair with fewer common rows than `min_periods`, or with a column of zero
variance (sum of squared deviations below 2**-52), gives NaN. The diagonal is always 1.0, even for
a constant or all-NaN column.

Parameters
----------
""" + _CORR_PARAMS + """

Returns
-------
ndarray of float64, shape (P, P)
    Symmetric correlation matrix; not clamped to [-1, 1].

Raises
------
""" + _CORR_ERRORS + """

Notes
-----
Complexity O(P^2 x rows) time, O(P x rows) extra memory (the row numbers of each column's valid
values, and a centred copy of the columns without NaN). The cross products of all pairs of columns
without NaN come from one symmetric rank-k update of SciPy's BLAS (``dsyrk``, run while the pool is
idle), so on a complete panel the call runs at the speed of `numpy.corrcoef`; the pairs that touch
a column with NaN are spread over the threads, each summed in a fixed order (blocks of 64 common
rows). The result is the same bit for bit whatever the thread count.

See Also
--------
pandas.DataFrame.corr : the same values; pandas gives NaN on the diagonal of a constant column
    where this keeps 1.0.
numpy.corrcoef : no missing-value handling: one NaN spoils its whole row and column.

Examples
--------
>>> import numpy as np, lumora
>>> data = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 1.0], [3.0, 6.5, 2.0], [4.0, 8.0, np.nan]])
>>> np.round(lumora.fast_correlation_matrix(data, min_periods=2), 4)
array([[ 1.    ,  0.9959, -0.5   ],
       [ 0.9959,  1.    , -0.4435],
       [-0.5   , -0.4435,  1.    ]])
>>> lumora.fast_correlation_matrix(np.ones((5, 2)))
array([[ 1., nan],
       [nan,  1.]])
""",
    "fast_correlation_matrix_v2": """Pearson correlation matrix of the columns of a 2-D array (second kernel: compensated means).

Same meaning, checks and defaults as `fast_correlation_matrix`. Column means are compensated
(Kahan) sums; a pair of complete columns is accumulated straight over all rows, and a pair with
more than 1024 common rows is summed in blocks of 1024 on the threads.

Parameters
----------
""" + _CORR_PARAMS + """

Returns
-------
ndarray of float64, shape (P, P)
    Symmetric correlation matrix, 1.0 on the diagonal.

Raises
------
""" + _CORR_ERRORS + """

Notes
-----
Complexity O(P^2 x rows) time. Pairs of columns without NaN take their cross products from SciPy's
BLAS (``dsyrk``) as in `fast_correlation_matrix`. Entries of pairs with more than 1024 common rows
and a missing value may differ in the last bits between thread counts (the block sums are added in
the pool's order).

See Also
--------
pandas.DataFrame.corr : the same values up to rounding.
fast_correlation_matrix : bit-for-bit independent of the thread count.

Examples
--------
>>> import numpy as np, lumora
>>> data = np.random.default_rng(0).standard_normal((200, 4))
>>> bool(np.allclose(lumora.fast_correlation_matrix_v2(data), np.corrcoef(data, rowvar=False)))
True
""",
    "dataframe_corrwith": """Pearson correlation of the same-numbered columns of two 2-D arrays.

Value k is the correlation of ``df1[:, k]`` and ``df2[:, k]`` over the rows where neither is NaN,
as ``pandas.DataFrame.corrwith(axis=0)`` gives it.

Parameters
----------
df1 : ndarray of float64, shape (rows, K1)
    First table (``DataFrame.values``).
df2 : ndarray of float64, shape (rows, K2)
    Second table, with the same number of rows.
axis : int, default 0
    Only 0 (column by column) is accepted. None means the default.
drop_na : bool, default True
    Drop rows with a NaN on either side; with False any such row makes the column's result NaN.
    None means the default.

Returns
-------
ndarray of float64, shape (min(K1, K2),)
    One correlation per column pair; NaN with fewer than 2 usable rows or zero variance.

Raises
------
ValueError
    "当前仅支持按列计算相关系数(axis=0)" -- `axis` is not 0.
ValueError
    "两个数据框的行数必须相同" -- the two arrays have different row counts.
RuntimeError
    "线程池创建失败: {}" -- the call's pool cannot be built.

Notes
-----
O(rows x K) time. The columns run on a pool of min(logical processors, 10) threads built for the
call; each column is summed in a fixed order, so results do not depend on the thread count.

See Also
--------
pandas.DataFrame.corrwith : the same values, for aligned frames; this matches columns by position
    and ignores labels.

Examples
--------
>>> import numpy as np, lumora
>>> a = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 5.0]])
>>> b = np.array([[2.0, 1.0], [4.0, 2.0], [6.0, 3.0]])
>>> np.round(lumora.dataframe_corrwith(a, b), 6)
array([1.      , 0.720577])
""",
    "local_correlation": """For each point of a price series, the most and least similar earlier and later windows, with the volume between.

The window ending at row c (length `window_size`) is compared by Pearson correlation with every
valid window that does not overlap it (a window with a NaN or zero standard deviation is invalid).
Later and earlier, the function reports the row distance to the most similar window, to the least
similar one, and to the least similar one lying between c and the most similar, each with the sum
of `volumes` over the rows in between. Equal scores go to the window nearest to c.

Parameters
----------
prices : ndarray of float64, shape (n,)
    Price series.
volumes : ndarray of float64, shape (n,)
    Volume series of the same length; NaN volumes propagate into the sums.
window_size : int
    Window length w, at least 1.

Returns
-------
values : ndarray of float64, shape (n, 12)
    Columns 0-5 look later: rows to the most similar window and the volume of rows c+1 .. there,
    the same for the least similar window, the same for the least similar window between c and the
    most similar (0 and NaN when there is none). Columns 6-11 look earlier in the same order.
    Rows 0 .. w-1, and rows whose own window is invalid, are NaN.
names : list of str
    The 12 column labels, in order: "向后corr最大处间隔行数", "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数", "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数", "向后与corr最大处之间的corr最小处间隔volume总和",
    then the same six with "向前" (earlier) in place of "向后" (later).

Raises
------
ValueError
    "价格序列和成交量序列长度必须相同" -- `prices` and `volumes` differ in length.
ValueError
    "窗口大小必须大于0" -- `window_size` is 0.

Notes
-----
O(n^2) time: each row's window products follow from the previous row's in O(1) each (with an
error bound; where two candidates are closer than the bound, the directly summed scores decide, so
the picks are those of the literal formula). Blocks of rows run on the shared pool; the result does
not depend on the thread count. 10^4 rows take well under a second, 10^5 rows tens of seconds.

See Also
--------
pandas.Series.rolling : gives rolling statistics of one window, not the window-against-window
    comparison made here.

Examples
--------
>>> import numpy as np, lumora
>>> prices = np.sin(np.arange(60) / 3.0) + np.arange(60) * 0.01
>>> values, names = lumora.local_correlation(prices, np.ones(60), 5)
>>> values.shape, names[0]
((60, 12), '向后corr最大处间隔行数')
>>> values[30, [0, 2, 6, 8]].tolist()
[19.0, 28.0, 19.0, 9.0]
""",
    "matrix_eigenvalue_analysis": """Eigenvalue magnitudes of each column's 237 x 237 antisymmetric difference matrix.

For every column x the matrix D[i][j] = x[i] - x[j] is formed and all its eigenvalues computed;
their magnitudes, sorted in descending order, make the column of the result. D has rank 2 at most,
so each column holds one equal pair sqrt(237 x sum((x - mean(x))**2)) followed by values that are
zero up to rounding.

Parameters
----------
""" + _EIGEN_237 + """

Returns
-------
ndarray of float64, shape (237, n)
    Column j holds the magnitudes for input column j, largest first.

Raises
------
ValueError
    "输入矩阵必须有237行，但得到了{}行" -- the matrix does not have 237 rows (the row count
    inserted).
RuntimeError
    "线程池创建失败: {}" -- the call's pool cannot be built.

Notes
-----
One dense O(237^3) eigenvalue computation per column (Hessenberg reduction, then LAPACK's
``dgebal`` and ``dlahqr`` from SciPy); columns run in parallel on a pool of
min(logical processors, 10) threads built for the call. A column containing NaN or infinity is NaN.

See Also
--------
numpy.linalg.eigvals : the same eigenvalues, one column at a time on the calling thread.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.random.default_rng(0).standard_normal((237, 2))
>>> values = lumora.matrix_eigenvalue_analysis(x)
>>> expected = np.sqrt(237 * ((x - x.mean(axis=0)) ** 2).sum(axis=0))
>>> bool(np.allclose(values[0], expected) and np.allclose(values[1], expected))
True
>>> bool(np.abs(values[2:]).max() < 1e-9)
True
""",
    "matrix_eigenvalue_analysis_optimized": """Eigenvalue magnitudes of each column's antisymmetric difference matrix (each difference computed once).

Identical results to `matrix_eigenvalue_analysis`; D is filled from its upper triangle.

Parameters
----------
""" + _EIGEN_237 + """

Returns
-------
ndarray of float64, shape (237, n)
    Column j holds the magnitudes for input column j, largest first.

Raises
------
ValueError
    "输入矩阵必须有237行，但得到了{}行" -- the matrix does not have 237 rows.
RuntimeError
    "线程池创建失败: {}" -- the call's pool cannot be built.

Notes
-----
As `matrix_eigenvalue_analysis`: O(237^3) per column on a pool of min(logical processors, 10)
threads.

See Also
--------
numpy.linalg.eigvals : the same eigenvalues, one column at a time.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.random.default_rng(1).standard_normal((237, 3))
>>> bool((lumora.matrix_eigenvalue_analysis_optimized(x) == lumora.matrix_eigenvalue_analysis(x)).all())
True
""",
    "matrix_eigenvalue_analysis_modified": """Signed eigenvalues of each column's modified difference matrix, largest magnitude first.

For a column x of length m the m x m matrix has x[i] - x[j] above the diagonal, |x[i] - x[j]|
below it and 0 on it. An eigenvalue whose imaginary part is below 1e-10 in absolute value is
reported as its real part (so it may be negative), otherwise as its modulus; a non-finite value or
one of magnitude 1e15 or more is reported as 0. The column is sorted by absolute value, largest
first (stable).

Parameters
----------
matrix : ndarray of float64, shape (m, n)
    One series per column; m and n both at least 1.

Returns
-------
ndarray of float64, shape (m, n)
    Column j holds the values for input column j. A column with NaN or infinity is all NaN; a
    constant column is all 0.

Raises
------
ValueError
    "输入矩阵不能为空，得到形状({}, {})" -- m or n is 0 (the shape inserted).
RuntimeError
    "线程池创建失败: {}" -- the call's pool cannot be built.

Notes
-----
O(m^3) per column; columns in parallel on a pool of min(logical processors, 10) threads built for
the call.

See Also
--------
numpy.linalg.eigvals : the eigenvalues of one such matrix, complex, unsorted.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.array([[1.0], [2.0], [4.0]])
>>> m = np.triu(x - x.T) + np.tril(np.abs(x - x.T))
>>> ev = np.linalg.eigvals(m)
>>> ev = np.where(np.abs(ev.imag) < 1e-10, ev.real, np.abs(ev))
>>> bool(np.allclose(lumora.matrix_eigenvalue_analysis_modified(x)[:, 0], ev[np.argsort(-np.abs(ev), kind="stable")]))
True
""",
    "matrix_eigenvalue_analysis_modified_ultra": """Signed eigenvalues of each column's modified difference matrix, with shortcuts by size and filtering.

The quantity of `matrix_eigenvalue_analysis_modified`, computed by row count m: up to 100 rows by
the same eigenvalue routine (balancing, Hessenberg reduction and LAPACK's QR), so those columns
equal `matrix_eigenvalue_analysis_modified`'s and never depend on time or load; 101 to
200 rows by a closed formula from the column's standard deviation and range (values in the
formula's order, not sorted); 201 to 250 rows from the eigenvalues of a 45-point sample (15 rows at
the start, middle and end) stretched to m values; above 250 rows the column is skipped (NaN).
A column with NaN or infinity is NaN; one with fewer than 3 distinct steps, or constant, is 0.

Parameters
----------
matrix : ndarray of float64, shape (m, n)
    One series per column; m and n both at least 1.
print_stats : bool, default False
    Print a block of counts (columns computed, filtered for NaN/Inf, skipped, other errors) to
    standard output after the computation. None is refused.

Returns
-------
ndarray of float64, shape (m, n)
    Column j holds the values for input column j.

Raises
------
ValueError
    "输入矩阵不能为空，得到形状({}, {})" -- m or n is 0.
RuntimeError
    "线程池创建失败: {}" -- the call's pool cannot be built.

Notes
-----
One dense O(m^3) eigenvalue problem per column up to 100 rows (about 1 ms at 100 rows), O(m) per
column from 101 to 200, one 45 x 45 eigenvalue problem from 201 to 250. Chunks of columns run on a
pool of min(logical processors, 10) threads. A column whose eigenvalue routine fails is NaN and
counts as another error; the "timed out or skipped" count holds the columns over 250 rows and the
failures of the 45-point tier.

See Also
--------
matrix_eigenvalue_analysis_modified : the exact computation for every size.

Examples
--------
>>> import numpy as np, lumora
>>> x = np.cumsum(np.random.default_rng(0).standard_normal((150, 3)), axis=0)
>>> values = lumora.matrix_eigenvalue_analysis_modified_ultra(x)
>>> values.shape
(150, 3)
>>> sigma, spread = x[:, 0].std(), np.ptp(x[:, 0])
>>> bool(np.isclose(values[0, 0], np.sqrt(sigma) * spread)), bool(values[1, 0] < 0)
(True, True)
>>> bool(np.isnan(lumora.matrix_eigenvalue_analysis_modified_ultra(np.ones((300, 2)))).all())
True
""",
}
