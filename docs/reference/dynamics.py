"""Time-series similarity and dynamics: the English reference entries of this family."""

TITLE = "Time-series similarity and dynamics"

INTRO = """How alike two series are and how a series evolves: dynamic time warping distances (a full
reference form, two row-buffer forms with band and pruning options, and a rolling form against
a template over a sliding time window), transfer entropy between two series reduced to
equal-frequency rank classes, and the largest Lyapunov exponent by delay embedding and
nearest-neighbour divergence."""

_DTW_SERIES = """s1 : sequence of float or ndarray
    First series (a list, tuple or 1-D numeric array; not a str). Values are used unchanged.
s2 : sequence of float or ndarray
    Second series."""

_DTW_BAND = """radius : int or None, default None
    Sakoe-Chiba band: cell (i, j) is computed only when abs(i - j) <= radius on absolute
    indices (no allowance for unequal lengths). None means no band.
timeout_seconds : float or None, default None
    Time budget in seconds on a monotonic clock; None means no limit. 0 or a negative value
    expires at the first check."""

_DTW_COST = """The cost of matching two elements is abs(a - b); each cell adds the smallest of its three
neighbours, ignoring NaN neighbours (a NaN cost makes the cell NaN). The result is the
accumulated cost, not divided by a path length."""

_DTW_TIMEOUT = """ValueError
    "{prefix}({{}}s)" -- "{gloss} (<elapsed>s)":
    the time budget ran out; nothing partial is returned."""

ENTRIES = {
    "dtw_distance": f"""Dynamic time warping distance of two series, on a full cost matrix.

The reference form.

{_DTW_COST}

Parameters
----------
{_DTW_SERIES}
{_DTW_BAND}

Returns
-------
float
    D[n][m]; 0.0 when both series are empty, +inf when exactly one is empty or when the band
    leaves no path (radius smaller than the length difference).

Raises
------
{_DTW_TIMEOUT.format(prefix="DTW距离计算超时", gloss="DTW distance computation timed out")}

Notes
-----
The recurrence is that of the full (n + 1) x (m + 1) matrix, of which two rows are kept:
O(n·m) time (O(n·r) with a band of radius r, whose out-of-band cells are not visited), O(m)
memory; runs on the calling thread. The clock is read once per row and at the in-band cell
positions i·m + j that are multiples of 100.

See Also
--------
fast_dtw_distance : two row buffers, widens a band that leaves no path.
super_dtw_distance : two row buffers with pruning and early termination.
dtaidistance.dtw.distance : the usual peer; it returns the square root of summed squared
    differences, not the sum of absolute differences.

Examples
--------
>>> import lumora
>>> lumora.dtw_distance([1.0, 2.0, 3.0], [1.0, 2.0, 3.0])
0.0
>>> lumora.dtw_distance([1.0, 2.0, 3.0], [2.0, 3.0, 4.0, 5.0])
4.0
>>> lumora.dtw_distance([1.0, 2.0, 3.0], [2.0, 3.0, 4.0, 5.0], radius=0)
inf
""",
    "fast_dtw_distance": f"""Dynamic time warping distance on two row buffers, widening a band that leaves no path.

The same recurrence as ``dtw_distance`` in O(m) memory.

{_DTW_COST}

With a band whose result
is infinite, the radii L // 4, L // 2 and L (L the longer length) are tried in turn, each only
when wider than the last, and the first finite result is returned.

Parameters
----------
{_DTW_SERIES}
{_DTW_BAND}
    All attempts share one budget.

Returns
-------
float
    The accumulated cost; NaN when either series is empty.

Raises
------
{_DTW_TIMEOUT.format(prefix="快速DTW距离计算超时", gloss="fast DTW distance computation timed out")}

Notes
-----
O(n·m) time (O(n·r) with a band), O(m) memory; runs on the calling thread; the clock is read
every 500 cell positions. The row buffers are not cleared between rows, and a band seeds the
first row and column with cumulative costs, so with a band the result can be lower than
``dtw_distance`` with the same radius.

See Also
--------
dtw_distance : the reference form.

Examples
--------
>>> import lumora
>>> lumora.fast_dtw_distance([1.0, 2.0, 3.0], [2.0, 3.0, 4.0, 5.0])
4.0
>>> lumora.fast_dtw_distance([], [1.0])
nan
""",
    "super_dtw_distance": f"""Dynamic time warping distance with lower-bound pruning and early termination.

Rows run over the shorter series (so the result does not depend on the argument order for
unequal lengths).

{_DTW_COST}

With a threshold, a lower bound
abs(a[0] - b[0]) + abs(a[-1] - b[-1]) above it returns +inf at once, and so does the first row
whose minimum exceeds it.

Parameters
----------
{_DTW_SERIES}
radius : int or None, default None
    Sakoe-Chiba band on absolute indices; None means the longer length (every cell computed).
timeout_seconds : float or None, default None
    Time budget in seconds; None means no limit.
lower_bound_pruning : bool, default True
    Apply the lower-bound test before computing (None is refused).
early_termination_threshold : float or None, default None
    Threshold for pruning and early termination; None disables both.

Returns
-------
float
    The accumulated cost; 0.0 when either series is empty; +inf when pruned, terminated early,
    or when the band leaves no path.

Raises
------
{_DTW_TIMEOUT.format(prefix="超级DTW距离计算超时", gloss="super DTW distance computation timed out")}

Notes
-----
O(n·m) time (O(n·r) with a band), O(m) memory; runs on the calling thread; the clock is read
every 1000 computed cells.

See Also
--------
dtw_distance : the reference form.

Examples
--------
>>> import lumora
>>> lumora.super_dtw_distance([2.0, 3.0, 4.0, 5.0], [1.0, 2.0, 3.0])
4.0
>>> lumora.super_dtw_distance([1.0, 2.0], [5.0, 9.0], early_termination_threshold=3.0)
inf
""",
    "rolling_dtw_distance": """DTW distance of every trailing time window of a series to a fixed template.

For each index k the window holds the values ``son[i]``, i <= k, with
``exchtime[k] - minute_back x 6e10 < exchtime[i] <= exchtime[k]``. The window and the template
are z-normalised (population standard deviation) and compared with the unbanded row-buffer DTW
of ``fast_dtw_distance``.

Parameters
----------
son : ndarray of float64, 1-D
    The long series.
dragon : ndarray of float64, 1-D
    The template.
exchtime : ndarray of float64, 1-D
    Times of ``son`` in nanoseconds.
minute_back : float
    Window length in minutes.

Returns
-------
ndarray of float64, shape (len(son),)
    One distance per index; NaN when the window has fewer than 2 values or no spread, when the
    template has fewer than 2 values (or no spread), and when a window's DTW runs past 1 second.

Raises
------
ValueError
    "son和exchtime长度必须相同" -- "son and exchtime must have the same length".
RuntimeError
    "Failed to create thread pool: {}" -- the dedicated pool could not be built.

Notes
-----
Runs on a dedicated pool of 10 threads built for the call; each index is independent and is
written at its own position, so the result does not depend on scheduling. With ascending
times each window is the run of indices that ends at k; otherwise every earlier index is
scanned, O(n²) in all. Each window adds one DTW of O(w·len(dragon)) for w values in it.

Each window's DTW has a budget of 1 second of its own, which the caller cannot change: on a
heavily loaded machine a very long window can therefore come out NaN.

See Also
--------
fast_dtw_distance : the distance used per window.

Examples
--------
>>> import numpy as np, lumora
>>> son = np.array([1.0, 2.0, 3.0, 2.0, 1.0])
>>> times = np.arange(5) * 3e10
>>> d = lumora.rolling_dtw_distance(son, np.array([1.0, 2.0, 3.0]), times, 1.0)
>>> [round(v, 6) for v in d.tolist()]
[nan, 1.44949, 1.44949, 5.44949, 5.44949]
""",
    "transfer_entropy": """Transfer entropy from x_ (lagged by k) to y_, on c equal-frequency rank classes.

Each series is cut by value rank into c classes (stable sort; the last class takes the
remainder). With J(a, b) the count of times t with X[t - k] = a and Y[t] = b and M(v) the count
of Y[t] = v over t = k ... n - 1, the result is Σ (J/N) log2(J(a, b)² / (M(a) M(b))), and -inf
when some source class never occurs as a target class.

Parameters
----------
x_ : sequence of float or ndarray
    Source series, length n.
y_ : sequence of float or ndarray
    Target series, at least n values (only the first n are used).
k : int
    Lag (a non-negative count).
c : int
    Number of rank classes, at least 1.

Returns
-------
float
    The measure in bits; 0.0 when k >= n; may be negative or -inf.

Raises
------
ValueError
    "c必须至少为1" -- "c must be at least 1".
ValueError
    "y_的长度不能小于x_的长度" -- "y_ must not be shorter than x_".
ValueError
    "x_和y_不能包含NaN" -- "x_ and y_ must not contain NaN".

Notes
-----
O(n log c) time for the two rank-class selections (nothing is fully sorted), then O(n) pair
counting in a dense table (a sort of the pair keys, O(n log n), when c x c is much larger than
n); O(n) memory; runs on the calling thread. The pairs are summed in ascending (source class,
target class) order, so equal inputs give equal results on every call. The formula is not the
textbook conditional-entropy definition of transfer entropy.

See Also
--------
pandas.qcut : ``pandas.qcut(x.rank(method="first"), c, labels=False) + 1`` gives similar rank
    classes (the remainder is spread differently).

Examples
--------
>>> import lumora
>>> lumora.transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 1, 2)
-1.0
>>> lumora.transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 0, 2)
0.0
>>> lumora.transfer_entropy([1, 2, 3, 4], [1, 2, 3, 4], 2, 2)
-inf
""",
    "calculate_lyapunov_exponent": """Largest Lyapunov exponent of a series by delay embedding and neighbour divergence.

The series is rescaled to [0, 1], embedded with dimension m and delay tau, every point is paired
with its nearest neighbour, and the mean log distance of the pairs after t = 1, 2, ... steps
forms the divergence sequence; the slope of a least-squares line through it is the exponent.
The pair (m, tau) is given or chosen from the data, then bounded so that P x m stays at most
10,000 (P the number of embedded points).

Parameters
----------
data : ndarray of float64, 1-D
    The series (NaN values are skipped when rescaling).
method : str, default "auto"
    "manual" (use ``m`` and ``tau``), "mutual_info" (tau from the first minimum of the mutual
    information), "autocorrelation" (tau from the first lag with autocorrelation <= 1/e); any
    other text behaves like "auto" (the mean of both estimates, or the given values).
m : int or None, default None
    Embedding dimension; None lets the method choose.
tau : int or None, default None
    Delay; None lets the method choose.
max_t : int, default 30
    Bound on the divergence steps.
max_tau : int, default 20
    Bound on the delay search.
max_m : int, default 10
    Bound on the automatic dimension.
mi_bins : int, default 20
    Bins per axis of the mutual-information histogram, at least 1.
_fnn_rtol : float, default 0.0
    Accepted and converted; has no effect.
_fnn_atol : float, default 0.0
    Accepted and converted; has no effect.

Returns
-------
dict
    Keys in this order: "lyapunov_exponent" (float, the slope; NaN without a fit),
    "divergence_sequence" (ndarray of float64, empty without a fit), "optimal_m" (int),
    "optimal_tau" (int), "method_used" (str, ``method`` as passed), "intercept" (float),
    "r_squared" (float), "phase_space_size" (int, P; 0 when the embedding was abandoned),
    "data_length" (int).

Raises
------
ValueError
    "手动模式下必须指定m和tau参数" -- "manual mode requires both m and tau".
ValueError
    "mi_bins必须至少为1" -- "mi_bins must be at least 1" (when the mutual information is used).

Notes
-----
Too little data never raises: 5 values or fewer, a constant series, or more than 500,001 values
give the insufficient-data result (NaN exponent, empty sequence). Nearest neighbours are searched
among all points for P <= 200 and within min(P // 10, 100) indices otherwise, so the cost is
O(P² m) or O(P x 200 x m), plus O(max_t x P x m) for the divergence; O(P m) memory; runs on the
calling thread. For long series the bound drives (m, tau) to (2, 1).

See Also
--------
nolds.lyap_r : Rosenstein's algorithm, the usual peer; it chooses its parameters differently.

Examples
--------
>>> import numpy as np, lumora
>>> result = lumora.calculate_lyapunov_exponent(np.ones(3))
>>> result["optimal_m"], result["optimal_tau"], result["phase_space_size"], result["data_length"]
(2, 1, 0, 3)
>>> x = np.linspace(0.0, 1.0, 1000)
>>> r = lumora.calculate_lyapunov_exponent(x, "manual", m=20, tau=3)
>>> r["optimal_m"], r["optimal_tau"], len(r["divergence_sequence"])
(10, 3, 29)
""",
}
