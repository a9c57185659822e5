"""Retreat-advance analysis (both versions) against a slow plain-Python version written from the
definitions: literal neighbour scans, a literal breakthrough search and row-by-row sums."""
import math

import numpy as np
import pytest

import lumora

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")  # inf - inf in references

EPS = 2.220446049250313e-16
NAN = float("nan")


# ---------------------------------------------------------------------------------------------
# Reference


def differs(a, b):
    return abs(a - b) > EPS  # NaN never differs


def ref_extremes(p, lows):
    n, out = len(p), []
    for i in range(1, n - 1):
        j = i - 1
        while j >= 0 and not differs(p[j], p[i]):
            j -= 1
        k = i + 1
        while k < n and not differs(p[k], p[i]):
            k += 1
        if j < 0 or k >= n:
            continue
        if (p[j] > p[i] and p[k] > p[i]) if lows else (p[j] < p[i] and p[k] < p[i]):
            out.append(i)
    return out


def price_key(x):
    if x != x:
        return 0
    y = x * 1000.0
    if math.isinf(y):
        r = y
    else:
        r = math.trunc(y)
        if abs(y - r) >= 0.5:
            r += 1 if y > 0 else -1
    return int(max(min(r, 2**63 - 1), -(2**63)))


def ref_threshold(volumes, pct):
    m = len(volumes)
    x = m * pct / 100
    k = 2**32 - 1 if x >= 2**32 - 1 else (math.floor(x) if x > 0 else 0)
    return sorted(volumes)[min(k, m - 1)]


def ref_dedup(extremes, tt, tp, window):
    groups = {}
    for s in extremes:
        groups.setdefault(price_key(tp[s]), []).append(s)
    kept = []
    for members in groups.values():
        members.sort(key=lambda s: tt[s])
        kept.append(members[0])
        kept += [b for a, b in zip(members, members[1:]) if not tt[b] - tt[a] <= window]
    return sorted(kept)


def ref_retreat(tt, tp, tv, tf, bt, bp, bv, v2=False, pct=99.0, twm=1.0, thr=0.0, dedup=30.0,
                lows=False):
    bt, bp, bv = (np.asarray(a, dtype=float) for a in (bt, bp, bv))
    tt, tp, tv, tf = (list(map(float, a)) for a in (tt, tp, tv, tf))
    n = len(tt)
    lows = lows and v2
    extremes = ref_extremes(tp, lows)
    if v2:
        extremes = ref_dedup(extremes, tt, tp, dedup * 1e9)
        window = twm * 60.0 * 1e9
        match_window, limit, volume_window = window, 1.44e13, window
        factor = 1 - thr / 100 if lows else 1 + thr / 100
    else:
        match_window, limit, volume_window, factor = 1 / 60, 1 / 15, 1 / 60, 1.001
    threshold = ref_threshold(list(bv), pct)
    cols = [[] for _ in range(9 if v2 else 6)]
    for s in extremes:
        P, T = tp[s], tt[s]
        tol = (0.0015 if lows else 0.001) if v2 else P * 0.001
        # the book scans, row by row over the whole book, as element-wise NumPy comparisons
        if not ((abs(bt - T) <= match_window) & (abs(bp - P) < tol) & (bv >= threshold)).any():
            continue
        e = None
        for k in range(s + 1, n):
            if (tp[k] < P * factor) if lows else (tp[k] > P * factor):
                e = k
                break
            if tt[k] - T > limit:
                break
        if e is None:
            continue
        rows = range(s, e + 1)
        total = bought = 0.0
        for j in rows:
            total += tv[j]
        for j in rows:
            if (tf[j] == tf[j] and 66 <= tf[j] < 67) if v2 else tf[j] > 0:
                bought += tv[j]
        in_window, j = 0.0, s
        while j < n and tt[j] - T <= volume_window:
            in_window += tv[j]
            j += 1
        move = 0.0
        for j in rows:
            x = (tp[j] - P) / P if lows else (P - tp[j]) / P
            if x > move:
                move = x
        near_price = abs(bp - P) < P * 0.001
        if v2:  # the closest in time, the first row on ties; rows without a distance never win
            d = abs(bt - T)
            rows_ok = np.flatnonzero(near_price & ~np.isnan(d))
            book = bv[rows_ok[d[rows_ok] == d[rows_ok].min()][0]] if len(rows_ok) else 0.0
        else:
            hits = np.flatnonzero(near_price & (bt >= T) & (bt <= tt[e]))
            book = bv[hits[0]] if len(hits) else 0.0
        values = [total, float(book), in_window, bought / total if total > 0 else 0.0,
                  float(len({price_key(tp[j]) for j in rows})), move]
        if v2:
            values += [(tt[e] - T) / 1e9, T, P]
        for c, x in zip(cols, values):
            c.append(x)
    return cols


def assert_columns(actual, expected, v2):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        if v2:
            assert isinstance(a, list)
        else:
            assert isinstance(a, np.ndarray) and a.dtype == np.float64
        np.testing.assert_array_equal(np.asarray(a, dtype=float), np.asarray(e, dtype=float))


# ---------------------------------------------------------------------------------------------
# A trading day: a price random walk on a 0.01 grid with flat stretches and reversals, trades in
# bursts (equal times), and an order book of snapshots around the price with a few large orders
# resting at recent prices.


def trading_day(seed, n=2000, unit=1e9, fractional=False, nan_prices=0.0, tick=0.01, base=10.0):
    rng = np.random.default_rng(seed)
    steps = rng.choice([-2, -1, 0, 0, 0, 1, 2], size=n)
    level = np.cumsum(steps) + rng.integers(-3, 4)
    prices = np.round(base + tick * level, 10)
    seconds = np.cumsum(rng.choice([0.0, 0.0, 0.5, 1.0, 3.0, 20.0], size=n))
    volumes = rng.choice([100.0, 200.0, 300.0, 1000.0, 5000.0], size=n)
    if fractional:
        volumes = volumes + rng.random(n) * 0.37
    flags = rng.choice([66.0, 83.0, 66.5, 1.0, 0.0], size=n, p=[0.4, 0.4, 0.1, 0.05, 0.05])
    prices[rng.random(n) < nan_prices] = np.nan

    snaps = np.arange(0.0, seconds[-1] + 6.0, 6.0)
    at = np.searchsorted(seconds, snaps, side="right") - 1
    book_t, book_p, book_v = [], [], []
    for s, i in zip(snaps, at):
        mid = np.round(base + tick * level[max(i, 0)], 10)
        for off in range(-3, 4):
            book_t.append(s)
            book_p.append(round(mid + off * tick, 10))
            book_v.append(float(rng.integers(1, 50)) * 100 if rng.random() > 0.03 else 1e6)
    return (seconds * unit, prices, volumes, flags, np.array(book_t) * unit, np.array(book_p),
            np.array(book_v))


V1_UNIT = 1 / 3600  # hours: the first version's fixed spans are 1 and 4 minutes of them


@pytest.mark.parametrize("seed,pct", [(1, 99.0), (2, 90.0), (3, 50.0), (4, 100.0), (5, 0.0),
                                      (6, -5.0), (7, 250.0)])
def test_first_version_matches_reference(seed, pct):
    day = trading_day(seed, unit=V1_UNIT, nan_prices=0.01)
    got = lumora.analyze_retreat_advance(*day, volume_percentile=pct)
    expected = ref_retreat(*day, pct=pct)
    assert_columns(got, expected, v2=False)
    if pct <= 90:
        assert len(expected[0]) > 5  # the data really yields processes


V2_CASES = [
    dict(),
    dict(pct=90.0, twm=0.5, thr=0.05),
    dict(pct=80.0, dedup=0.0),
    dict(pct=80.0, dedup=5.0, lows=True),
    dict(pct=60.0, thr=0.1, lows=True, twm=2.0),
    dict(pct=100.0, dedup=-1.0),
    dict(pct=70.0, twm=0.0),
]


@pytest.mark.parametrize("case", V2_CASES, ids=[str(c) for c in V2_CASES])
@pytest.mark.parametrize("fractional", [False, True])
def test_second_version_matches_reference(case, fractional):
    day = trading_day(11 + len(case), fractional=fractional, nan_prices=0.01)
    args = [list(map(float, a)) for a in day]
    names = dict(pct="volume_percentile", twm="time_window_minutes", thr="breakthrough_threshold",
                 dedup="dedup_time_seconds", lows="find_local_lows")
    got = lumora.analyze_retreat_advance_v2(*args, **{names[k]: v for k, v in case.items()})
    expected = ref_retreat(*day, v2=True, **case)
    assert_columns(got, expected, v2=True)
    if case.get("pct", 99.0) <= 80:
        assert len(expected[0]) > 0


def test_neighbour_search_with_prices_closer_than_the_tolerance():
    # Prices a few 1e-16 apart: "differs" is not transitive, so a flat-looking stretch can still
    # hold extremes. Every extreme becomes a process (a book row at every trade, a final jump that
    # breaks through, no de-duplication), so the start times list the extremes found.
    rng = np.random.default_rng(8)
    for _ in range(40):
        n = int(rng.integers(3, 40))
        p = rng.integers(0, 4, size=n) * 1.5e-16
        p[rng.random(n) < 0.1] = np.nan
        for lows in (False, True):
            q = list(np.append(p, -1.0 if lows else 1.0))
            t = [i * 1e9 for i in range(n + 1)]
            ones = [1.0] * (n + 1)
            got = lumora.analyze_retreat_advance_v2(t, q, ones, ones, t, q, ones,
                                                   dedup_time_seconds=-1.0, find_local_lows=lows)
            assert got[7] == [t[s] for s in ref_extremes(q, lows)]


def test_infinite_and_nan_values():
    # Small days with infinite and NaN times and prices in both series, ties everywhere, and
    # infinite time windows: every output equals the literal scans.
    rng = np.random.default_rng(5)
    starts_at_infinity = 0
    for _ in range(120):
        n, m = int(rng.integers(3, 60)), int(rng.integers(1, 40))
        tt = np.sort(rng.integers(0, 20, n)).astype(float) * 1e9
        tt[rng.random(n) < 0.2] = rng.integers(0, 20) * 1e9  # some times out of row order
        tp = 10 + 0.01 * rng.integers(0, 4, n)
        bt = rng.integers(0, 20, m).astype(float) * 1e9
        bp = 10 + 0.01 * rng.integers(0, 4, m)
        bv = rng.integers(1, 5, m).astype(float)
        for arr, values, k in ((tt, [np.inf, -np.inf], 3), (tp, [np.inf, -np.inf, np.nan], 2),
                               (bt, [np.inf, -np.inf, np.nan], 4), (bp, [np.inf, np.nan], 2)):
            arr[rng.integers(0, len(arr), size=k)] = rng.choice(values, size=k)
        tv, tf = rng.integers(1, 5, n).astype(float), rng.choice([66.0, 83.0], n)
        for twm, lows, dedup in ((1.0, False, -1.0), (np.inf, False, -1.0), (np.inf, True, 5.0),
                                 (-np.inf, True, -1.0), (1.0, False, 5.0)):
            got = lumora.analyze_retreat_advance_v2(
                *(list(map(float, a)) for a in (tt, tp, tv, tf, bt, bp, bv)),
                volume_percentile=30.0, time_window_minutes=twm, find_local_lows=lows,
                dedup_time_seconds=dedup)
            expected = ref_retreat(tt, tp, tv, tf, bt, bp, bv, v2=True, pct=30.0, twm=twm,
                                   lows=lows, dedup=dedup)
            assert_columns(got, expected, v2=True)
            starts_at_infinity += sum(not math.isfinite(x) for x in expected[7])
        hours_t, hours_b = tt / 3.6e12, bt / 3.6e12
        assert_columns(lumora.analyze_retreat_advance(hours_t, tp, tv, tf, hours_b, bp, bv, 30.0),
                       ref_retreat(hours_t, tp, tv, tf, hours_b, bp, bv, pct=30.0), v2=False)
    assert starts_at_infinity > 10


# ---------------------------------------------------------------------------------------------
# The behaviours called out one by one, on small fixtures


def hours(*seconds):
    return np.array(seconds, dtype=float) / 3600


def test_flat_top_gives_a_high_per_row_and_one_after_deduplication():
    p = [10.0, 10.5, 10.5, 10.5, 10.0, 10.0, 11.0]
    t = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    v = [100.0] * 7
    f = [66.0] * 7
    book = (hours(2.0), np.array([10.5]), np.array([1e6]))
    got = lumora.analyze_retreat_advance(hours(*t), np.array(p), np.array(v), np.array(f), *book)
    assert list(got[0]) == [600.0, 500.0, 400.0]  # rows 1, 2 and 3 each start a process
    got2 = lumora.analyze_retreat_advance_v2([x * 1e9 for x in t], p, v, f, [2e9], [10.5], [1e6])
    assert got2[7] == [1e9]  # one high survives: the earliest of the chain
    assert got2[6] == [5.0]


def test_deduplication_chains_through_consecutive_highs():
    # equal highs at 0 s, 25 s and 50 s: each within 30 s of the previous one
    t = [x * 1e9 for x in (-1, 0, 1, 24, 25, 26, 49, 50, 51, 300)]
    p = [10.0, 10.5, 10.0, 10.0, 10.5, 10.0, 10.0, 10.5, 10.0, 10.6]
    n = len(t)
    book = ([0.0], [10.5], [1.0])
    got = lumora.analyze_retreat_advance_v2(t, p, [1.0] * n, [66.0] * n, *book,
                                           time_window_minutes=10.0)
    assert got[7] == [0.0]
    got = lumora.analyze_retreat_advance_v2(t, p, [1.0] * n, [66.0] * n, *book,
                                           time_window_minutes=10.0, dedup_time_seconds=24.0)
    assert got[7] == [0.0, 25e9, 50e9]


def test_breakthrough_rules():
    # The breaking row lies beyond the search limit but its price is tested first.
    t = hours(0, 10, 20, 1000)
    got = lumora.analyze_retreat_advance(t, np.array([10.0, 10.5, 10.0, 10.6]),
                                         np.ones(4), np.ones(4), hours(10), np.array([10.5]),
                                         np.array([1.0]))
    assert list(got[0]) == [3.0]
    # A row beyond the limit that does not break ends the search.
    got = lumora.analyze_retreat_advance(hours(0, 10, 20, 1000, 1001),
                                         np.array([10.0, 10.5, 10.0, 10.0, 10.6]), np.ones(5),
                                         np.ones(5), hours(10), np.array([10.5]), np.array([1.0]))
    assert len(got[0]) == 0
    # First version: 0.1 % above the high is needed; second version with threshold 0: any rise.
    p = [10.0, 10.5, 10.0, 10.51]
    got = lumora.analyze_retreat_advance(hours(0, 1, 2, 3), np.array(p), np.ones(4), np.ones(4),
                                         hours(1), np.array([10.5]), np.array([1.0]))
    assert len(got[0]) == 0
    got = lumora.analyze_retreat_advance_v2([0.0, 1e9, 2e9, 3e9], p, [1.0] * 4, [1.0] * 4,
                                           [1e9], [10.5], [1.0])
    assert got[0] == [3.0] and got[3] == [0.0]  # flag 1 is not a buy in the second version


def test_few_trades_and_empty_results():
    book = (np.array([0.0]), np.array([10.0]), np.array([1.0]))
    for n in (0, 1, 2):
        got = lumora.analyze_retreat_advance(np.arange(n, dtype=float), np.full(n, 10.0),
                                             np.ones(n), np.ones(n), *book)
        assert len(got) == 6 and all(a.shape == (0,) and a.dtype == np.float64 for a in got)
        got = lumora.analyze_retreat_advance_v2([0.0] * n, [10.0] * n, [1.0] * n, [1.0] * n,
                                               *map(list, book))
        assert got == tuple([] for _ in range(9))


def test_none_means_default():
    day = trading_day(31, n=800)
    args = [list(map(float, a)) for a in day]
    assert lumora.analyze_retreat_advance_v2(*args, None, None, None, None, None) == \
        lumora.analyze_retreat_advance_v2(*args)
    v1 = trading_day(31, n=800, unit=V1_UNIT)
    for a, b in zip(lumora.analyze_retreat_advance(*v1, None, None),
                    lumora.analyze_retreat_advance(*v1, 99.0, 5.0)):
        np.testing.assert_array_equal(a, b)


BAD = [
    ("trade", dict(tp=[10.0]), "逐笔成交数据各列长度不一致"),
    ("book", dict(bp=[10.0, 1.0]), "盘口快照数据各列长度不一致"),
    ("both", dict(tf=[], bv=[]), "逐笔成交数据各列长度不一致"),
    ("empty book", dict(bt=[], bp=[], bv=[]), "盘口快照数据不能为空"),
    ("nan book volume", dict(bv=[NAN]), "NaN"),
]


@pytest.mark.parametrize("name,change,message", BAD, ids=[b[0] for b in BAD])
def test_bad_series(name, change, message):
    series = dict(tt=[0.0, 1.0, 2.0], tp=[10.0, 10.5, 10.0], tv=[1.0] * 3, tf=[1.0] * 3,
                  bt=[1.0], bp=[10.5], bv=[1.0])
    series.update(change)
    with pytest.raises(ValueError, match=message):
        lumora.analyze_retreat_advance(*(np.array(v, dtype=float) for v in series.values()))
    with pytest.raises(ValueError, match=message):
        lumora.analyze_retreat_advance_v2(*series.values())


@pytest.mark.parametrize("param", ["volume_percentile", "time_window_minutes",
                                   "breakthrough_threshold", "dedup_time_seconds"])
def test_nan_parameters_are_refused(param):
    series = ([0.0, 1e9, 2e9], [10.0, 10.5, 10.0], [1.0] * 3, [1.0] * 3, [1e9], [10.5], [1.0])
    with pytest.raises(ValueError, match=param):
        lumora.analyze_retreat_advance_v2(*series, **{param: NAN})
    if param == "volume_percentile":
        with pytest.raises(ValueError, match=param):
            lumora.analyze_retreat_advance(*(np.array(s) for s in series), volume_percentile=NAN)


def test_nan_time_at_an_extreme_is_refused_in_the_second_version():
    series = ([0.0, NAN, 2e9], [10.0, 10.5, 10.0], [1.0] * 3, [1.0] * 3, [1e9], [10.5], [1.0])
    with pytest.raises(ValueError, match="NaN"):
        lumora.analyze_retreat_advance_v2(*series)
    # elsewhere a NaN time is an ordinary value: it never matches and never ends a search
    series = ([0.0, 1e9, NAN, 3e9], [10.0, 10.5, 10.0, 10.6], [1.0] * 4, [1.0] * 4, [1e9],
              [10.5], [1.0])
    assert lumora.analyze_retreat_advance_v2(*series)[0] == [3.0]


def test_inputs_are_read_through_strides():
    day = trading_day(41, n=1500, unit=V1_UNIT)
    strided = [np.repeat(a, 2)[::2] for a in day]
    reversed_copies = [np.ascontiguousarray(a[::-1])[::-1] for a in day]
    base = lumora.analyze_retreat_advance(*day, volume_percentile=80.0)
    for variant in (strided, reversed_copies):
        for a, b in zip(lumora.analyze_retreat_advance(*variant, volume_percentile=80.0), base):
            np.testing.assert_array_equal(a, b)
