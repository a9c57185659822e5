"""price_volume_orderbook_correlation: every window rule and the per-window correlations, checked
against a slow plain-Python version written from the definition (every window scans every record
of the three series)."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora

MODES = ["full_day", "per_minute", "high_low_range", "local_highs", "local_lows", "high_to_low",
         "low_to_high", "new_highs", "new_lows", "volume_percentile"]
LABELS = ["成交量与卖出挂单量相关性", "成交量与买入挂单量相关性", "成交量与买卖挂单量差相关性",
          "成交量与买卖挂单量差绝对值相关性"]
NAN = float("nan")


# ---------------------------------------------------------------------------------------------
# Reference


def seq_sum(xs):
    acc = 0.0
    for x in xs:
        acc += x
    return acc


def price_key(price):
    x = price * 1000.0
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x <= -(2.0**63):
        return -(2**63)
    return int(x)


def next_different(p, i):
    for j in range(i + 1, len(p)):
        if p[j] != p[i]:
            return j
    return None


def local_extremes(p, highs):
    out = []
    for i in range(1, len(p) - 1):
        j = next_different(p, i)
        if j is None:
            continue
        if highs and p[i] > p[i - 1] and p[i] > p[j]:
            out.append(i)
        if not highs and p[i] < p[i - 1] and p[i] < p[j]:
            out.append(i)
    return out


def new_extremes(p, highs):
    out = []
    for i in range(len(p) - 1):
        beyond = all((p[i] > p[k]) if highs else (p[i] < p[k]) for k in range(i))
        j = next_different(p, i)
        if beyond and (j is None or (p[j] < p[i] if highs else p[j] > p[i])):
            out.append(i)
    return out


def first_index_of_extreme(p, highest):
    numbers = [x for x in p if not math.isnan(x)]
    if not numbers:
        return 0
    target = max(numbers) if highest else min(numbers)
    return next(i for i, x in enumerate(p) if x == target)


def ref_windows(t, p, v, mode, count):
    n = len(t)
    if n == 0:
        return []
    pairs = lambda idx: [(t[a], t[b]) for a, b in zip(idx, idx[1:])]  # noqa: E731
    following = lambda src, dst: [(t[a], t[next(b for b in dst if b > a)])  # noqa: E731
                                  for a in src if any(b > a for b in dst)]
    if mode == "full_day":
        return [(t[0], t[-1])]
    if mode == "per_minute":
        s, e = float(np.floor(t[0])), float(np.ceil(t[-1]))
        out = []
        if s < e:
            start = s
            while True:
                out.append((start, start + 60.0))
                if not start + 60.0 < e:
                    break
                start += 60.0
        return out
    if mode == "high_low_range":
        a, b = first_index_of_extreme(p, True), first_index_of_extreme(p, False)
        return [(t[min(a, b)], t[max(a, b)])]
    if mode in ("local_highs", "local_lows"):
        return pairs(local_extremes(p, mode == "local_highs"))
    if mode == "high_to_low":
        return following(local_extremes(p, True), local_extremes(p, False))
    if mode == "low_to_high":
        return following(local_extremes(p, False), local_extremes(p, True))
    if mode in ("new_highs", "new_lows"):
        return pairs(new_extremes(p, mode == "new_highs"))
    assert mode == "volume_percentile"
    total = seq_sum(v)
    if count:
        threshold = total / count
    else:
        threshold = math.inf if total > 0 else -math.inf if total < 0 else NAN
    out, running, start = [], 0.0, 0
    for i in range(n):
        running += v[i]
        if running >= threshold:
            out.append((t[start], t[i]))
            running, start = 0.0, i + 1
    if start < n:
        out.append((t[start], t[-1]))
    return out


def pearson(x, y):
    m = len(x)
    mx, my = seq_sum(x) / m, seq_sum(y) / m
    sxy = seq_sum((a - mx) * (b - my) for a, b in zip(x, y))
    sxx = seq_sum((a - mx) * (a - mx) for a in x)
    syy = seq_sum((b - my) * (b - my) for b in y)
    product = syy * sxx
    if product == 0.0:
        return 0.0
    return sxy / math.sqrt(product)


def ref_correlation(trade, ask, bid, mode="full_day", count=100):
    secs = lambda s: [x / 1e9 for x in s[0]]  # noqa: E731
    tt, at, bt = secs(trade), secs(ask), secs(bid)
    rows = []
    for start, end in ref_windows(tt, list(trade[1]), list(trade[2]), mode, count):
        traded, ask_levels, bid_levels = {}, {}, {}
        for i, x in enumerate(tt):
            if start <= x <= end:
                k = price_key(trade[1][i])
                traded[k] = traded.get(k, 0.0) + trade[2][i]
        for times, series, levels in ((at, ask, ask_levels), (bt, bid, bid_levels)):
            for i, x in enumerate(times):
                if start <= x <= end:
                    total, cnt = levels.get(price_key(series[1][i]), (0.0, 0))
                    levels[price_key(series[1][i])] = (total + series[2][i], cnt + 1)
        common = sorted(k for k in traded if k in ask_levels and k in bid_levels)
        if len(common) < 2:
            rows.append([0.0, 0.0, 0.0, 0.0])
            continue
        tv = [traded[k] for k in common]
        av = [ask_levels[k][0] / ask_levels[k][1] for k in common]
        bv = [bid_levels[k][0] / bid_levels[k][1] for k in common]
        diff = [a - b for a, b in zip(av, bv)]
        rows.append([pearson(tv, av), pearson(tv, bv), pearson(tv, diff),
                     pearson(tv, [abs(d) for d in diff])])
    return rows


def call(trade, ask, bid, **kwargs):
    return lumora.price_volume_orderbook_correlation(*trade, *ask, *bid, **kwargs)


def assert_rows(actual, expected):
    rows, labels = actual
    assert labels == LABELS
    assert isinstance(rows, list) and all(isinstance(r, list) and len(r) == 4 for r in rows)
    np.testing.assert_array_equal(np.array(rows, dtype=float).reshape(-1, 4),
                                  np.array(expected, dtype=float).reshape(-1, 4))


# ---------------------------------------------------------------------------------------------
# Data: a few minutes of trades on a coarse price grid (many ties), with bursts at one
# nanosecond; book records at the same levels, out of time order unless `sorted_books`.


def market(seed, n=160, sorted_books=False, sorted_trades=True):
    rng = np.random.default_rng(seed)
    times = 1_000_000 * 1e9 + np.cumsum(rng.choice([0.0, 0.0, 1e8, 7e8, 3e9], size=n))
    prices = 10.0 + 0.01 * np.cumsum(rng.choice([-1, 0, 0, 1], size=n))
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1500.0], size=n)
    if not sorted_trades:
        times = rng.permutation(times)
    trade = (times.tolist(), prices.tolist(), volumes.tolist())

    def book(m):
        t = rng.uniform(times.min() - 5e9, times.max() + 5e9, size=m)
        t = np.where(rng.random(m) < 0.3, rng.choice(times, size=m), t)  # exactly on trade times
        t[rng.random(m) < 0.02] = NAN
        if sorted_books:
            t = np.sort(t)  # NaN last, which keeps the time-ordered path off
            t = t[~np.isnan(t)]
            m = len(t)
        p = rng.choice(np.unique(prices), size=m)
        v = rng.choice([1000.0, 2000.0, 3000.0, 7000.0], size=m) + rng.integers(0, 3, size=m)
        return t.tolist(), p.tolist(), v.tolist()

    return trade, book(2 * n), book(2 * n)


# ---------------------------------------------------------------------------------------------
# Tests


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed, sorted_books", [(1, False), (2, True), (3, False)])
def test_every_mode_matches_reference(mode, seed, sorted_books):
    trade, ask, bid = market(seed, sorted_books=sorted_books)
    for count in ([0, 1, 7, 100] if mode == "volume_percentile" else [100]):
        expected = ref_correlation(trade, ask, bid, mode, count)
        assert any(row != [0.0] * 4 for row in expected)  # real correlations, not only zeros
        assert_rows(call(trade, ask, bid, mode=mode, percentile_count=count), expected)


@pytest.mark.parametrize("mode", ["full_day", "per_minute", "local_lows", "volume_percentile"])
def test_trades_out_of_time_order_select_by_time(mode):
    trade, ask, bid = market(11, sorted_trades=False)
    assert_rows(call(trade, ask, bid, mode=mode, percentile_count=5),
                ref_correlation(trade, ask, bid, mode, 5))


def test_arrays_views_tuples_and_int_sequences_agree_with_lists():
    trade, ask, bid = market(5)
    expected = call(trade, ask, bid, mode="per_minute")
    strided = [np.repeat(np.array(s), 2)[::2] for s in trade]  # read in place through strides
    reversed_view = [np.array(s[::-1])[::-1] for s in ask]  # negative strides
    as_tuples = [tuple(s) for s in bid]
    assert_rows(call(strided, reversed_view, as_tuples, mode="per_minute"), expected[0])
    ints = ([1e9, 2e9, 3e9], np.array([10, 11, 12], dtype=np.int32), [1, 2, 4])
    floats = ([1e9, 2e9, 3e9], [10.0, 11.0, 12.0], [1.0, 2.0, 4.0])
    book = ([1e9, 2e9, 3e9], [10.0, 11.0, 12.0], [5.0, 3.0, 4.0])
    assert call(ints, book, book) == call(floats, book, book)


def series(times_s, prices, volumes):
    return ([t * 1e9 for t in times_s], list(prices), list(volumes))


@pytest.mark.parametrize("mode, times_s, prices, windows", [
    # one window from the first to the last trade, in seconds
    ("full_day", [1.0, 3.0], [10, 11], 1),
    # minute grid from floor(first) to the first end at or beyond ceil(last)
    ("per_minute", [100.5, 150.0, 219.2], [10, 11, 12], 2),
    ("per_minute", [600.0], [10], 0),
    ("per_minute", [100.0, 160.0], [10, 11], 1),
    # 10, 11, 11, 10, 12: a local high at 1, a local low at 3, no local high after it
    ("high_to_low", [1, 2, 3, 4, 5], [10, 11, 11, 10, 12], 1),
    ("low_to_high", [1, 2, 3, 4, 5], [10, 11, 11, 10, 12], 0),
    ("local_highs", [1, 2, 3, 4, 5], [10, 11, 11, 10, 12], 0),
    ("new_highs", [1, 2, 3, 4, 5], [10, 11, 11, 10, 12], 0),
    ("new_highs", [1, 2, 3, 4, 5], [10, 12, 11, 13, 12], 1),
    ("volume_percentile", [1, 2, 3], [10, 11, 12], 1),  # count 0 below
    ("full_day", [], [], 0),
    ("new_lows", [], [], 0),
])
def test_window_counts(mode, times_s, prices, windows):
    trade = series(times_s, prices, [1.0] * len(prices))
    rows, labels = call(trade, trade, trade, mode=mode, percentile_count=0)
    assert labels == LABELS and len(rows) == windows
    assert rows == ref_correlation(trade, trade, trade, mode, 0)


def test_known_rows():
    # Two common levels; the ask mean is flat, so r(TV, AV) = 0; the bid mean at level 11
    # averages two records. Level 12 has no bid record and drops out.
    trade = series([1, 2, 3, 4], [10, 11, 11, 12], [100, 200, 100, 50])
    ask = series([1, 2, 3], [10, 11, 12], [7, 7, 9])
    bid = series([1, 2, 2.5], [10, 11, 11], [4, 10, 2])
    rows, _ = call(trade, ask, bid)
    assert rows == [[0.0, pytest.approx(1.0), pytest.approx(-1.0), pytest.approx(-1.0)]]
    # One common level only: a row of zeros.
    rows, _ = call(trade, series([1], [10], [7]), series([1], [10], [4]))
    assert rows == [[0.0, 0.0, 0.0, 0.0]]


def test_record_on_a_shared_boundary_belongs_to_both_minutes():
    trade = series([0.0, 30.0, 60.0, 90.0, 120.0], [10, 11, 10, 11, 10], [1, 2, 3, 4, 5])
    # Without the records at 60 s each minute would hold a single common level (zeros).
    book = series([30.0, 60.0, 60.0, 90.0], [10, 11, 10, 11], [5, 6, 9, 8])
    expected = ref_correlation(trade, book, book, "per_minute")
    assert expected == [[1.0, 1.0, 0.0, 0.0], [1.0, 1.0, 0.0, 0.0]]
    assert call(trade, book, book, mode="per_minute")[0] == expected


def test_nan_times_and_prices():
    trade, ask, bid = market(8)
    trade[0][40] = NAN  # a trade with no time is in no window
    trade[1][41] = NAN  # NaN price is level 0
    trade[2][90] = NAN  # poisons its level in every window holding it (and the volume slices)
    for mode in MODES:
        assert_rows(call(trade, ask, bid, mode=mode), ref_correlation(trade, ask, bid, mode))
    # A NaN first time gives NaN window bounds: nothing is selected.
    trade[0][0] = NAN
    assert call(trade, ask, bid, mode="full_day")[0] == [[0.0, 0.0, 0.0, 0.0]]
    assert call(trade, ask, bid, mode="per_minute")[0] == []


@pytest.mark.parametrize("mode", ["Full_day", "FULL_DAY", "full_day ", "", "minute"])
@pytest.mark.parametrize("empty", [False, True])
def test_invalid_mode(mode, empty):
    trade, ask, bid = (([], [], []),) * 3 if empty else market(1)
    with pytest.raises(ValueError, match="^Invalid mode$"):
        call(trade, ask, bid, mode=mode)


@pytest.mark.parametrize("which, message", [
    (0, "exchtime_trade、price_trade和volume_trade的长度必须一致"),
    (1, "exchtime_ask、price_ask和volume_ask的长度必须一致"),
    (2, "exchtime_bid、price_bid和volume_bid的长度必须一致"),
])
def test_series_of_unequal_lengths_are_refused(which, message):
    data = [list(map(list, s)) for s in market(4)]
    data[which][1].pop()
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(*data)


@pytest.mark.parametrize("first, last", [(-math.inf, 5e9), (1e9, math.inf), (1e9, 1e30)])
def test_per_minute_refuses_times_it_cannot_step_through(first, last):
    trade = ([first, last], [10.0, 11.0], [1.0, 1.0])
    with pytest.raises(ValueError, match="per_minute"):
        call(trade, trade, trade, mode="per_minute")
    assert len(call(trade, trade, trade, mode="full_day")[0]) == 1


def test_argument_errors():
    trade, ask, bid = market(1)
    with pytest.raises(TypeError, match="^argument 'price_ask': "):
        call(trade, (ask[0], "abc", ask[2]), bid)
    with pytest.raises(TypeError, match="^argument 'volume_trade': "):
        call((trade[0], trade[1], [1.0, "x"] + trade[2][2:]), ask, bid)
    with pytest.raises(OverflowError):
        call(trade, ask, bid, mode="volume_percentile", percentile_count=-1)


SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from test_orderbook_correlation import market, call
trade, ask, bid = market(21, n=1500)
out = {m: call(trade, ask, bid, mode=m, percentile_count=37)[0]
       for m in ["per_minute", "local_highs", "high_to_low", "new_lows", "volume_percentile"]}
print(json.dumps(out))
"""


def test_same_rows_for_every_thread_count():
    here = os.path.dirname(__file__)
    outputs = []
    for threads in ["1", "2", "7"]:
        env = dict(os.environ, LUMORA_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", SCRIPT, here], env=env, check=True,
                             capture_output=True, text=True)
        outputs.append(json.loads(run.stdout))
    assert sum(len(rows) for rows in outputs[0].values()) > 100
    assert outputs[0] == outputs[1] == outputs[2]
