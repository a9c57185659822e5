"""Entropy measures: the English reference entries of this family."""

TITLE = "Entropy measures"

INTRO = """Shannon entropies in nats (natural logarithm). The order-entropy functions measure how
concentrated traded volume is among order numbers, and how that concentration changes when the
trades after a new price high or low are added. The array-entropy functions measure the spread
of the values of an array: grouped by their value printed to 10 decimals, as integers, or after
binning into equal-width or equal-frequency bins, for a vector, a whole matrix, or each row or
column. All of them run on the calling thread."""

_ORDER_PARAMS = """exchtime : ndarray of float64, 1-D
    Trade times in nanoseconds, ascending; divided by 1e9 and truncated to whole seconds.
order : ndarray of int64, 1-D
    Order number (or party id) of each trade.
volume : ndarray of float64, 1-D
    Traded volume of each trade."""

_ORDER_DIST = """The distribution is the traded volume per order number; with T the total volume of the rows, the
entropy is H = -Σ (v/T) ln(v/T) over the orders whose summed volume v is positive, and 0 when
T <= 0. Every row counts in T, whatever its sign."""

_LEN_RAISES = """ValueError
    "所有输入数组长度必须相同" -- "all input arrays must have the same length"."""

_CHANGE_NOTES = """Notes
-----
Times and the window are whole seconds (sub-second structure is ignored: 0.5 behaves like 0).
The window of row i holds the rows after it up to the last one whose whole-second time is at
most t_i + window. The distributions of rows 0 ... i and rows 0 ... window end grow one row
at a time and each evaluation takes O(1) whatever the number of orders, so with ascending
times the cost is O(n) time and O(distinct orders) memory (a ``{k}`` window that ends before
an earlier one is rebuilt from row 0). Runs on the calling thread. The terms of the entropy are
summed in an order of the implementation's choosing, so the last bits may differ from another
implementation."""

ENTRIES = {
    "calculate_shannon_entropy_change": f"""Entropy gain at each new running price high when the next window's trades are added.

At every row whose price is strictly above all earlier prices, the result is H(rows 0 ... window
end) - H(rows 0 ... i).

{_ORDER_DIST}

Parameters
----------
{_ORDER_PARAMS}
price : ndarray of float64, 1-D
    Trade price of each trade.
window_seconds : float
    Window length in seconds, truncated toward zero to whole seconds.
top_k : int or None, default None
    Evaluate only the top_k highest new highs (the last top_k of them); None evaluates every
    new high, 0 none.

Returns
-------
ndarray of float64, shape (n,)
    The entropy change at evaluated new highs; NaN at every other row, at a new high whose
    window holds no later row, and where the combined total volume is not positive.

Raises
------
{_LEN_RAISES}

{_CHANGE_NOTES.format(k="top_k")}

See Also
--------
calculate_shannon_entropy_change_at_low : the same at new lows.
scipy.stats.entropy : the entropy of one distribution, ``scipy.stats.entropy(volumes_by_order)``.

Examples
--------
>>> import numpy as np, lumora
>>> t = np.array([1e9, 2e9, 3e9, 4e9])
>>> order = np.array([100, 200, 300, 400], dtype=np.int64)
>>> volume = np.array([10.0, 20.0, 30.0, 40.0])
>>> price = np.array([100.0, 102.0, 101.0, 103.0])
>>> change = lumora.calculate_shannon_entropy_change(t, order, volume, price, 3.0)
>>> [round(v, 6) for v in change.tolist()]
[1.279854, 0.64334, nan, nan]
>>> lumora.calculate_shannon_entropy_change(t, order, volume, price, 3.0, top_k=1).tolist()
[nan, nan, nan, nan]
""",
    "calculate_shannon_entropy_change_at_low": f"""Entropy gain at each new running price low when the next window's trades are added.

The mirror image of ``calculate_shannon_entropy_change``: rows whose price is strictly below all
earlier prices are evaluated.

{_ORDER_DIST}

Parameters
----------
{_ORDER_PARAMS}
price : ndarray of float64, 1-D
    Trade price of each trade.
window_seconds : float
    Window length in seconds, truncated toward zero to whole seconds.
bottom_k : int or None, default None
    Evaluate only the bottom_k lowest new lows (the last bottom_k of them); None evaluates
    every new low, 0 none.

Returns
-------
ndarray of float64, shape (n,)
    The entropy change at evaluated new lows, NaN elsewhere.

Raises
------
{_LEN_RAISES}

{_CHANGE_NOTES.format(k="bottom_k")}

See Also
--------
calculate_shannon_entropy_change : the same at new highs.

Examples
--------
>>> import numpy as np, lumora
>>> t = np.array([1e9, 2e9, 3e9, 4e9])
>>> order = np.array([100, 200, 300, 400], dtype=np.int64)
>>> volume = np.array([10.0, 20.0, 30.0, 40.0])
>>> price = np.array([103.0, 101.0, 102.0, 100.0])
>>> change = lumora.calculate_shannon_entropy_change_at_low(t, order, volume, price, 3.0)
>>> [round(v, 6) for v in change.tolist()]
[1.279854, 0.64334, nan, nan]
""",
    "calculate_base_entropy": f"""Entropy of the order-volume distribution of rows 0 ... index.

{_ORDER_DIST}

Parameters
----------
exchtime : ndarray of float64, 1-D
    Trade times; takes part only in the length check.
order : ndarray of int64, 1-D
    Order number (or party id) of each trade.
volume : ndarray of float64, 1-D
    Traded volume of each trade.
index : int
    Last row included (a non-negative count below n).

Returns
-------
float
    The entropy in nats.

Raises
------
{_LEN_RAISES}
ValueError
    "索引超出数组范围" -- "index out of the array's range" (``index >= n``, also for empty
    input; checked after the lengths).

Notes
-----
O(index) time, O(distinct orders) memory; runs on the calling thread.

See Also
--------
scipy.stats.entropy : ``scipy.stats.entropy(df.groupby("order").volume.sum())`` for positive
    volumes.
calculate_window_entropy : the same with the following window added.

Examples
--------
>>> import numpy as np, lumora
>>> t = np.array([1e9, 2e9, 3e9])
>>> order = np.array([1, 2, 1], dtype=np.int64)
>>> volume = np.array([10.0, 10.0, 20.0])
>>> round(lumora.calculate_base_entropy(t, order, volume, 1), 6)
0.693147
""",
    "calculate_window_entropy": f"""Entropy of rows 0 ... the end of the time window that follows row index.

The window holds the rows after ``index`` whose whole-second time is at most t_index + window;
when it holds none the result equals ``calculate_base_entropy``.

{_ORDER_DIST}

Parameters
----------
{_ORDER_PARAMS}
index : int
    The row whose window is added (a non-negative count below n).
window_seconds : float
    Window length in seconds, truncated toward zero to whole seconds.

Returns
-------
float
    The entropy in nats.

Raises
------
{_LEN_RAISES}
ValueError
    "索引超出数组范围" -- "index out of the array's range".

Notes
-----
O(window end) time, O(distinct orders) memory; runs on the calling thread.

See Also
--------
calculate_base_entropy : without the window.

Examples
--------
>>> import numpy as np, lumora
>>> t = np.array([1e9, 2e9, 3e9])
>>> order = np.array([1, 2, 1], dtype=np.int64)
>>> volume = np.array([10.0, 10.0, 20.0])
>>> round(lumora.calculate_window_entropy(t, order, volume, 0, 1.0), 6)
0.693147
>>> round(lumora.calculate_window_entropy(t, order, volume, 0, 2.0), 6)
0.562335
""",
}

_AXIS_RETURNS = """Returns
-------
float or ndarray of float64
    A float for ``axis=None`` (all elements in row-major order); a 1-D array with one entropy
    per column for ``axis=0`` or per row for ``axis=1``."""

_AXIS_PARAM = """axis : int or None, default None
    None for the whole matrix, 0 for one value per column, 1 for one per row."""

_AXIS_RAISES = """ValueError
    "axis must be None, 0, or 1" -- any other axis."""

ENTRIES.update({
    "calculate_entropy_1d": """Shannon entropy of the values of a vector, grouped by their 10-decimal text.

Two values share a group when their decimal texts rounded to 10 places are equal (the minus sign
is kept, so -0.0 and 0.0 are different groups); all NaN values form one group.

Parameters
----------
data : ndarray of float64, 1-D
    The values.

Returns
-------
float
    H = -Σ p ln p over the groups, in nats; 0.0 for an empty array.

Raises
------
TypeError
    "argument 'data': ..." -- ``data`` is not a one-dimensional float64 array.

Notes
-----
O(n) time with a hash table of the distinct groups; runs on the calling thread. Groups of the
same size are summed once with their multiplicity, and very large groups in the counting
table's order, so the last bits may differ from another implementation.

See Also
--------
scipy.stats.entropy : of ``numpy.unique(numpy.round(data, 10), return_counts=True)[1]``, close
    to this for finite data (NumPy's rounding and the text rounding can differ at ties).
calculate_entropy_discrete_1d : exact integer groups.

Examples
--------
>>> import numpy as np, lumora
>>> round(lumora.calculate_entropy_1d(np.array([1.0, 1.0, 2.0, 2.0])), 6)
0.693147
>>> lumora.calculate_entropy_1d(np.array([0.1, 0.1 + 1e-12]))
0.0
""",
    "calculate_entropy_2d": f"""Shannon entropy of the values of a matrix, as a whole or per row or column.

Values are grouped by their 10-decimal text as in ``calculate_entropy_1d``.

Parameters
----------
data : ndarray of float64, 2-D
    The matrix, any strides.
{_AXIS_PARAM}

{_AXIS_RETURNS}

Raises
------
{_AXIS_RAISES}

Notes
-----
O(rows x cols) time, one slice buffer and one hash table per slice; runs on the calling thread.

See Also
--------
calculate_entropy_1d : the rule applied to each slice.

Examples
--------
>>> import numpy as np, lumora
>>> m = np.array([[1.0, 2.0], [1.0, 2.0]])
>>> round(lumora.calculate_entropy_2d(m), 6)
0.693147
>>> lumora.calculate_entropy_2d(m, axis=0).tolist()
[0.0, 0.0]
>>> [round(v, 6) for v in lumora.calculate_entropy_2d(m, axis=1).tolist()]
[0.693147, 0.693147]
""",
    "calculate_entropy_discrete_1d": """Shannon entropy of the values of an int64 vector.

Parameters
----------
data : ndarray of int64, 1-D
    The integers.

Returns
-------
float
    H = -Σ p ln p over the distinct values, in nats; 0.0 for an empty array.

Raises
------
TypeError
    "argument 'data': ..." -- ``data`` is not a one-dimensional int64 array.

Notes
-----
O(n) time with a hash table of the distinct values; runs on the calling thread.

See Also
--------
scipy.stats.entropy : ``scipy.stats.entropy(numpy.unique(data, return_counts=True)[1])`` gives
    the same value.

Examples
--------
>>> import numpy as np, lumora
>>> round(lumora.calculate_entropy_discrete_1d(np.array([1, 2, 3, 4], dtype=np.int64)), 6)
1.386294
""",
    "calculate_entropy_discrete_2d": f"""Shannon entropy of the values of an int64 matrix, as a whole or per row or column.

Parameters
----------
data : ndarray of int64, 2-D
    The matrix, any strides.
{_AXIS_PARAM}

{_AXIS_RETURNS}

Raises
------
{_AXIS_RAISES}

Notes
-----
O(rows x cols) time, one hash table per slice; runs on the calling thread.

See Also
--------
calculate_entropy_discrete_1d : the rule applied to each slice.

Examples
--------
>>> import numpy as np, lumora
>>> m = np.array([[1, 1], [2, 3]], dtype=np.int64)
>>> round(lumora.calculate_entropy_discrete_2d(m), 6)
1.039721
>>> [round(v, 6) for v in lumora.calculate_entropy_discrete_2d(m, axis=1).tolist()]
[0.0, 0.693147]
""",
})

_BIN_RULES = """"equal_width": width = (max - min) / n_bins over the non-NaN values (infinities included),
a value goes to floor((value - min) / width), capped at n_bins - 1; when fewer than two
non-NaN values exist or max - min is below 2.220446049250313e-16, every element (NaN included)
goes to bin 0. "equal_frequency": the non-NaN values are sorted stably and the value of rank k
goes to bin floor(k / (m / n_bins)). In both methods a NaN otherwise goes to an extra bin of its
own, and the entropy counts all elements."""

_BIN_PARAMS = """n_bins : int
    Number of bins (a count; 0 is refused).
bin_method : str or None, default "equal_width"
    "equal_width" or "equal_frequency"; None means "equal_width"."""

_BIN_RAISES = """ValueError
    "n_bins must be greater than 0" -- ``n_bins`` is 0.
ValueError
    "bin_method must be 'equal_width' or 'equal_frequency'" -- any other method name."""

ENTRIES.update({
    "calculate_binned_entropy_1d": f"""Shannon entropy of a vector after sorting its values into bins.

{_BIN_RULES}

Parameters
----------
data : ndarray of float64, 1-D
    The values.
{_BIN_PARAMS}

Returns
-------
float
    H = -Σ p ln p over the occupied bins, in nats; 0.0 for an empty array (before any check of
    the other arguments).

Raises
------
{_BIN_RAISES}

Notes
-----
O(n) time for equal-width bins, O(n log n) for equal-frequency bins; O(n) memory; runs on the
calling thread.

See Also
--------
numpy.histogram : ``scipy.stats.entropy(numpy.histogram(data, n_bins)[0])`` is the nearest
    peer of the equal-width method for finite data (its bin edges can round differently).

Examples
--------
>>> import numpy as np, lumora
>>> round(lumora.calculate_binned_entropy_1d(np.arange(10.0), 2), 6)
0.693147
>>> round(lumora.calculate_binned_entropy_1d(np.array([1.0, np.nan]), 5, "equal_frequency"), 6)
0.693147
>>> lumora.calculate_binned_entropy_1d(np.array([1.0, np.nan]), 5)
0.0
""",
    "calculate_binned_entropy_2d": f"""Binned Shannon entropy of a matrix, as a whole or per row or column.

Each slice (or the whole matrix in row-major order) is binned on its own.

{_BIN_RULES}

Parameters
----------
data : ndarray of float64, 2-D
    The matrix, any strides.
{_BIN_PARAMS}
{_AXIS_PARAM}

{_AXIS_RETURNS}

Raises
------
{_BIN_RAISES}
{_AXIS_RAISES}

Notes
-----
``n_bins`` is checked first. With no axis an empty matrix returns 0.0; with an axis the method
name is checked when the first slice is binned, so a matrix without slices returns an empty
array whatever the method. O(rows x cols) time (times log for equal-frequency bins); runs on
the calling thread.

See Also
--------
calculate_binned_entropy_1d : the rule applied to each slice.

Examples
--------
>>> import numpy as np, lumora
>>> m = np.array([[0.0, 1.0, 2.0, 3.0], [5.0, 5.0, 5.0, 5.0]])
>>> [round(v, 6) for v in lumora.calculate_binned_entropy_2d(m, 2, axis=1).tolist()]
[0.693147, 0.0]
""",
})
