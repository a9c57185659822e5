"""Forward time-window statistics and local peaks within a forward window."""
import bisect
import math

import numpy as np
import pandas as pd
import pytest

import lumora

nan = float("nan")
inf = float("inf")

STATS = ["mean", "sum", "max", "min", "last", "std", "median", "count", "rank", "skew",
         "trend_time", "trend_oneton"]


# --- plain-Python reference, one window at a time --------------------------------------------


def forward_end(times, i, window, stat):
    j = i
    while j < len(times):
        if stat == "skew":
            inside = times[j] <= times[i] + window
        else:
            inside = not (times[j] - times[i] > window)
        if not inside:
            break
        j += 1
    return j


def reference_stat(times, values, window, stat, include_current):
    n = len(times)
    out = []
    for i in range(n):
        end = forward_end(times, i, window, stat)
        whole = list(range(i, end))
        rows = whole if include_current or stat in ("rank", "trend_oneton") else whole[1:]
        x = [values[j] for j in rows]
        t = [times[j] for j in rows]
        out.append(window_value(stat, x, t, values[i]))
    return np.array(out)


def centred(x):
    """x minus its mean, the mean from the exactly rounded sum (math.fsum)."""
    m = math.fsum(x) / len(x)
    return [v - m for v in x]


def near(a, v):
    """The rank tie rule: within 1e-10, or equal (infinities)."""
    return a == v or abs(a - v) < 1e-10


def window_value(stat, x, t, current):
    """One window's statistic. The spread statistics are two-pass (deviations from the mean,
    summed with math.fsum); a window of equal values has no spread."""
    k = len(x)
    sx, sxx = sum(x), sum(v * v for v in x)
    finite = all(math.isfinite(v) for v in (x + t if stat == "trend_time" else x))
    if stat == "mean":
        return sx / k if k else nan
    if stat == "sum":
        return sx
    if stat == "count":
        return float(k)
    if stat == "last":
        return x[-1] if k else nan
    if stat in ("max", "min"):
        # A NaN wipes out the candidates before it: only the values after the last NaN count.
        last_nan = max((p for p, v in enumerate(x) if math.isnan(v)), default=-1)
        tail = x[last_nan + 1:]
        if not x or not tail:
            return nan
        return max(tail) if stat == "max" else min(tail)
    if stat == "median":
        return float(np.median(x)) if k else nan
    if stat == "std":
        if k < 2 or not finite or len(set(x)) == 1:
            return nan
        return math.sqrt(math.fsum(d * d for d in centred(x)) / (k - 1))
    if stat == "skew":
        if k < 3 or not finite or len(set(x)) == 1:
            return nan
        d = centred(x)
        s2 = math.fsum(v * v for v in d) / k
        return math.fsum(v * v * v for v in d) / k / s2 ** 1.5
    if stat == "trend_time":
        if k < 2 or not finite or len(set(x)) == 1 or len(set(t)) == 1:
            return nan
        dt, dx = centred(t), centred(x)
        var_t, var_x = math.fsum(v * v for v in dt), math.fsum(v * v for v in dx)
        return math.fsum(a * b for a, b in zip(dt, dx)) / (math.sqrt(var_t) * math.sqrt(var_x))
    if stat == "rank":
        if k < 2:
            return nan
        srt = sorted(x)
        pos = max(p for p, v in enumerate(srt) if v <= current)
        left = right = pos
        while left > 0 and near(srt[left - 1], current):
            left -= 1
        while right < k - 1 and near(srt[right + 1], current):
            right += 1
        return (left + right) / 2 / (k - 1)
    if stat == "trend_oneton":
        if k < 2:
            return nan
        y = sum(x) / k
        s = sum((p + 1) * v for p, v in enumerate(x)) - 0.5 * (k + 1) * k * y
        q = sxx - k * y * y
        var_p = k * (k * k - 1) / 12
        return s / (math.sqrt(q) * math.sqrt(var_p)) if q > 0 else nan
    raise AssertionError(stat)


def assert_same(actual, expected, rtol=1e-9, atol=1e-9):
    """Equal NaN/inf pattern, finite values close."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    np.testing.assert_array_equal(np.isinf(actual) * np.sign(actual),
                                  np.isinf(expected) * np.sign(expected))
    finite = np.isfinite(expected)
    np.testing.assert_allclose(actual[finite], expected[finite], rtol=rtol, atol=atol)


@pytest.fixture(scope="module")
def irregular_series():
    """Ascending times with repeats and gaps exactly equal to the window, values with ties."""
    rng = np.random.default_rng(7)
    times = np.cumsum(rng.choice([0.0, 0.5, 1.0, 1.5], size=120))
    values = np.round(rng.normal(size=120), 1)  # rounding makes ties
    return times, values


# --- the statistics against references -------------------------------------------------------


@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize("stat", STATS)
def test_matches_plain_reference_on_irregular_times(irregular_series, stat, include_current):
    times, values = irregular_series
    got = lumora.rolling_window_stat(times, values, 1.5, stat, include_current)
    want = reference_stat(times.tolist(), values.tolist(), 1.5, stat, include_current)
    assert_same(got, want, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("stat", ["mean", "sum", "max", "min", "std", "median", "count"])
def test_matches_pandas_forward_rolling(stat):
    # Evenly spaced times: the forward window of width w holds w + 1 rows (the end truncates).
    rng = np.random.default_rng(3)
    values = rng.normal(size=300)
    times = np.arange(300.0)
    w = 9
    indexer = pd.api.indexers.FixedForwardWindowIndexer(window_size=w + 1)
    with_current = getattr(pd.Series(values).rolling(indexer, min_periods=1), stat)()
    # Without the current row: the window of w rows starting one row later.
    indexer_next = pd.api.indexers.FixedForwardWindowIndexer(window_size=w)
    without = getattr(pd.Series(values).shift(-1).rolling(indexer_next, min_periods=1), stat)()
    if stat in ("sum", "count"):
        without = without.fillna(0.0)  # an empty window sums and counts to zero
    if stat == "count":
        without.iloc[-1] = 0.0
    assert_same(lumora.rolling_window_stat(times, values, float(w), stat, True),
                with_current.to_numpy(), rtol=1e-9)
    assert_same(lumora.rolling_window_stat(times, values, float(w), stat, False),
                without.to_numpy(), rtol=1e-9)


def test_skew_matches_pandas_after_bias_correction():
    rng = np.random.default_rng(5)
    values = rng.exponential(size=200)
    k = 8
    indexer = pd.api.indexers.FixedForwardWindowIndexer(window_size=k)
    sample_skew = pd.Series(values).rolling(indexer, min_periods=k).skew().to_numpy()
    population = sample_skew * (k - 2) / math.sqrt(k * (k - 1))
    got = lumora.rolling_window_stat(np.arange(200.0), values, float(k - 1), "skew", True)
    np.testing.assert_allclose(got[: 200 - k + 1], population[: 200 - k + 1], rtol=1e-7)
    # Shorter windows at the end: 3 rows still have a skew, 2 rows do not.
    assert np.isfinite(got[-3]) and np.isnan(got[-2:]).all()


@pytest.mark.parametrize(
    "stat,include_current,expected",
    [
        ("mean", True, [2, 3, 4, 4.5, 5]),
        ("mean", False, [2.5, 3.5, 4.5, 5, nan]),
        ("sum", False, [5, 7, 9, 5, 0]),
        ("count", False, [2, 2, 2, 1, 0]),
        ("last", False, [3, 4, 5, 5, nan]),
        ("rank", True, [0, 0, 0, 0, nan]),
        ("trend_oneton", False, [1, 1, 1, 1, nan]),  # always over the window with the row
    ],
)
def test_small_series(stat, include_current, expected):
    got = lumora.rolling_window_stat([0, 1, 2, 3, 4], [1, 2, 3, 4, 5], 2.0, stat, include_current)
    assert_same(got, expected, rtol=1e-12, atol=1e-12)


def test_window_boundary_and_skew_time_test():
    # The row exactly `window` later is inside.
    counts = lumora.rolling_window_stat([0.0, 1.0, 2.5], [1.0, 2.0, 3.0], 1.0, "count", True)
    assert counts.tolist() == [2.0, 1.0, 1.0]
    # The usual test keeps a NaN difference inside; skew's times[j] <= times[i] + window stops.
    times = [0.0, 1.0, nan, 3.0]
    counts = lumora.rolling_window_stat(times, [1.0, 1.0, 1.0, 1.0], 2.5, "count", True)
    assert counts[:2].tolist() == [3.0, 3.0]
    skew = lumora.rolling_window_stat([0.0, 1.0, 2.0, nan], [1.0, 2.0, 4.0, 9.0], 5.0, "skew", True)
    assert skew[0] == pytest.approx(window_value("skew", [1.0, 2.0, 4.0], [], 0.0))


@pytest.mark.parametrize(
    "values,current,expected",
    [
        ([1.0, 2.0, 3.0], 1.0, 0.0),
        ([3.0, 1.0, 2.0], 3.0, 1.0),
        ([2.0, 2.0 + 1e-12, 1.0], 2.0, 0.75),  # tied within 1e-10: mean of positions 1 and 2
        ([2.0, 2.0 + 1e-9, 1.0], 2.0, 0.5),  # farther apart: not a tie
        ([inf, inf, 2.0], inf, 0.75),  # equal infinities tie
        ([-inf, -inf, 5.0], -inf, 0.25),
        ([inf, -inf, 5.0], inf, 1.0),
    ],
)
def test_rank_positions_and_ties(values, current, expected):
    got = lumora.rolling_window_stat([0.0, 0.0, 0.0], values, 1.0, "rank", True)
    assert values[0] == current
    assert got[0] == pytest.approx(expected)


# --- median and rank: the sorted-window rule, NaN and infinities included -------------------


def order_key(v):
    """The sorted window's order: numbers ascending, -0.0 before 0.0, NaN after everything."""
    if math.isnan(v):
        return (True, 0.0, False)
    return (False, v, math.copysign(1.0, v) > 0)


def sorted_window_stat(times, values, window, stat, include_current):
    """Median or rank from a window kept as a sorted Python list (times ascending, no NaN)."""
    ends = np.searchsorted(times, np.asarray(times) + window, side="right")
    keys, lo, hi, out = [], 0, 0, []
    for i in range(len(times)):
        first = i + 1 if stat == "median" and not include_current else i
        end = max(int(ends[i]), first)
        while lo < first:
            if lo < hi:
                keys.pop(bisect.bisect_left(keys, order_key(values[lo])))
            lo += 1
        hi = max(hi, lo)
        while hi < end:
            bisect.insort(keys, order_key(values[hi]))
            hi += 1
        k = len(keys)
        value = [nan if kk[0] else kk[1] for kk in keys]
        if stat == "median":
            out.append(nan if k == 0 else value[k // 2] if k % 2 else
                       (value[k // 2 - 1] + value[k // 2]) / 2)
            continue
        if k < 2:
            out.append(nan)
            continue
        v = values[i]
        pos = bisect.bisect_right(keys, order_key(v)) - 1
        left = right = pos
        while left > 0 and near(value[left - 1], v):
            left -= 1
        while right < k - 1 and near(value[right + 1], v):
            right += 1
        out.append((left + right) / 2 / (k - 1))
    return np.array(out)


@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize("stat", ["median", "rank"])
@pytest.mark.parametrize(
    "layout",
    [
        "short windows",  # a few rows each: the window is kept as a sorted array
        "long windows",  # thousands of rows: the window is kept as counts over global ranks
    ],
)
def test_median_and_rank_follow_the_sorted_window(layout, stat, include_current):
    rng = np.random.default_rng(17)
    n = 4400
    values = np.round(rng.normal(size=n), 1)  # many exact ties
    near = rng.random(n) < 0.1
    values[near] += rng.choice([1e-11, -4e-11, 3e-10], near.sum())  # ties within 1e-10, or not
    special = rng.choice(n, 200, replace=False)
    values[special] = rng.choice([nan, inf, -inf, 0.0, -0.0], 200)
    if layout == "short windows":
        times, window = np.cumsum(rng.choice([0.0, 1.0], size=n)), 3.0
    else:
        times, window = np.repeat([0.0, 10.0], [2200, n - 2200]), 5.0
    got = lumora.rolling_window_stat(times, values, window, stat, include_current)
    want = sorted_window_stat(times, values.tolist(), window, stat, include_current)
    assert_same(got, want, rtol=0, atol=0)


@pytest.mark.parametrize(
    "stat,times,values,window,flat_rows",
    [
        ("std", [0, 1, 2], [3.0, 3.0, 3.0], 5.0, [0, 1]),
        ("std", [0, 1, 2], [0.3, 0.1, 0.1], 1.0, [1]),  # after another value has left the sums
        ("skew", [0, 1, 2, 3, 4], [0.7, 0.3, 0.1, 0.1, 0.1], 2.0, [2]),
        ("trend_oneton", [0, 1, 2], [2.0, 2.0, 2.0], 5.0, [0, 1]),
        ("trend_time", [0, 1, 2], [5.0, 5.0, 5.0], 5.0, [0, 1]),
        ("trend_time", [0, 5e9, 1e10, 1.5e10], [3000.02, 3000.01, 3000.01, 3000.01], 1e10, [1, 2]),
        ("trend_time", [7e9, 7e9, 7e9, 8e9], [1.0, 2.0, 3.0, 4.0], 5e8, [0, 1]),  # one time
    ],
)
def test_window_without_spread_gives_nan(stat, times, values, window, flat_rows):
    got = lumora.rolling_window_stat([float(t) for t in times], values, window, stat, True)
    assert np.isnan(got[flat_rows]).all()


@pytest.fixture(scope="module")
def price_day():
    """Ticks of a trading day: nanosecond times with irregular gaps (some trades share a time),
    prices near 3000 on a 0.01 grid that mostly stay put, so many windows hold a single price."""
    rng = np.random.default_rng(12)
    n = 3000
    gaps = rng.exponential(0.8, n)
    gaps[rng.random(n) < 0.1] = 0.0
    times = np.round((34_200 + np.cumsum(gaps)) * 1e9)
    steps = rng.choice([-1, 0, 1], n, p=[0.15, 0.7, 0.15])
    return times, np.round(3000 + 0.01 * np.cumsum(steps), 2)


@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize("stat", ["std", "skew", "trend_time"])
def test_spread_statistics_keep_their_digits_on_a_price_day(price_day, stat, include_current):
    times, prices = price_day
    got = lumora.rolling_window_stat(times, prices, 5e9, stat, include_current)
    want = reference_stat(times.tolist(), prices.tolist(), 5e9, stat, include_current)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))  # every flat window is NaN
    ok = ~np.isnan(want)
    assert ok.sum() > 1000 and (~ok).sum() > 100
    # Skew and correlation have no unit and can be 0, so they also get an absolute tolerance.
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-8, atol=0 if stat == "std" else 1e-8)
    if stat == "trend_time":
        assert np.all(np.abs(got[ok]) <= 1.0)


def test_trend_time_of_a_straight_rise_on_nanosecond_times():
    times = 34_200e9 + np.array([0.0, 5e9, 1e10])
    got = lumora.rolling_window_stat(times, [3000.0, 3000.01, 3000.02], 1e10, "trend_time", True)
    assert 1.0 - 1e-12 < got[0] <= 1.0


# --- non-finite values stay inside the windows that hold them -------------------------------


@pytest.mark.parametrize(
    "bad,stat,include_current,expected",
    [
        (nan, "sum", True, [3, nan, nan, 9, 11, 13, 7]),
        (nan, "mean", True, [1.5, nan, nan, 4.5, 5.5, 6.5, 7]),
        (inf, "mean", False, [2, inf, 4, 5, 6, 7, nan]),
    ],
)
def test_non_finite_value_affects_only_its_windows(bad, stat, include_current, expected):
    values = [1, 2, bad, 4, 5, 6, 7]
    got = lumora.rolling_window_stat(list(range(7)), values, 1.0, stat, include_current)
    assert_same(got, expected, rtol=0, atol=0)


# Early: the first window already holds a NaN. Late: hundreds of rows of finite values come
# first, so the sums change their bookkeeping in mid-series when the first infinity enters.
@pytest.mark.parametrize("n,bad_rows", [(80, [5, 30, 31, 60]), (1500, [700, 1100, 1101, 1300])])
@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize("stat", ["mean", "sum", "std", "skew", "trend_time", "max", "min"])
def test_non_finite_values_against_reference(stat, include_current, n, bad_rows):
    rng = np.random.default_rng(11)
    times = np.cumsum(rng.choice([0.0, 1.0, 2.0], size=n))
    values = rng.normal(size=n)
    values[bad_rows] = [nan, inf, -inf, inf]
    got = lumora.rolling_window_stat(times, values, 3.0, stat, include_current)
    want = reference_stat(times.tolist(), values.tolist(), 3.0, stat, include_current)
    assert_same(got, want, rtol=1e-7, atol=1e-9)
    # Windows well past the last non-finite value are finite again.
    tail = times > times[bad_rows[-1]] + 3.0
    if stat in ("mean", "sum", "max", "min"):
        assert np.isfinite(got[tail][:-1]).all()


@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize(
    "stat,big", [("sum", 1e308), ("mean", 1e308), ("std", 1e154), ("skew", 5e102),
                 ("trend_time", 1e154)],
)
def test_overflowing_sum_does_not_outlive_its_rows(stat, big, include_current):
    # Two finite terms (x, x² or x³) whose sum leaves the double range: the windows after them
    # are computed as if those rows had never been there.
    times = [0.0, 0.0, 5.0, 5.5, 6.0, 6.5, 7.0, 9.0]
    values = [big, big, 1.0, 2.0, 4.0, 3.0, 5.0, 6.5]
    got = lumora.rolling_window_stat(times, values, 2.0, stat, include_current)
    want = reference_stat(times[2:], values[2:], 2.0, stat, include_current)
    assert np.isfinite(want[:2]).all()
    assert_same(got[2:], want, rtol=1e-12, atol=1e-12)
    if stat == "sum":
        assert got[0] == (inf if include_current else big) and got[1] == (big if include_current else 0)


# --- running sums survive large values passing through -------------------------------------


@pytest.mark.parametrize(
    "stat,values,expected",
    [
        # The windows hold 1e16+1, 1+1, 1+1 and 1.
        ("sum", [1e16, 1, 1, 1], [1e16, 2, 2, 1]),
        ("mean", [1e16, 1, 1, 1], [5e15, 1, 1, 1]),
        # Every window after the first holds one 1 and one 2.
        ("std", [1e8, 1, 2, 1, 2, 1], [None] + [math.sqrt(0.5)] * 4 + [nan]),
    ],
)
def test_large_value_leaving_the_window_takes_nothing_with_it(stat, values, expected):
    times = [float(i) for i in range(len(values))]
    got = lumora.rolling_window_stat(times, values, 1.0, stat, True)
    want = reference_stat(times, values, 1.0, stat, True)
    expected = [want[0] if v is None else v for v in expected]
    assert_same(got, expected, rtol=0, atol=0)
    assert_same(got, want, rtol=0, atol=0)


@pytest.mark.parametrize("include_current", [True, False])
@pytest.mark.parametrize("stat", ["sum", "mean", "std", "skew", "trend_time"])
def test_windows_after_large_values_match_fresh_sums(stat, include_current):
    # Two large values of different size side by side: their sum is not representable, so the
    # running sums carry a rounding error far larger than the ordinary values that follow.
    rng = np.random.default_rng(21)
    times = np.cumsum(rng.choice([0.0, 1.0, 2.0], size=200))
    values = rng.normal(size=200)
    values[[10, 11]] = [1e40, 3.3e39]
    got = lumora.rolling_window_stat(times, values, 6.0, stat, include_current)
    want = reference_stat(times.tolist(), values.tolist(), 6.0, stat, include_current)
    after = np.arange(200) > 11
    assert_same(got[after], want[after], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("stat", ["std", "skew", "trend_time"])
def test_spread_statistics_across_a_drop_in_volatility(stat):
    # Steps a million times larger, then ordinary ones, over several chunks of the sweep: the
    # sums keep moving their reference row across the drop, and the errors of the large terms
    # must be gone once those rows have left.
    rng = np.random.default_rng(5)
    n = 2000
    steps = rng.normal(size=n)
    steps[:700] *= 1e6
    values = 3000 + np.cumsum(steps)
    times = np.arange(n, dtype=float)
    got = lumora.rolling_window_stat(times, values, 39.0, stat, True)
    want = reference_stat(times.tolist(), values.tolist(), 39.0, stat, True)
    assert_same(got, want, rtol=1e-8, atol=0 if stat == "std" else 1e-8)


# --- arguments and contract ------------------------------------------------------------------


def test_inputs_lists_arrays_and_empty():
    assert lumora.rolling_window_stat([], [], 1.0, "mean", True).shape == (0,)
    arr = lumora.rolling_window_stat(np.array([0.0, 1.0]), (1, 3), 1.0, "mean", True)
    assert arr.dtype == np.float64 and arr.tolist() == [2.0, 3.0]


def test_errors():
    with pytest.raises(ValueError):
        lumora.rolling_window_stat([0.0, 1.0, 2.0], [1.0, 2.0], 1.0, "mean", True)
    with pytest.raises(ValueError):
        lumora.rolling_window_stat([0.0], [1.0, 2.0], 1.0, "mean", True)
    with pytest.raises(lumora.InternalFault, match="^不支持的统计类型: Mean$"):
        lumora.rolling_window_stat([0.0], [1.0], 1.0, "Mean", True)
    with pytest.raises(TypeError, match="^argument 'include_current': "):
        lumora.rolling_window_stat([0.0], [1.0], 1.0, "mean", 1)
    with pytest.raises(TypeError, match="^argument 'times': "):
        lumora.rolling_window_stat("012", [1.0], 1.0, "mean", True)
    # The module stays usable after the internal fault.
    assert lumora.rolling_window_stat([0.0], [1.0], 1.0, "mean", True).tolist() == [1.0]


@pytest.mark.parametrize("name", ["Mean", "mean\x00", "\x00", "mean\x00tail", "均值\x00 "])
def test_unsupported_stat_message_carries_the_whole_name(name):
    with pytest.raises(lumora.InternalFault) as info:
        lumora.rolling_window_stat([0.0], [1.0], 1.0, name, True)
    assert str(info.value) == "不支持的统计类型: " + name


# --- local peaks -----------------------------------------------------------------------------


def reference_peaks(times_ns, prices, window):
    t = [v / 1e9 for v in times_ns]
    out = []
    for i in range(len(t)):
        peak = True
        j = i + 1
        while j < len(t) and t[j] - t[i] <= window:
            if not prices[j] <= prices[i]:
                peak = False
                break
            j += 1
        out.append(peak)
    return out


def test_peaks_example_and_equal_prices():
    times = np.arange(5.0) * 1e9
    got = lumora.find_local_peaks_within_window(times, np.array([1.0, 3.0, 2.0, 1.5, 1.0]), 10.0)
    assert got.dtype == np.bool_ and got.tolist() == [False, True, True, True, True]
    got = lumora.find_local_peaks_within_window(times[:3], np.array([2.0, 2.0, 1.0]), 10.0)
    assert got.tolist() == [True, True, True]


@pytest.mark.parametrize("window", [0.0, 1.0, 2.5, 1e9])
def test_peaks_match_plain_scan(window):
    rng = np.random.default_rng(9)
    times = np.cumsum(rng.choice([0, 5e8, 1e9], size=200)).astype(np.float64)
    prices = np.round(rng.normal(size=200), 1)
    prices[[17, 90]] = nan
    got = lumora.find_local_peaks_within_window(times, prices, window)
    assert got.tolist() == reference_peaks(times.tolist(), prices.tolist(), window)
    # Strided views are read in their own order.
    got = lumora.find_local_peaks_within_window(times[::2], prices[::2], window)
    assert got.tolist() == reference_peaks(times[::2].tolist(), prices[::2].tolist(), window)


def test_peaks_errors_and_empty():
    assert lumora.find_local_peaks_within_window(np.array([]), np.array([]), 1.0).shape == (0,)
    with pytest.raises(ValueError):
        lumora.find_local_peaks_within_window(np.arange(3.0), np.arange(2.0), 1.0)
    with pytest.raises(TypeError, match="^argument 'prices': "):
        lumora.find_local_peaks_within_window(np.arange(3.0), [1.0, 2.0, 3.0], 1.0)
