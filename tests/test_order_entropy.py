"""Order-volume entropy at a row and its change over the window after new price extremes."""
import math

import numpy as np
import pytest

import lumora

LN2 = math.log(2.0)
NAN = float("nan")


# --- plain-Python reference, written from the definitions ------------------------------------

def whole_seconds(x):
    """Truncate toward zero to a signed 64-bit integer, saturating; NaN is 0."""
    if math.isnan(x):
        return 0
    if x >= 2.0 ** 63:
        return 2 ** 63 - 1
    if x <= -(2.0 ** 63):
        return -(2 ** 63)
    return math.trunc(x)


def entropy_of_rows(order, volume, rows):
    sums = {}
    total = 0.0
    for j in rows:
        sums[order[j]] = sums.get(order[j], 0.0) + volume[j]
        total += volume[j]
    if not total > 0:
        return 0.0, total
    h = 0.0
    for v in sums.values():
        if v > 0:
            p = v / total
            h -= p * math.log(p)
    return h, total


def window_last(secs, i, window):
    """Last row of the window of row i (rows after i until the first one beyond t_i + window)."""
    j = i + 1
    while j < len(secs) and secs[j] <= secs[i] + window:
        j += 1
    return j - 1


def reference_change(exchtime, order, volume, price, window_seconds, k=None, highs=True):
    n = len(exchtime)
    secs = [whole_seconds(t / 1e9) for t in exchtime]
    window = whole_seconds(window_seconds)
    extremes, running = [], -math.inf if highs else math.inf
    for i, p in enumerate(price):
        if (p > running) if highs else (p < running):
            running = p
            extremes.append(i)
    if k is not None:
        extremes = extremes[len(extremes) - min(k, len(extremes)):] if k else []
    out = [NAN] * n
    for i in extremes:
        last = window_last(secs, i, window)
        if last <= i:
            continue
        h_base, _ = entropy_of_rows(order, volume, range(i + 1))
        h_all, total = entropy_of_rows(order, volume, range(last + 1))
        if total > 0:
            out[i] = h_all - h_base
    return out


def trades(n, seed, n_orders=12):
    """Ascending nanosecond times with sub-second parts and repeated seconds, a few orders,
    volumes with zeros and negatives, a price walk with flat steps and NaNs."""
    rng = np.random.default_rng(seed)
    exchtime = np.cumsum(rng.integers(0, 2_500_000_000, n)).astype(np.float64) + 9.3e13
    order = rng.integers(1, n_orders, n).astype(np.int64)
    volume = rng.choice([0.0, -50.0, 100.0, 200.0, 300.0, 1000.0], n, p=[.05, .05, .3, .3, .2, .1])
    price = 10.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n))
    price[rng.random(n) < 0.05] = np.nan
    return exchtime, order, volume, price


def assert_same(actual, expected):
    np.testing.assert_allclose(actual, np.asarray(expected, dtype=float), rtol=1e-10, atol=1e-12)


# --- the change functions ----------------------------------------------------------------------

EXAMPLE = (np.array([1e9, 2e9, 3e9, 4e9]), np.array([100, 200, 300, 400], dtype=np.int64),
           np.array([10.0, 20.0, 30.0, 40.0]), np.array([100.0, 102.0, 101.0, 103.0]))


def test_worked_example():
    out = lumora.calculate_shannon_entropy_change(*EXAMPLE, 3.0)
    assert out[0] == pytest.approx(1.2798542258336676, rel=1e-14)
    assert out[1] == pytest.approx(0.6433400575388548, rel=1e-14)
    assert np.isnan(out[2:]).all()
    assert out.dtype == np.float64 and out.flags.writeable


@pytest.mark.parametrize("window", [0.0, 0.5, 2.0, 3.9, 30.0, -1.0])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_change_matches_reference(seed, window):
    t, o, v, p = trades(300, seed)
    expected = reference_change(t.tolist(), o.tolist(), v.tolist(), p.tolist(), window)
    assert_same(lumora.calculate_shannon_entropy_change(t, o, v, p, window), expected)
    expected_low = reference_change(t.tolist(), o.tolist(), v.tolist(), p.tolist(), window,
                                    highs=False)
    assert_same(lumora.calculate_shannon_entropy_change_at_low(t, o, v, p, window), expected_low)


@pytest.mark.parametrize("k", [0, 1, 3, 10_000])
def test_top_k_and_bottom_k_match_reference(k):
    t, o, v, p = trades(400, 7)
    args = (t.tolist(), o.tolist(), v.tolist(), p.tolist(), 5.0)
    assert_same(lumora.calculate_shannon_entropy_change(t, o, v, p, 5.0, top_k=k),
                reference_change(*args, k=k))
    assert_same(lumora.calculate_shannon_entropy_change_at_low(t, o, v, p, 5.0, bottom_k=k),
                reference_change(*args, k=k, highs=False))


@pytest.mark.parametrize("scale", [1.0, 1e-250, 1e250, "cancelling"])
@pytest.mark.parametrize("orders", ["all distinct", "repeating"])
def test_every_row_a_new_high_matches_the_literal_sums(orders, scale):
    # One timestamp and a rising price: every row is a new high and every window reaches the
    # last row, so each result compares rows 0..i with all rows. The incremental sums must stay
    # within 1e-12 of summing each distribution afresh, at any scale of the volumes.
    n = 400
    rng = np.random.default_rng(12)
    t = np.zeros(n)
    o = np.arange(n, dtype=np.int64) if orders == "all distinct" else rng.integers(0, 9, n)
    v = rng.choice([100.0, 200.0, 300.0, 5000.0], n) * (1.0 if scale == "cancelling" else scale)
    if scale == "cancelling":
        # Huge volumes that cancel in the total: T is tiny next to the entries, the hardest
        # case for the entropy taken as (P ln T - L) / T.
        v[1::2] = 1e12
        v[2::2] = -1e12
        o = o.copy()
        o[1::2], o[2::2] = 1_000, 1_001
    v[::50] = -v[::50]  # a few negative volumes
    p = np.arange(n, dtype=np.float64)
    expected = reference_change(t.tolist(), o.tolist(), v.tolist(), p.tolist(), 1.0)
    got = lumora.calculate_shannon_entropy_change(t, o, v, p, 1.0)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    got_low = lumora.calculate_shannon_entropy_change_at_low(t, o, v, -p, 1.0)
    np.testing.assert_allclose(got_low, expected, rtol=1e-12, atol=1e-12)
    top = lumora.calculate_shannon_entropy_change(t, o, v, p, 1.0, top_k=n)
    np.testing.assert_allclose(top, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_infinite_and_nan_volumes_follow_the_literal_sums(bad):
    # From row 150 on the running total is infinite (or NaN): with an infinite total every
    # positive entry has p = 0 (or NaN) and its term 0 * ln 0 is NaN in IEEE arithmetic; a NaN
    # total counts as not positive. The reference sums with NumPy's IEEE semantics.
    t, o, v, _ = trades(300, 13)
    p = np.arange(300, dtype=np.float64)  # every row a new high
    v[150] = bad
    secs = [whole_seconds(x / 1e9) for x in t]

    def entropy(rows):
        sums, total = {}, np.float64(0.0)
        for j in rows:
            sums[o[j]] = sums.get(o[j], np.float64(0.0)) + v[j]
            total += v[j]
        if not total > 0:
            return 0.0, total
        with np.errstate(all="ignore"):
            return -sum(q * np.log(q) for q in (x / total for x in sums.values() if x > 0)), total

    expected = np.full(300, np.nan)
    for i in range(300):
        last = window_last(secs, i, 30)
        if last > i:
            h_all, total = entropy(range(last + 1))
            if total > 0:
                expected[i] = h_all - entropy(range(i + 1))[0]
    assert np.isfinite(expected[:140]).any() and not np.isfinite(expected[150:]).any()
    assert_same(lumora.calculate_shannon_entropy_change(t, o, v, p, 30.0), expected)


def test_top_k_selects_the_last_new_highs():
    t, o, v, p = trades(400, 3)
    every = lumora.calculate_shannon_entropy_change(t, o, v, p, 5.0)
    one = lumora.calculate_shannon_entropy_change(t, o, v, p, 5.0, top_k=1)
    first_max = int(np.nanargmax(p))  # the last new high is the maximum's first occurrence
    assert not np.isnan(one[first_max])
    assert one[first_max] == pytest.approx(every[first_max], rel=1e-12)
    assert np.isnan(np.delete(one, first_max)).all()
    assert_same(lumora.calculate_shannon_entropy_change(t, o, v, p, 5.0, top_k=10**6), every)
    assert_same(lumora.calculate_shannon_entropy_change(t, o, v, p, 5.0, top_k=None), every)


def test_low_is_the_mirror_of_high():
    t, o, v, p = trades(300, 11)
    for kwargs_high, kwargs_low in [({}, {}), ({"top_k": 4}, {"bottom_k": 4})]:
        assert_same(lumora.calculate_shannon_entropy_change_at_low(t, o, v, -p, 4.0, **kwargs_low),
                    lumora.calculate_shannon_entropy_change(t, o, v, p, 4.0, **kwargs_high))


@pytest.mark.parametrize("window,expected_in_window", [(3.0, True), (2.0, False)])
def test_sub_second_parts_are_dropped(window, expected_in_window):
    # 1.2 s and 4.9 s are 3 whole seconds apart.
    t = np.array([1.2e9, 4.9e9])
    out = lumora.calculate_shannon_entropy_change(t, np.array([1, 2]), np.array([1.0, 1.0]),
                                                  np.array([1.0, 0.0]), window)
    assert (out[0] == pytest.approx(LN2)) if expected_in_window else np.isnan(out[0])


def test_window_below_one_second_takes_the_same_second_only():
    t = np.array([5.0e9, 5.9e9, 6.0e9])
    o, v, p = np.array([1, 2, 3]), np.array([1.0, 1.0, 1.0]), np.array([1.0, 0.0, 0.0])
    for window in (0.0, 0.5, -0.9):
        assert lumora.calculate_shannon_entropy_change(t, o, v, p, window)[0] == pytest.approx(LN2)


@pytest.mark.parametrize(
    "price,expected_rows",
    [
        ([1.0, 1.0, 1.0, 1.0], [0]),             # equal prices never make a new high
        ([np.nan, 2.0, np.nan, 3.0], [1]),       # NaN never does; row 3 has no later row
        ([-np.inf, -np.inf, 0.0, 0.0], [2]),     # -inf is not above the start
        ([4.0, 3.0, 2.0, 1.0], [0]),
    ],
)
def test_which_rows_are_new_highs(price, expected_rows):
    t = np.array([0.0, 0.0, 0.0, 0.0])
    out = lumora.calculate_shannon_entropy_change(t, np.array([1, 2, 3, 4]), np.ones(4),
                                                  np.array(price), 10.0)
    assert np.flatnonzero(~np.isnan(out)).tolist() == expected_rows


def test_non_positive_volumes():
    t = np.zeros(3)
    o = np.array([1, 2, 3])
    p = np.array([1.0, 0.0, 0.0])
    # Order 2's negative sum counts in the total but not in the sum over orders.
    out = lumora.calculate_shannon_entropy_change(t, o, np.array([10.0, -5.0, 10.0]), p, 1.0)
    pr = 10.0 / 15.0
    assert out[0] == pytest.approx(-2 * pr * math.log(pr))
    # A window that leaves the total at or below zero gives NaN, not 0.
    out = lumora.calculate_shannon_entropy_change(t, o, np.array([10.0, -20.0, 5.0]), p, 1.0)
    assert np.isnan(out[0])


def test_saturating_times_and_windows():
    # NaN times count as second 0, out-of-range times saturate, and a huge window reaches
    # every row.
    t = np.array([np.nan, 0.5e9, 1e30, -1e30])
    o, v, p = np.array([1, 2, 3, 4]), np.ones(4), np.array([1.0, 0.0, 0.0, 0.0])
    assert lumora.calculate_shannon_entropy_change(t, o, v, p, 0.0)[0] == pytest.approx(LN2)
    assert lumora.calculate_shannon_entropy_change(t, o, v, p, 1e300)[0] == pytest.approx(
        math.log(4.0))
    # The window end of a saturated time does not wrap around to the far past.
    t = np.array([1e30, 1e30])
    o, v = np.array([1, 2]), np.ones(2)
    assert lumora.calculate_window_entropy(t, o, v, 0, 5.0) == pytest.approx(LN2)
    assert lumora.calculate_shannon_entropy_change(t, o, v, np.array([1.0, 0.0]), 5.0)[0] == (
        pytest.approx(LN2))


def test_all_highs_resume_the_window_scan_after_the_previous_window_end():
    # Out-of-order times: row 2's window starts scanning after row 0's window end (row 0),
    # meets row 1 (10 s, beyond) and stops; the top-k mode scans from row 3 and finds it.
    t = np.array([0.0, 10e9, 1e9, 1e9])
    o, v, p = np.array([1, 2, 3, 4]), np.ones(4), np.array([1.0, 0.0, 2.0, 0.0])
    assert np.isnan(lumora.calculate_shannon_entropy_change(t, o, v, p, 2.0)).all()
    top = lumora.calculate_shannon_entropy_change(t, o, v, p, 2.0, top_k=1)
    assert top[2] == pytest.approx(math.log(4.0) - math.log(3.0))


def test_strided_views_are_read_in_their_order():
    t, o, v, p = trades(200, 5)
    expected = lumora.calculate_shannon_entropy_change(t, o, v, p, 3.0)
    t2, o2, v2, p2 = (np.repeat(a, 2)[::2] for a in (t, o, v, p))
    assert_same(lumora.calculate_shannon_entropy_change(t2, o2, v2, p2, 3.0), expected)
    rev = lumora.calculate_shannon_entropy_change(t[::-1].copy()[::-1], o, v, p, 3.0)
    assert_same(rev, expected)


def test_empty_input_gives_empty_result():
    e = np.array([], dtype=np.float64)
    ei = np.array([], dtype=np.int64)
    for fn in (lumora.calculate_shannon_entropy_change, lumora.calculate_shannon_entropy_change_at_low):
        assert fn(e, ei, e, e, 1.0).shape == (0,)
        assert fn(e, ei, e, e, 1.0, 2).shape == (0,)


@pytest.mark.parametrize("which", ["order", "volume", "price"])
def test_length_mismatch(which):
    args = dict(exchtime=np.zeros(3), order=np.zeros(3, dtype=np.int64), volume=np.zeros(3),
                price=np.zeros(3))
    args[which] = args[which][:2]
    for fn in (lumora.calculate_shannon_entropy_change, lumora.calculate_shannon_entropy_change_at_low):
        with pytest.raises(ValueError, match="^所有输入数组长度必须相同$"):
            fn(window_seconds=1.0, **args)


# --- entropy at one row ------------------------------------------------------------------------

@pytest.mark.parametrize("window", [0.0, 2.0, 7.5, 1000.0])
def test_base_and_window_entropy_match_reference(window):
    t, o, v, _ = trades(120, 9, n_orders=30)
    secs = [whole_seconds(x / 1e9) for x in t]
    for index in (0, 1, 57, 119):
        base = entropy_of_rows(o.tolist(), v.tolist(), range(index + 1))[0]
        assert lumora.calculate_base_entropy(t, o, v, index) == pytest.approx(base, rel=1e-12)
        last = max(index, window_last(secs, index, whole_seconds(window)))
        expected = entropy_of_rows(o.tolist(), v.tolist(), range(last + 1))[0]
        got = lumora.calculate_window_entropy(t, o, v, index, window)
        assert got == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(
    "order,volume,expected",
    [
        ([7, 7, 7], [1.0, 2.0, 3.0], 0.0),                   # one order holds everything
        ([1, 2, 3, 4], [5.0, 5.0, 5.0, 5.0], math.log(4.0)),  # k equal orders give ln k
        ([1, 2], [0.0, 0.0], 0.0),                           # total 0
        ([1, 2], [-1.0, -3.0], 0.0),                         # negative total
        ([1, 2], [np.nan, 1.0], 0.0),                        # NaN total
    ],
)
def test_base_entropy_cases(order, volume, expected):
    n = len(order)
    got = lumora.calculate_base_entropy(np.zeros(n), np.array(order, dtype=np.int64),
                                        np.array(volume), n - 1)
    assert got == pytest.approx(expected, abs=1e-15)


def test_window_entropy_without_later_rows_equals_base():
    t, o, v, _ = trades(50, 4)
    assert lumora.calculate_window_entropy(t, o, v, 49, 100.0) == lumora.calculate_base_entropy(
        t, o, v, 49)
    t_far = np.arange(50) * 1e10
    assert lumora.calculate_window_entropy(t_far, o, v, 10, 5.0) == lumora.calculate_base_entropy(
        t_far, o, v, 10)


@pytest.mark.parametrize("fn,extra", [(lumora.calculate_base_entropy, ()),
                                      (lumora.calculate_window_entropy, (1.0,))])
def test_single_row_errors(fn, extra):
    t, o, v = np.zeros(3), np.zeros(3, dtype=np.int64), np.zeros(3)
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        fn(t, o, v, 3, *extra)
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        fn(t[:0], o[:0], v[:0], 0, *extra)
    # Lengths are checked before the index.
    with pytest.raises(ValueError, match="^所有输入数组长度必须相同$"):
        fn(t, o[:2], v, 99, *extra)
    with pytest.raises(OverflowError):
        fn(t, o, v, -1, *extra)
