"""Dynamic time warping: dtw_distance, fast_dtw_distance, super_dtw_distance, rolling_dtw_distance.

The references below are written from the definitions in plain Python: a full cost matrix for the
reference form, the literal two-buffer mechanics (buffers never cleared between rows) for the fast
and super forms, and an independent top-down textbook recursion.
"""
import functools
import math
import re

import numpy as np
import pytest

import lumora

INF = math.inf


def min3(a, b, c):
    vals = [v for v in (a, b, c) if not math.isnan(v)]
    return min(vals) if vals else math.nan


def ref_dtw(s1, s2, r=None):
    n, m = len(s1), len(s2)
    d = [[INF] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0.0
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            if r is not None and not (max(i - r, 0) <= j <= i + r):
                continue
            d[i][j] = abs(s1[i - 1] - s2[j - 1]) + min3(d[i - 1][j - 1], d[i][j - 1], d[i - 1][j])
    return d[n][m]


def textbook_dtw(s1, s2, r=None):
    """Top-down recursion over 0-based cells, out-of-band cells unreachable."""
    @functools.lru_cache(maxsize=None)
    def cost(i, j):
        if r is not None and abs(i - j) > r:
            return INF
        c = abs(s1[i] - s2[j])
        if i == 0 and j == 0:
            return c
        prev = []
        if i > 0:
            prev.append(cost(i - 1, j))
        if j > 0:
            prev.append(cost(i, j - 1))
        if i > 0 and j > 0:
            prev.append(cost(i - 1, j - 1))
        return c + min(prev)

    if not s1 or not s2:
        return 0.0 if not s1 and not s2 else INF
    return cost(len(s1) - 1, len(s2) - 1)


def rows_dtw(rows, cols, r=None, start_values=False):
    """Two buffers that are never cleared; only cur[0] and the in-band cells are written."""
    n, m = len(rows), len(cols)
    prev, cur = [INF] * (m + 1), [INF] * (m + 1)
    prev[0] = 0.0
    if start_values:
        acc = 0.0
        for k in range(1, min(m, r) + 1):
            acc += abs(rows[0] - cols[k - 1])
            prev[k] = acc
    col_acc = 0.0
    for i in range(1, n + 1):
        if start_values and i <= r:
            col_acc += abs(rows[i - 1] - cols[0])
            cur[0] = col_acc
        else:
            cur[0] = INF
        lo, hi = (1, m) if r is None else (max(i - r, 1), min(m, i + r))
        if lo > hi:
            return INF  # (n, m) lies outside the band
        for j in range(lo, hi + 1):
            cur[j] = abs(rows[i - 1] - cols[j - 1]) + min3(prev[j - 1], cur[j - 1], prev[j])
        prev, cur = cur, prev
    return prev[m]


def ref_fast(s1, s2, r=None):
    if not s1 or not s2:
        return math.nan
    if r is None:
        return rows_dtw(s1, s2)
    result = rows_dtw(s1, s2, r, start_values=r > 0)
    last = r
    big = max(len(s1), len(s2))
    for cand in (big // 4, big // 2, big):
        if not math.isinf(result):
            break
        if cand > last:
            last = cand
            result = rows_dtw(s1, s2, cand, start_values=cand > 0)
    return result


def ref_super(s1, s2, r=None):
    if not s1 or not s2:
        return 0.0
    a, b = (s2, s1) if len(s1) > len(s2) else (s1, s2)
    return rows_dtw(a, b, len(b) if r is None else r)


def same(x, y):
    return (math.isnan(x) and math.isnan(y)) or x == y


def random_series(rng, n, special=False):
    x = rng.integers(-3, 4, size=n).astype(float) + rng.choice([0.0, 0.5], size=n)
    if special and n:
        x[rng.integers(n)] = rng.choice([math.nan, math.inf, -math.inf])
    return [float(v) for v in x]


CASES = [(seed, n, m, r, special)
         for seed, (n, m) in enumerate([(1, 1), (1, 5), (5, 1), (4, 4), (6, 9), (9, 6), (12, 12),
                                         (3, 11), (11, 3), (20, 17)])
         for r in (None, 0, 1, 2, 5)
         for special in (False, True)]


@pytest.mark.parametrize("seed,n,m,r,special", CASES)
def test_each_form_follows_its_recurrence(seed, n, m, r, special):
    rng = np.random.default_rng(seed)
    s1, s2 = random_series(rng, n, special), random_series(rng, m, special)
    assert same(lumora.dtw_distance(s1, s2, r), ref_dtw(s1, s2, r))
    assert same(lumora.fast_dtw_distance(s1, s2, r), ref_fast(s1, s2, r))
    assert same(lumora.super_dtw_distance(s1, s2, r), ref_super(s1, s2, r))


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("r", [None, 1, 3])
def test_reference_and_unbanded_forms_match_textbook_recursion(seed, r):
    rng = np.random.default_rng(100 + seed)
    n, m = rng.integers(1, 13, size=2)
    s1, s2 = list(rng.normal(size=n)), list(rng.normal(size=m))
    expected = textbook_dtw(s1, s2, r)
    assert lumora.dtw_distance(s1, s2, r) == pytest.approx(expected, rel=1e-12)
    if r is None:
        assert lumora.fast_dtw_distance(s1, s2) == pytest.approx(expected, rel=1e-12)
        assert lumora.super_dtw_distance(s1, s2) == pytest.approx(expected, rel=1e-12)
        assert lumora.super_dtw_distance(s2, s1) == pytest.approx(expected, rel=1e-12)


def test_stale_left_neighbour_can_lower_a_banded_row_buffer_result():
    # Row 3 with radius 1 starts at column 2; its left neighbour cur[1] still holds row 1's
    # value 4 instead of +inf, which opens a cheaper path than the reference allows.
    s1, s2 = [5.0, 0.0, 1.0], [1.0, 5.0, 5.0]
    assert lumora.dtw_distance(s1, s2, 1) == 13.0
    assert lumora.super_dtw_distance(s1, s2, 1) == 12.0


@pytest.mark.parametrize("s1,s2,expected", [
    ([1, 2, 3], [1, 2, 3], (0.0, 0.0, 0.0)),
    ([], [], (0.0, math.nan, 0.0)),
    ([], [1.0], (INF, math.nan, 0.0)),
    ([1.0], [], (INF, math.nan, 0.0)),
])
def test_empty_and_identical_series(s1, s2, expected):
    got = (lumora.dtw_distance(s1, s2), lumora.fast_dtw_distance(s1, s2),
           lumora.super_dtw_distance(s1, s2))
    assert all(same(g, e) for g, e in zip(got, expected))


@pytest.mark.parametrize("n,m", [(3, 10), (10, 3)])
def test_band_narrower_than_length_gap(n, m):
    rng = np.random.default_rng(7)
    s1, s2 = list(rng.normal(size=n)), list(rng.normal(size=m))
    assert lumora.dtw_distance(s1, s2, radius=2) == INF
    assert lumora.super_dtw_distance(s1, s2, radius=2) == INF
    # The fast form widens the band: L // 4 = 2 is no wider and is skipped, L // 2 = 5 still
    # leaves the last cell outside, L = 10 reaches it.
    got = lumora.fast_dtw_distance(s1, s2, radius=2)
    assert math.isfinite(got)
    assert got == ref_fast(s1, s2, 2) == rows_dtw(s1, s2, 10, start_values=True)


def test_fast_form_does_not_stop_at_the_band_edge_when_rows_run_past_it():
    # Rows beyond m + r have no in-band cell: the banded result is +inf (so the band widens),
    # not the value of the last row that still had one.
    s1, s2 = [0.0] * 3 + [100.0] * 5, [0.0, 0.0]
    assert rows_dtw(s1, s2, 1, start_values=True) == INF
    assert lumora.fast_dtw_distance(s1, s2, radius=1) == ref_fast(s1, s2, 1) == 500.0


@pytest.mark.parametrize("fn", [lumora.dtw_distance, lumora.fast_dtw_distance,
                                lumora.super_dtw_distance])
def test_zero_radius_on_equal_lengths_is_the_diagonal(fn):
    rng = np.random.default_rng(3)
    a, b = rng.normal(size=15), rng.normal(size=15)
    assert fn(list(a), list(b), radius=0) == pytest.approx(np.abs(a - b).sum(), rel=1e-12)


def test_super_form_is_symmetric_in_its_arguments():
    rng = np.random.default_rng(4)
    a, b = list(rng.normal(size=9)), list(rng.normal(size=14))
    for r in (None, 2, 6):
        assert lumora.super_dtw_distance(a, b, r) == lumora.super_dtw_distance(b, a, r)
    c = list(rng.normal(size=9))
    assert lumora.super_dtw_distance(a, c) == lumora.super_dtw_distance(c, a)


def test_super_form_pruning_and_early_termination():
    a, b = [0.0, 1.0, 2.0, 3.0], [10.0, 1.0, 2.0, 13.0]
    full = lumora.super_dtw_distance(a, b)
    assert full == ref_super(a, b)
    # Endpoint bound 20 > 5: pruned without computing.
    assert lumora.super_dtw_distance(a, b, early_termination_threshold=5.0) == INF
    # Without the bound the first row's minimum (10) already exceeds 5.
    assert lumora.super_dtw_distance(a, b, lower_bound_pruning=False,
                                     early_termination_threshold=5.0) == INF
    # Row minima stay at or below a generous threshold: the full value comes back.
    for t in (full, 1e9, INF, math.nan):
        assert lumora.super_dtw_distance(a, b, lower_bound_pruning=False,
                                         early_termination_threshold=t) == full
    # The bound only prunes when it exceeds the threshold.
    assert lumora.super_dtw_distance(a, b, early_termination_threshold=25.0) == full
    # A later row can exceed the threshold although the first does not.
    c, d = [0.0, 5.0], [0.0, 0.0, 0.0]
    assert lumora.super_dtw_distance(c, d, lower_bound_pruning=False,
                                     early_termination_threshold=1.0) == INF
    assert lumora.super_dtw_distance(c, d, lower_bound_pruning=False,
                                     early_termination_threshold=5.0) == 5.0


TIMEOUT_FORMS = [
    (lumora.dtw_distance, "DTW距离计算超时"),
    (lumora.fast_dtw_distance, "快速DTW距离计算超时"),
    (lumora.super_dtw_distance, "超级DTW距离计算超时"),
]


@pytest.mark.parametrize("fn,prefix", TIMEOUT_FORMS)
def test_timeouts(fn, prefix):
    message = re.compile("^" + prefix + r"\((\d+(?:\.\d+)?)s\)$")  # plain decimal, no exponent
    for timeout in (0.0, -1.0):
        with pytest.raises(ValueError) as info:
            fn([1.0, 2.0], [1.0, 2.0], timeout_seconds=timeout)
        assert message.match(str(info.value)), str(info.value)
    # A budget that runs out mid-computation, on a size whose full matrix could never be held.
    big = np.zeros(200_000)
    with pytest.raises(ValueError) as info:
        fn(big, big, timeout_seconds=0.05)
    elapsed = float(message.match(str(info.value)).group(1))
    assert elapsed > 0.05
    # NaN and generous budgets never expire.
    assert fn([1.0, 2.0, 4.0], [1.0, 3.0], timeout_seconds=math.nan) == fn([1.0, 2.0, 4.0],
                                                                            [1.0, 3.0])
    assert fn([1.0, 2.0, 4.0], [1.0, 3.0], timeout_seconds=60.0) == fn([1.0, 2.0, 4.0], [1.0, 3.0])


def test_fast_and_super_forms_skip_the_clock_on_empty_input():
    assert math.isnan(lumora.fast_dtw_distance([], [1.0], timeout_seconds=0.0))
    assert lumora.super_dtw_distance([1.0], [], timeout_seconds=0.0) == 0.0
    with pytest.raises(ValueError, match="^DTW距离计算超时"):
        lumora.dtw_distance([], [1.0], timeout_seconds=0.0)


@pytest.mark.parametrize("call,exc", [
    (lambda: lumora.dtw_distance("abc", [1.0]), TypeError),
    (lambda: lumora.dtw_distance([1.0], [1.0], -1), OverflowError),
    (lambda: lumora.fast_dtw_distance([1.0], [1.0], 1.5), TypeError),
    (lambda: lumora.super_dtw_distance([1.0], [1.0], lower_bound_pruning=None), TypeError),
    (lambda: lumora.super_dtw_distance([1.0], [1.0], timeout_seconds="1"), TypeError),
    (lambda: lumora.rolling_dtw_distance(np.zeros(3), np.zeros(3), np.zeros(3, np.int64), 1.0),
     TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_arrays_lists_and_views_agree():
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=80), rng.normal(size=31)
    for fn in (lumora.dtw_distance, lumora.fast_dtw_distance, lumora.super_dtw_distance):
        expected = fn(list(a[::-2]), list(b), 3)
        assert fn(a[::-2], b, 3) == expected
        assert fn(tuple(a[::-2]), b.astype(object), 3) == expected


# rolling_dtw_distance ---------------------------------------------------------------------------

def ref_rolling(son, dragon, exchtime, minute_back):
    n = len(son)
    out = [math.nan] * n
    if len(dragon) < 2:
        return out
    mean = sum(dragon) / len(dragon)
    sd = math.sqrt(sum((x - mean) * (x - mean) for x in dragon) / len(dragon))
    with np.errstate(invalid="ignore"):
        tmpl = list((np.array(dragon) - mean) / sd)  # 0/0 is NaN for a flat template
    for k in range(n):
        t = exchtime[k]
        lower = t - minute_back * 6e10
        w = [son[i] for i in range(k + 1) if lower < exchtime[i] <= t]
        if len(w) < 2:
            continue
        mean = sum(w) / len(w)
        var = sum((x - mean) * (x - mean) for x in w) / len(w)
        if not var > 0:
            continue
        sd = math.sqrt(var)
        out[k] = rows_dtw([(x - mean) / sd for x in w], tmpl)
    return out


def rolling_case(rng, n, sorted_times):
    son = rng.normal(size=n).cumsum()
    son[rng.integers(n, size=3)] = son[0]  # some repeated values
    steps = rng.choice([0, 5e9, 2e10, 7e10], size=n)  # equal times and gaps
    times = 9.3e13 + steps.cumsum()
    if not sorted_times:
        times = times[rng.permutation(n)]
    return son, times


@pytest.mark.parametrize("sorted_times", [True, False])
@pytest.mark.parametrize("minute_back", [0.5, 1.0, 3.0])
def test_rolling_matches_reference(sorted_times, minute_back):
    rng = np.random.default_rng(11)
    son, times = rolling_case(rng, 120, sorted_times)
    dragon = np.array([0.0, 1.0, 3.0, 2.0, 2.0, 5.0])
    got = lumora.rolling_dtw_distance(son, dragon, times, minute_back)
    expected = ref_rolling(list(son), list(dragon), list(times), minute_back)
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == np.float64 and got.shape == (120,)
    assert np.isnan(got[0]) and np.isfinite(got).sum() > 30


@pytest.mark.parametrize("son,dragon,times,minute_back", [
    ([1.0, 2.0, 3.0], [1.0, 2.0], [0.0, 1e9, 2e9], 0.0),       # minute_back <= 0
    ([1.0, 2.0, 3.0], [1.0, 2.0], [0.0, 1e9, 2e9], -5.0),
    ([1.0, 2.0, 3.0], [1.0], [0.0, 1e9, 2e9], 5.0),             # template too short
    ([4.0, 4.0, 4.0], [1.0, 2.0], [0.0, 1e9, 2e9], 5.0),        # flat windows
    ([1.0, 2.0, 3.0], [2.0, 2.0], [0.0, 1e9, 2e9], 5.0),        # flat template (0/0)
    ([1.0, 2.0, 3.0], [1.0, 2.0], [0.0, math.nan, 2e9], 5.0),   # NaN times drop out
])
def test_rolling_nan_entries(son, dragon, times, minute_back):
    got = lumora.rolling_dtw_distance(np.array(son), np.array(dragon), np.array(times), minute_back)
    expected = ref_rolling(son, dragon, times, minute_back)
    np.testing.assert_array_equal(got, expected)


def test_rolling_later_indices_are_never_taken():
    # Index 1's window may not take index 2 even though its time is earlier.
    son = np.array([1.0, 5.0, 2.0, 8.0])
    times = np.array([3e9, 4e9, 1e9, 5e9])
    got = lumora.rolling_dtw_distance(son, np.array([0.0, 1.0]), times, 1.0)
    np.testing.assert_array_equal(got, ref_rolling(list(son), [0.0, 1.0], list(times), 1.0))
    assert math.isnan(got[2])  # index 2 sees only itself


def test_rolling_length_mismatch_and_empty():
    with pytest.raises(ValueError, match="^son和exchtime长度必须相同$"):
        lumora.rolling_dtw_distance(np.zeros(3), np.zeros(3), np.zeros(2), 1.0)
    assert lumora.rolling_dtw_distance(np.zeros(0), np.zeros(3), np.zeros(0), 1.0).shape == (0,)


def test_rolling_window_over_its_budget_is_nan():
    # Falling times give every index a one-point window except the last, whose window holds every
    # point: 40,000 x 100,000 cells, several seconds of work even on a fast idle core.
    rng = np.random.default_rng(2)
    n = 40_000
    son = rng.normal(size=n)
    times = -np.arange(n, dtype=np.float64)
    times[-1] = 0.0
    long_template = rng.normal(size=100_000)
    got = lumora.rolling_dtw_distance(son, long_template, times, 1e9)
    assert np.isnan(got).all()
    short = lumora.rolling_dtw_distance(son, long_template[:2], times, 1e9)
    assert np.isnan(short[:-1]).all() and np.isfinite(short[-1])
