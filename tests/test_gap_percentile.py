"""Time-gap and price-percentile features of trades and orders against a slow plain-Python version
written from the definition: for every unit its candidates' gaps are sorted and summed left to
right, and its price is binary-searched among the k lowest candidate prices."""
import math

import numpy as np
import pytest

import lumora

NAN = float("nan")
TRADE = lumora.calculate_trade_time_gap_and_price_percentile_ultra_sorted
ORDER = lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted
ORDER_V2 = lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2

GAP_NAMES = (["最近时间间隔"] + [f"平均时间间隔_{s}%" for s in (1, 2, 3, 4, 5, 10, 20, 30, 40, 50)]
             + ["平均时间间隔_全部"] + [f"价格分位数_{s}%" for s in range(10, 100, 10)]
             + ["价格分位数_全部"])
ORDER_NAMES = GAP_NAMES + ["订单编号", "买单标识", "订单总量", "订单时间", "订单价格"]
GAP_SHARES = [0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5]
PRICE_SHARES = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


# ---------------------------------------------------------------------------------------------
# Reference


def share(p, n):
    return min(n, max(1, math.ceil(p * n)))


def ref_row(t, price, candidates):
    """Feature row of a unit at time t with price `price` against (time, price) candidates."""
    n = len(candidates)
    pairs = sorted(((abs(t - tc), pc) for tc, pc in candidates), key=lambda x: x[0])
    gaps = [g for g, _ in pairs]
    row = [gaps[0]]
    for k in [share(p, n) for p in GAP_SHARES] + [n]:
        total = 0.0
        for g in gaps[:k]:
            total += g
        row.append(total / k)
    prices = sorted(pc for _, pc in pairs)
    for k in [share(p, n) for p in PRICE_SHARES] + [n]:
        base, size = 0, k
        while size > 1:
            half = size // 2
            if prices[base + half] <= price:
                base += half
            size -= half
        row.append((base if prices[base] >= price else base + 1) / k)
    return row


def side_of(flag):
    return "B" if flag == 66 else "S" if flag == 83 else None


def ref_group(units, use_flag, min_count):
    """units: list of (time, price, side); returns one row (or None) per unit."""
    rows = [None] * len(units)
    if len(units) < max(min_count, 1):
        return rows
    for u, (t, p, side) in enumerate(units):
        if use_flag == "same":
            want = "B" if side == "B" else "S"
            chosen = [c for c in range(len(units)) if c != u and units[c][2] == want]
        elif use_flag == "diff":
            want = "S" if side == "B" else "B"
            chosen = [c for c in range(len(units)) if units[c][2] == want]
        else:
            chosen = [c for c in range(len(units)) if c != u]
        if chosen and len(chosen) >= min_count:
            rows[u] = ref_row(t, p, [units[c][:2] for c in chosen])
    return rows


def ref_trades(volume, exchtime, price, flag, min_count=100, use_flag="ignore"):
    n = len(volume)
    out = np.full((n, 22), NAN)
    start = 0
    while start < n:
        end = start + 1
        while end < n and volume[end] == volume[end - 1]:
            end += 1
        units = [(exchtime[i] / 1e9, price[i], side_of(flag[i])) for i in range(start, end)]
        for i, row in zip(range(start, end), ref_group(units, use_flag, min_count)):
            if row is not None:
                out[i] = row
        start = end
    return out


def ref_orders(volume, exchtime, price, flag, ask, bid, min_count=100, use_flag="ignore",
               v2=False):
    n = len(volume)
    summaries, shown = {}, [None] * n

    def merge(key, number, side, i):
        v, p, t = float(volume[i]), float(price[i]), exchtime[i] / 1e9
        if key not in summaries:
            summaries[key] = [number, side, v, p, t]
            return
        s = summaries[key]
        s[3] = (v * p + s[2] * s[3]) / (s[2] + v)
        s[2] = s[2] + v
        if s[4] != s[4] or t > s[4]:
            s[4] = t if t == t else s[4]

    for i in range(n):
        if v2:
            if ask[i]:
                merge(int(ask[i]), int(ask[i]), "S", i)
            if bid[i]:
                merge(int(bid[i]), int(bid[i]), "B", i)
            shown[i] = int(bid[i]) if bid[i] else int(ask[i]) if ask[i] else None
        else:
            number = int(bid[i]) if flag[i] == 66 else int(ask[i])
            if number:
                shown[i] = (number, int(flag[i]))
                merge(shown[i], number, side_of(flag[i]), i)
    keys = sorted(summaries, key=lambda k: (summaries[k][2], summaries[k][4]))
    features = {}
    start = 0
    while start < len(keys):
        end = start + 1
        while end < len(keys) and summaries[keys[end]][2] == summaries[keys[start]][2]:
            end += 1
        units = [(summaries[k][4], summaries[k][3], summaries[k][1]) for k in keys[start:end]]
        for k, row in zip(keys[start:end], ref_group(units, use_flag, min_count)):
            features[k] = row if row is not None else [NAN] * 22
        start = end
    out = np.full((n, 27), NAN)
    for i, key in enumerate(shown):
        if key is None:
            continue
        number, side, v, p, t = summaries[key]
        bid_flag = (side == "B") if v2 else (flag[i] == 66)
        out[i] = features[key] + [float(number), 1.0 if bid_flag else 0.0, v, t, p]
    return out


def assert_features(actual, expected):
    values, names = actual
    assert values.dtype == np.float64 and values.shape == expected.shape
    assert names == (ORDER_NAMES if values.shape[1] == 27 else GAP_NAMES)
    # Gap means (columns 1-11) are exact sums rounded once; the reference sums left to right.
    np.testing.assert_allclose(values[:, 1:12], expected[:, 1:12], rtol=1e-12, atol=0)
    np.testing.assert_array_equal(values[:, [0] + list(range(12, values.shape[1]))],
                                  expected[:, [0] + list(range(12, values.shape[1]))])


# ---------------------------------------------------------------------------------------------
# Tick data: round-lot volumes that repeat often, equal times, prices on a grid with ties, both
# sides; orders that trade many times on both sides.


def ticks(seed, n, sort_by_volume=True):
    rng = np.random.default_rng(seed)
    volume = rng.choice([100.0, 200.0, 300.0, 500.0, 800.0, 1000.0, 1234.5], size=n,
                        p=[0.3, 0.2, 0.15, 0.15, 0.1, 0.05, 0.05])
    exchtime = (34_200 + np.cumsum(rng.choice([0.0, 0.0, 0.01, 0.5, 3.0], size=n))) * 1e9
    exchtime = np.round(exchtime)
    price = 10.0 + 0.01 * rng.integers(-20, 21, size=n)
    flag = rng.choice([66, 83, 66, 83, 0], size=n).astype(np.int32)
    orders = rng.integers(1, n // 3, size=n)
    ask = np.where(rng.random(n) < 0.85, orders + 10**6, 0).astype(np.int64)
    bid = np.where(rng.random(n) < 0.85, rng.integers(1, n // 3, size=n) + 2 * 10**6,
                   0).astype(np.int64)
    # a few numbers seen on both sides
    both = rng.random(n) < 0.03
    bid[both] = ask[np.roll(both, 1)][: both.sum()] if both.sum() else bid[both]
    if sort_by_volume:
        order = np.argsort(volume, kind="stable")
        volume, exchtime, price, flag, ask, bid = (a[order] for a in
                                                   (volume, exchtime, price, flag, ask, bid))
    return volume, exchtime, price, flag, ask, bid


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff", "SAME"])
@pytest.mark.parametrize("min_count,sort_by_volume", [(3, True), (40, True), (2, False)])
def test_trade_function_matches_reference(use_flag, min_count, sort_by_volume):
    volume, exchtime, price, flag, _, _ = ticks(min_count, 1200, sort_by_volume)
    got = TRADE(volume, exchtime, price, flag, min_count, use_flag)
    expected = ref_trades(volume, exchtime, price, flag, min_count, use_flag)
    assert_features(got, expected)
    assert np.isfinite(expected[:, 0]).mean() > (0.3 if sort_by_volume else 0.01)


def rising_numbers(ask, bid):
    """Order numbers handed out in rising order of first appearance (as exchanges do), so that
    later records return to recent and to long-past orders."""
    seen = {}
    for number in np.ravel(np.column_stack([ask, bid])):
        if number and number not in seen:
            seen[number] = 10**7 + 3 * len(seen)
    rename = np.vectorize(lambda v: seen.get(v, 0), otypes=[np.int64])
    return rename(ask), rename(bid)


@pytest.mark.parametrize("v2", [False, True])
@pytest.mark.parametrize("use_flag,min_count,rising", [("ignore", 2, False), ("same", 1, False),
                                                       ("diff", 3, False), ("ignore", 30, False),
                                                       ("ignore", 2, True), ("same", 1, True)])
def test_order_functions_match_reference(v2, use_flag, min_count, rising):
    data = ticks(7 + min_count, 1500, sort_by_volume=False)
    if rising:
        data = data[:4] + rising_numbers(*data[4:])
    fn = ORDER_V2 if v2 else ORDER
    got = fn(*data, min_count, use_flag)
    expected = ref_orders(*data, min_count, use_flag, v2=v2)
    assert_features(got, expected)
    assert np.isfinite(expected[:, 0]).mean() > 0.1


def test_default_arguments_on_a_larger_day():
    volume, exchtime, price, flag, ask, bid = ticks(3, 2500)
    assert_features(TRADE(volume, exchtime, price, flag),
                    ref_trades(volume, exchtime, price, flag))
    assert_features(ORDER_V2(volume, exchtime, price, flag, ask, bid),
                    ref_orders(volume, exchtime, price, flag, ask, bid, v2=True))


@pytest.mark.parametrize("odd_time", [1.0, 1e-300], ids=["one_nanosecond", "subnormal"])
def test_times_of_very_different_magnitudes(odd_time):
    # One time of a nanosecond (or a subnormal one) among times of hours: the gaps no longer
    # share the scale of the others; the features still follow the definition.
    rng = np.random.default_rng(4)
    n = 60
    exchtime = np.sort(rng.integers(10**12, 10**13, size=n)).astype(float)
    exchtime[0] = odd_time
    volume, price, flag = np.full(n, 100.0), 10 + 0.01 * rng.integers(0, 5, n), np.full(n, 66, np.int32)
    for use_flag in ("ignore", "diff"):
        flag[::3] = 83
        assert_features(TRADE(volume, exchtime, price, flag, 5, use_flag),
                        ref_trades(volume, exchtime, price, flag, 5, use_flag))


# ---------------------------------------------------------------------------------------------
# Behaviours on small fixtures


def trade_rows(volume, times, prices, flags=None, min_count=0, use_flag="ignore"):
    n = len(volume)
    flags = np.full(n, 66, np.int32) if flags is None else np.array(flags, np.int32)
    return TRADE(np.array(volume, float), np.array(times, float) * 1e9, np.array(prices, float),
                 flags, min_count, use_flag)[0]


def test_group_sizes_and_min_count():
    assert np.isnan(trade_rows([5.0], [0.0], [1.0])).all()  # a group of one has no candidates
    # volumes 5, 5, 7, 5: groups {0, 1}, {2}, {3}
    rows = trade_rows([5.0, 5.0, 7.0, 5.0], [0.0, 2.0, 3.0, 7.0], [1.0, 2.0, 3.0, 4.0])
    assert rows[0, 0] == 2.0 and rows[1, 0] == 2.0
    assert np.isnan(rows[2:]).all()
    # a group of exactly min_count leaves min_count - 1 candidates: all NaN; one more fills it
    assert np.isnan(trade_rows([1.0] * 4, [0, 1, 2, 3], [1, 2, 3, 4], min_count=4)).all()
    assert not np.isnan(trade_rows([1.0] * 5, [0, 1, 2, 3, 4], [1, 2, 3, 4, 5],
                                   min_count=4)).any()


def test_three_candidates_and_price_positions():
    # unit 0 at t=0, price 10; candidates at 1 s, 3 s, 6 s with prices 10, 10, 9
    rows = trade_rows([1.0] * 4, [0.0, 1.0, 3.0, 6.0], [10.0, 10.0, 10.0, 9.0], min_count=3)
    row = rows[0]
    assert list(row[:9]) == [1.0] * 9  # k(0.01) = ... = k(0.3) = 1
    assert row[9] == row[10] == 2.0  # k = 2: (1 + 3) / 2
    assert row[11] == pytest.approx(10 / 3)
    # sorted candidate prices 9, 10, 10: own price 10 occurs, so lower ones plus one of the two
    assert row[12] == 1.0 and row[16] == 1 / 2 and row[21] == 2 / 3
    rows = trade_rows([1.0] * 3, [0, 1, 2], [1.0, 2.0, 3.0], min_count=2)
    assert (rows[0, 12:] == 0.0).all() and (rows[2, 12:] == 1.0).all()


def test_order_summaries_and_the_row_of_each_record():
    volume = np.array([1.0, 3.0, 2.0, 5.0, 5.0])
    exchtime = np.array([4.0, 2.0, 3.0, 1.0, NAN]) * 1e9  # a NaN time is passed over
    price = np.array([10.0, 14.0, 11.0, 9.0, 9.0])
    flag = np.array([66, 66, 66, 83, 83], np.int32)
    ask = np.array([0, 0, 30, 40, 40], np.int64)
    bid = np.array([7, 7, 0, 0, 0], np.int64)
    values, names = ORDER(volume, exchtime, price, flag, ask, bid, 0)
    assert names == ORDER_NAMES
    assert values[0, 22:].tolist() == [7.0, 1.0, 4.0, 4.0, 13.0]  # 1 @ 10 and 3 @ 14
    assert np.isnan(values[2]).all()  # a buy without a bid order number is skipped
    assert values[3, 22:].tolist() == [40.0, 0.0, 10.0, 1.0, 9.0]
    # _v2: both numbers of a record merge into orders; the row shows the bid order
    ask2 = np.array([0, 0, 30, 40, 40], np.int64)
    bid2 = np.array([7, 7, 30, 7, 0], np.int64)
    values, _ = ORDER_V2(volume, exchtime, price, flag, ask2, bid2, 0)
    assert values[3, 22] == 7.0 and values[3, 23] == 1.0
    # number 30 was first seen on the ask side: its row shows it with the ask side
    assert values[2, 22:24].tolist() == [30.0, 0.0]
    assert values[2, 24] == 4.0  # both of the record's sides fed order 30


@pytest.mark.parametrize("fn", [TRADE, ORDER, ORDER_V2])
def test_bad_input(fn):
    volume, exchtime, price, flag, ask, bid = ticks(1, 50)
    extra = (ask, bid) if fn is not TRADE else ()
    with pytest.raises(ValueError, match="^输入数组不能为空$"):
        fn(volume[:0], exchtime, price, flag, *extra)
    with pytest.raises(ValueError, match="exchtime"):
        fn(volume, exchtime[:-1], price, flag, *extra)
    with pytest.raises(ValueError, match="flag"):
        fn(volume, exchtime, price, flag[:10], *extra)
    if extra:
        with pytest.raises(ValueError, match="bid_order"):
            fn(volume, exchtime, price, flag, ask, bid[:3])
    for bad_time, bad_price in [(NAN, 1.0), (np.inf, 1.0), (1.0, NAN)]:
        t, p = exchtime.copy(), price.copy()
        t[:] = bad_time * 1e9 if bad_time != 1.0 else t
        p[:] = bad_price if bad_price != 1.0 else p
        with pytest.raises(ValueError):
            fn(volume, t, p, flag, *extra)
    # longer arrays are fine: only the first len(volume) rows are read
    longer = [np.concatenate([a, a]) for a in (exchtime, price, flag) + extra]
    np.testing.assert_array_equal(fn(volume, *longer, 2)[0],
                                  fn(volume, exchtime, price, flag, *extra, 2)[0])


def test_orders_with_zero_volume_have_no_price_to_compare():
    with pytest.raises(ValueError, match="NaN"):
        ORDER_V2(np.zeros(2), np.zeros(2), np.ones(2), np.full(2, 66, np.int32),
                 np.array([5, 5], np.int64), np.zeros(2, np.int64))


def test_non_contiguous_arrays():
    data = ticks(12, 400)
    strided = [np.repeat(a, 2)[::2] for a in data]
    assert_features(TRADE(*strided[:4], 3), ref_trades(*data[:4], 3))
    np.testing.assert_array_equal(ORDER(*strided, 3)[0], ORDER(*data, 3)[0])
