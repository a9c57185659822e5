"""Trade-flow analytics: follow-trade grouping, half-extreme / half-energy times and order
contamination, checked against slow plain-Python versions written from the definitions."""
import bisect
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora

NAN = float("nan")


def same(a, b):
    return abs(float(a) - float(b)) < 1e-10


def finite(x):
    return math.isfinite(x)


def assert_same_floats(actual, expected):
    assert isinstance(actual, list)
    np.testing.assert_array_equal(np.array(actual, dtype=float), np.array(expected, dtype=float))


# ---------------------------------------------------------------------------------------------
# Tick data with bursts of repeated trades, equal timestamps and gaps of exactly 0.1 s.


def burst_ticks(seed, n, bad_prices=0.03, strided=False):
    rng = np.random.default_rng(seed)
    times, prices, volumes, flags = [], [], [], []
    t = float(rng.integers(1, 10**6)) * 1e9
    while len(times) < n:
        p = 10.0 + int(rng.integers(-3, 4)) * 0.01
        v = float(rng.choice([100, 200, 300, 500]))
        f = int(rng.choice([66, 83]))
        for _ in range(int(rng.integers(1, 6))):
            times.append(t)
            prices.append(p if rng.random() > 0.2 else p + 0.01)
            volumes.append(v if rng.random() > 0.2 else float(rng.choice([100, 200])))
            flags.append(f if rng.random() > 0.2 else 149 - f)
            t += float(rng.choice([0, 1e6, 2e7, 5e7, 1e8]))
        t += float(rng.choice([3e7, 1e8, 3e8, 2e9]))
    times, prices, volumes, flags = (np.array(a[:n]) for a in (times, prices, volumes, flags))
    bad = rng.random(n) < bad_prices
    prices[bad] = rng.choice([np.nan, np.inf], size=int(bad.sum()))
    volumes[rng.random(n) < bad_prices / 2] = np.nan
    volumes[rng.random(n) < 0.02] += 5e-11  # within the tolerance of a round volume
    flags = flags.astype(np.int64)
    if strided:  # non-contiguous views of the same values
        times, prices, volumes, flags = (np.repeat(a, 2)[::2] for a in (times, prices, volumes, flags))
    return times, prices, volumes, flags


# ---------------------------------------------------------------------------------------------
# Follow-trade grouping


def ref_follow_sum(times, prices, volumes, tw=0.1, check_price=True, filter_ratio=0.0):
    secs = [t / 1e9 for t in times]
    p, v = list(prices), list(volumes)
    n = len(secs)
    out = [NAN] * n
    for i in range(n - 1):
        total, matched = v[i], False
        for j in range(i + 1, n):
            if secs[j] - secs[i] > tw:
                break
            if check_price and not same(p[j], p[i]):
                continue
            if same(v[j], v[i]):
                total += v[j]
                matched = True
        if matched:
            out[i] = total
    if filter_ratio > 0:
        counts = {}
        for r in range(n):
            if not math.isnan(out[r]):
                counts[v[r]] = counts.get(v[r], 0) + 1
        entries = sorted(counts.items())
        entries.sort(key=lambda e: -e[1])
        if entries:
            k = min(len(entries), max(1, math.ceil(filter_ratio * len(entries))))
            frequent = [e[0] for e in entries[:k]]
            for r in range(n):
                if any(same(v[r], f) for f in frequent):
                    out[r] = NAN
    return out


def ref_follow_sum_flag(times, prices, volumes, flags, tw=0.1):
    secs = [t / 1e9 for t in times]
    n = len(secs)
    out = []
    for i in range(n):
        total = volumes[i]
        for j in range(i + 1, n):
            if secs[j] - secs[i] > tw:
                break
            if same(prices[j], prices[i]) and same(volumes[j], volumes[i]) and flags[j] == flags[i]:
                total += volumes[j]
        out.append(total)
    return out


def ref_groups(times, prices, volumes, tw=0.1, flags=None):
    secs = [t / 1e9 for t in times]
    n = len(secs)
    groups = [0] * n
    counter = 0
    for i in range(n):
        if groups[i]:
            continue
        opened = False
        for j in range(i, n):
            if j > i and secs[j] - secs[i] > tw:
                break
            if same(prices[j], prices[i]) and same(volumes[j], volumes[i]) and (
                    flags is None or flags[j] == flags[i]):
                if not opened:
                    counter += 1
                    opened = True
                groups[j] = counter
    return groups


@pytest.mark.parametrize("seed, strided", [(1, False), (2, True)])
@pytest.mark.parametrize("tw, check_price, filter_ratio", [
    (0.1, True, 0.0), (0.3, False, 0.0), (0.1, True, 0.05), (0.2, True, 0.4), (0.1, False, 1.0),
    (-0.1, True, 0.0), (0.1, True, float("nan")),
])
def test_follow_volume_sum_matches_reference(seed, strided, tw, check_price, filter_ratio):
    times, prices, volumes, _ = burst_ticks(seed, 400, strided=strided)
    got = lumora.find_follow_volume_sum_same_price(times, prices, volumes, tw, check_price,
                                                   filter_ratio)
    expected = ref_follow_sum(times, prices, volumes, tw, check_price, filter_ratio)
    assert_same_floats(got, expected)
    if tw > 0 and not filter_ratio > 0:
        assert sum(1 for x in got if not math.isnan(x)) > 20  # the data does produce repeats


@pytest.mark.parametrize("seed, tw", [(3, 0.1), (4, 0.25), (5, -1.0)])
def test_follow_sum_with_flag_and_groups_match_reference(seed, tw):
    times, prices, volumes, flags = burst_ticks(seed, 400, strided=seed == 4)
    assert_same_floats(
        lumora.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags, tw),
        ref_follow_sum_flag(times, prices, volumes, flags, tw))
    groups = lumora.mark_follow_groups(times, prices, volumes, tw)
    assert groups == ref_groups(times, prices, volumes, tw)
    assert all(isinstance(g, int) for g in groups)
    assert lumora.mark_follow_groups_with_flag(times, prices, volumes, flags, tw) == ref_groups(
        times, prices, volumes, tw, flags)


def test_follow_example_and_group_measured_from_first_row():
    times = np.array([1.00, 1.05, 1.08, 1.15, 1.20]) * 1e9
    prices = np.array([10.0, 10.0, 10.0, 11.0, 10.0])
    volumes = np.array([100.0, 100.0, 100.0, 200.0, 100.0])
    assert lumora.mark_follow_groups(times, prices, volumes) == [1, 1, 1, 2, 3]
    assert_same_floats(lumora.find_follow_volume_sum_same_price(times, prices, volumes),
                       [300.0, 200.0, NAN, NAN, NAN])
    assert_same_floats(
        lumora.find_follow_volume_sum_same_price_and_flag(times, prices, volumes,
                                                          np.full(5, 66, dtype=np.int64)),
        [300.0, 200.0, 100.0, 200.0, 100.0])
    # The third trade is within 0.1 s of the second but not of the group's first row.
    t3 = np.array([0.0, 0.08, 0.15]) * 1e9
    assert lumora.mark_follow_groups(t3, prices[:3], volumes[:3]) == [1, 1, 2]


def test_follow_window_boundary_and_scan_end():
    # 1e8 ns is exactly 0.1 s after the division; one nanosecond more is outside.
    p = np.full(3, 10.0)
    v = np.full(3, 100.0)
    inside = lumora.find_follow_volume_sum_same_price(np.array([0.0, 1e8, 5e9]), p, v)
    outside = lumora.find_follow_volume_sum_same_price(np.array([0.0, 1e8 + 1, 5e9]), p, v)
    assert_same_floats(inside, [200.0, NAN, NAN])
    assert_same_floats(outside, [NAN, NAN, NAN])
    # The scan ends at the first row beyond the window; a later in-window row is not seen.
    # Row 2 lies within 0.05 s of row 0 but after row 1, which ends row 0's scan; for row 1 the
    # negative difference of row 2 is inside its window.
    unsorted = np.array([0.0, 5e8, 5e7])
    assert_same_floats(lumora.find_follow_volume_sum_same_price(unsorted, p, v), [NAN, 200.0, NAN])
    assert lumora.mark_follow_groups(unsorted, p, v) == [1, 2, 2]
    # A NaN time makes every difference NaN: row 0 then scans to the end.
    nan_first = np.array([np.nan, 0.0, 5e9, 9e9])
    assert_same_floats(lumora.find_follow_volume_sum_same_price(nan_first, np.full(4, 10.0),
                                                                np.full(4, 100.0)),
                       [400.0, NAN, NAN, NAN])


def test_follow_non_finite_values_never_match():
    times = np.array([0.0, 1e7, 2e7, 3e7])
    prices = np.array([np.nan, np.nan, np.inf, np.inf])
    volumes = np.full(4, 100.0)
    assert lumora.mark_follow_groups(times, prices, volumes) == [0, 0, 0, 0]
    assert_same_floats(lumora.find_follow_volume_sum_same_price(times, prices, volumes), [NAN] * 4)
    # Without the price test the same rows repeat on volume alone.
    assert_same_floats(
        lumora.find_follow_volume_sum_same_price(times, prices, volumes, check_price=False),
        [400.0, 300.0, 200.0, NAN])


def test_follow_filter_removes_most_frequent_volume_with_tolerance():
    # Summed rows carry volumes 100 (twice) and 300 (once); 100 is the most frequent.
    times = np.array([0.0, 1e7, 2e7, 5e9, 5.01e9, 9e9, 9.01e9, 20e9])
    prices = np.full(8, 10.0)
    volumes = np.array([100.0, 100.0, 100.0, 300.0, 300.0, 100.0 + 5e-11, 100.0 + 5e-11, 100.0])
    plain = lumora.find_follow_volume_sum_same_price(times, prices, volumes)
    assert_same_floats(plain, [300.0, 200.0, NAN, 600.0, NAN, 2 * (100.0 + 5e-11), NAN, NAN])
    filtered = lumora.find_follow_volume_sum_same_price(times, prices, volumes, filter_ratio=0.01)
    # 100 is counted apart from 100 + 5e-11 but removal matches both within the tolerance.
    assert_same_floats(filtered, [NAN, NAN, NAN, 600.0, NAN, NAN, NAN, NAN])
    # Equal counts: the smaller volume is removed first.
    tie_volumes = np.array([300.0, 300.0, 1.0, 100.0, 100.0, 2.0, 3.0, 4.0])
    tied = lumora.find_follow_volume_sum_same_price(times, prices, tie_volumes, filter_ratio=0.01)
    assert_same_floats(tied, [600.0, NAN, NAN, NAN, NAN, NAN, NAN, NAN])


@pytest.mark.parametrize("fn, extra", [
    ("find_follow_volume_sum_same_price", ()),
    ("find_follow_volume_sum_same_price_and_flag", ("flags",)),
    ("mark_follow_groups", ()),
    ("mark_follow_groups_with_flag", ("flags",)),
])
def test_follow_short_arrays_and_empty_input(fn, extra):
    f = getattr(lumora, fn)
    times = np.array([0.0, 1e7, 2e7])
    full = {"prices": np.full(3, 10.0), "volumes": np.full(3, 100.0),
            "flags": np.full(3, 66, dtype=np.int64)}
    for name in ("prices", "volumes") + extra:
        args = dict(full, **{name: full[name][:2]})
        with pytest.raises(ValueError, match=name):
            f(times, args["prices"], args["volumes"], *[args[e] for e in extra])
    empty = np.array([], dtype=float)
    assert f(empty, empty, empty, *[np.array([], dtype=np.int64) for _ in extra]) == []


def test_follow_timeout_returns_all_nan():
    times, prices, volumes, _ = burst_ticks(7, 300)
    assert_same_floats(lumora.find_follow_volume_sum_same_price(times, prices, volumes,
                                                                timeout_seconds=-1.0), [NAN] * 300)
    empty = np.array([], dtype=float)
    assert lumora.find_follow_volume_sum_same_price(empty, empty, empty, timeout_seconds=0.0) == []
    # A generous budget changes nothing.
    assert_same_floats(lumora.find_follow_volume_sum_same_price(times, prices, volumes,
                                                                timeout_seconds=1e6),
                       ref_follow_sum(times, prices, volumes))


# ---------------------------------------------------------------------------------------------
# Half-extreme and half-energy times


def relative(pj, pi):
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(pj - pi) / np.float64(pi))


def choose_target(up, down, direction):
    if direction == "pos":
        return None if up <= 0 else (True, up * 0.5)
    if direction == "neg":
        return None if down <= 0 else (False, -down * 0.5)
    m = max(up, down)
    if m <= 0:
        return "window"
    return (True, m * 0.5) if up > down else (False, -m * 0.5)


def reaches(r, rising, target):
    return r >= target if rising else r <= target


def ref_half_extreme(times, prices, tw, direction):
    secs = [t / 1e9 for t in times]
    p = list(prices)
    n = len(p)
    out = []
    for i in range(n):
        if not finite(p[i]):
            out.append(NAN)
            continue
        window = []
        for j in range(i, n):
            if secs[j] - secs[i] > tw:
                break
            if finite(p[j]):
                window.append(j)
        up = down = 0.0
        for j in window:
            r = relative(p[j], p[i])
            if r > up:
                up = r
            elif r < -down:
                down = -r
        target = choose_target(up, down, direction)
        if target is None:
            out.append(NAN)
        elif target == "window":
            out.append(tw)
        else:
            hit = [j for j in window if reaches(relative(p[j], p[i]), *target)]
            out.append(secs[hit[0]] - secs[i] if hit else tw)
    return out


def ref_bisect_variant(times, prices, tw, direction, variant):
    secs = [t / 1e9 for t in times]
    p = list(prices)
    n = len(p)
    out = []
    for i in range(n):
        if not finite(p[i]):
            out.append(NAN)
            continue
        end = i + 1
        while end < n and not (secs[end] - secs[i] > tw or math.isnan(secs[end] - secs[i])):
            end += 1
        if end == i + 1:
            out.append(tw)
            continue
        up = down = 0.0
        if p[i] != 0:
            for j in range(i + 1, end):
                if finite(p[j]):
                    r = relative(p[j], p[i])
                    if r > up:
                        up = r
                    elif r < -down:
                        down = -r
        target = choose_target(up, down, direction)
        if target is None:
            out.append(NAN)
            continue
        if target == "window":
            out.append(tw)
            continue
        rising, value = target
        lo, hi, found = i + 1, end - 1, None
        while lo <= hi:
            mid = (lo + hi) // 2
            if not finite(p[mid]):
                if variant == "super" and not rising:
                    hi = mid - 1
                else:
                    lo = mid + 1
                continue
            if reaches(relative(p[mid], p[i]), rising, value):
                found, hi = mid, mid - 1
            else:
                lo = mid + 1
        if found is None and variant == "super":
            found = next((j for j in range(i + 1, end)
                          if finite(p[j]) and reaches(relative(p[j], p[i]), rising, value)), None)
        out.append(tw if found is None else secs[found] - secs[i])
    return out


def ref_half_energy(times, prices, tw, direction):
    secs = [t / 1e9 for t in times]
    p = list(prices)
    n = len(p)
    out = []
    for i in range(n):
        if not finite(p[i]):
            out.append(NAN)
            continue
        if i == n - 1:
            out.append(0.0)
            continue
        end = next((j for j in range(i + 1, n)
                    if (secs[j] - secs[i] >= tw or math.isnan(secs[j] - secs[i])) and finite(p[j])),
                   None)
        if end is None:
            out.append(0.0)
            continue
        d = p[end] - p[i]
        if (direction == "pos" and d <= 0) or (direction == "neg" and d >= 0):
            out.append(0.0)
            continue
        energy = abs(d) / p[i]
        if energy <= 0:
            out.append(0.0)
            continue
        entry = tw
        for k in range(i + 1, n):
            if secs[k] - secs[i] > tw:
                break
            if finite(p[k]) and abs(p[k] - p[i]) / p[i] >= energy * 0.5:
                entry = secs[k] - secs[i]
                break
        out.append(entry)
    return out


def price_path(seed, n, bad=0.04, nan_times=False):
    """Random-walk prices on ascending nanosecond times with equal and exact-window gaps."""
    rng = np.random.default_rng(seed)
    gaps = rng.choice([0, 10**8, 2 * 10**8, 5 * 10**8, 10**9, 3 * 10**9], size=n)
    times = (10**12 + np.cumsum(gaps)).astype(float)
    prices = np.round(10.0 + np.cumsum(rng.choice([-0.02, -0.01, 0.0, 0.01, 0.02], size=n)), 2)
    mask = rng.random(n) < bad
    prices[mask] = rng.choice([np.nan, np.inf, -np.inf], size=int(mask.sum()))
    if nan_times:
        times[rng.random(n) < 0.02] = np.nan
    return times, prices


DIRECTIONS = ["ignore", "pos", "neg", "POS"]


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("seed, tw, nan_times", [
    (11, 1.0, False), (12, 2.5, True), (13, -1.0, False), (14, 30.0, False), (15, 30.0, True),
    (16, NAN, False),  # no difference exceeds a NaN window: every window runs to the end
])
def test_half_extreme_functions_match_their_definitions(direction, seed, tw, nan_times):
    # Whole-series windows make the plain-Python references quadratic; keep that case short.
    times, prices = price_path(seed, 150 if math.isnan(tw) else 600, nan_times=nan_times)
    assert_same_floats(lumora.find_half_extreme_time(times, prices, tw, direction),
                       ref_half_extreme(times, prices, tw, direction))
    assert_same_floats(lumora.fast_find_half_extreme_time(times, prices, tw, direction),
                       ref_bisect_variant(times, prices, tw, direction, "fast"))
    assert_same_floats(lumora.super_find_half_extreme_time(times, prices, tw, direction),
                       ref_bisect_variant(times, prices, tw, direction, "super"))
    assert_same_floats(lumora.find_half_energy_time(times, prices, tw, direction),
                       ref_half_energy(times, prices, tw, direction))


def test_half_extreme_variants_differ_where_bisection_misses():
    # Within the window the price rises to +10 % and falls back: qualification is not monotone,
    # so the variants' bisection can land on a later crossing (or miss it) while the reference
    # takes the first one.
    times = np.arange(8) * 1e8
    prices = np.array([100.0, 106.0, 101.0, 101.0, 110.0, 101.0, 101.0, 101.0])
    ref = lumora.find_half_extreme_time(times, prices, 1.0)
    fast = lumora.fast_find_half_extreme_time(times, prices, 1.0)
    sup = lumora.super_find_half_extreme_time(times, prices, 1.0)
    assert ref[0] == pytest.approx(0.1)
    assert fast[0] == pytest.approx(0.4)  # bisection meets row 4 first and never row 1
    assert sup[0] == pytest.approx(0.4)
    # A falling search that meets a NaN in the middle: fast moves right, super moves left.
    prices = np.array([100.0, 97.0, 94.0, np.nan, 100.0, 100.0])
    fast = lumora.fast_find_half_extreme_time(times[:6], prices, 1.0, "neg")
    sup = lumora.super_find_half_extreme_time(times[:6], prices, 1.0, "neg")
    assert fast[0] == 1.0  # rows right of the NaN never qualify
    assert sup[0] == pytest.approx(0.1)
    assert_same_floats(fast, ref_bisect_variant(times[:6], prices, 1.0, "neg", "fast"))
    assert_same_floats(sup, ref_bisect_variant(times[:6], prices, 1.0, "neg", "super"))


def test_half_extreme_example_ties_and_last_row():
    times = np.array([1.0, 1.1, 1.2, 1.3]) * 1e9
    prices = np.array([10.0, 10.2, 10.5, 10.3])
    for f in (lumora.find_half_extreme_time, lumora.fast_find_half_extreme_time,
              lumora.super_find_half_extreme_time):
        assert f(times, prices, time_window=1.0)[0] == pytest.approx(0.2)
    # Equal rise and fall: the fall is searched.
    tie = np.array([10.0, 11.0, 9.0, 10.0])
    assert lumora.find_half_extreme_time(times, tie, 1.0)[0] == pytest.approx(0.2)
    # Last row: no move. Reference: NaN for pos/neg; variants keep the window; energy 0.
    for direction, ref_last in [("ignore", 1.0), ("pos", NAN), ("neg", NAN)]:
        assert_same_floats(lumora.find_half_extreme_time(times, prices, 1.0, direction)[-1:],
                           [ref_last])
        assert lumora.fast_find_half_extreme_time(times, prices, 1.0, direction)[-1] == 1.0
        assert lumora.super_find_half_extreme_time(times, prices, 1.0, direction)[-1] == 1.0
    assert lumora.find_half_energy_time(times, prices, 1.0)[-1] == 0.0


def test_half_extreme_zero_base_price():
    times = np.array([0.0, 1e8, 2e8])
    prices = np.array([0.0, 1.0, 2.0])
    # The reference divides by zero (infinite rise, reached at the first row after a move).
    assert lumora.find_half_extreme_time(times, prices, 1.0)[0] == pytest.approx(0.1)
    # The variants take every change as 0.
    assert lumora.fast_find_half_extreme_time(times, prices, 1.0)[0] == 1.0
    assert_same_floats(lumora.super_find_half_extreme_time(times, prices, 1.0, "pos")[:1], [NAN])


def test_half_energy_cases():
    t = np.array([0.0, 0.5, 1.0, 1.5]) * 1e9
    # End row exactly one window later: crossing at row 1.
    assert lumora.find_half_energy_time(t, np.array([8.0, 9.0, 10.0, 10.0]), 1.0)[:2] == [0.5, 0.5]
    # Flat end: 0; series ends before the window: 0.
    assert lumora.find_half_energy_time(t, np.array([8.0, 9.0, 8.0, 8.0]), 1.0)[0] == 0.0
    assert lumora.find_half_energy_time(t, np.array([8.0, 9.0, 10.0, 10.0]), 5.0) == [0.0] * 4
    # End row beyond the window and no earlier half move: the window.
    t2 = np.array([0.0, 0.5, 3.0]) * 1e9
    assert lumora.find_half_energy_time(t2, np.array([8.0, 8.0, 10.0]), 1.0)[0] == 1.0
    # Direction filters the sign of the final change; the search uses the absolute change.
    falling = np.array([10.0, 9.0, 8.0, 8.0])
    assert lumora.find_half_energy_time(t, falling, 1.0, "pos")[0] == 0.0
    assert lumora.find_half_energy_time(t, falling, 1.0, "neg")[0] == 0.5


HALF_FUNCTIONS = ["find_half_extreme_time", "fast_find_half_extreme_time",
                  "super_find_half_extreme_time", "find_half_energy_time"]


@pytest.mark.parametrize("fn", HALF_FUNCTIONS)
def test_half_functions_timeouts_short_prices_and_empty(fn):
    f = getattr(lumora, fn)
    times, prices = price_path(21, 1200)
    assert_same_floats(f(times, prices, 1.0, "ignore", -1.0), [NAN] * 1200)
    assert_same_floats(f(times, prices, 1.0, "ignore", 1e6), f(times, prices, 1.0))
    assert f(np.array([]), np.array([])) == []
    assert f(np.array([]), np.array([]), timeout_seconds=-1.0) == []
    with pytest.raises(ValueError, match="prices"):
        f(times, prices[:-1])
    bad = np.array([np.nan, np.inf, 10.0])
    assert_same_floats(f(np.array([0.0, 1e8, 2e8]), bad, 1.0)[:2], [NAN, NAN])


LONG_WINDOWS = """
import sys
import numpy as np
import lumora
fn, n = sys.argv[1], int(sys.argv[2])
# Times that fall back every six rows keep the windows of half the rows open to the end.
times = np.resize([1e9, 1.05e9, 1.08e9, 1.15e9, 1.2e9, 1.3e9], n).astype(float)
prices = np.resize([10.0, 10.0, 10.2, 11.0, 10.0, 9.8], n)
if fn == "find_follow_volume_sum_same_price":
    out = lumora.find_follow_volume_sum_same_price(times, prices, np.ones(n), 0.2,
                                                   timeout_seconds=0.2)
else:
    out = getattr(lumora, fn)(times, prices, 0.2, "ignore", 0.2)
print(len(out), sum(x == x for x in out))
"""


@pytest.mark.parametrize("fn", HALF_FUNCTIONS + ["find_follow_volume_sum_same_price"])
def test_budget_ends_long_window_scans(fn):
    # A whole pass over this input is quadratic, minutes of work, while the budget outlasts the
    # linear setup: the budget must end the scans once it runs out and give the expired result.
    # The subprocess limit only catches a call that goes on scanning regardless.
    n = 1_000_000
    done = subprocess.run([sys.executable, "-c", LONG_WINDOWS, fn, str(n)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(n), "0"]  # n entries, none of them a number


def test_super_half_extreme_same_for_any_pool_size(tmp_path):
    times, prices = price_path(31, 20000)
    np.save(tmp_path / "t.npy", times)
    np.save(tmp_path / "p.npy", prices)
    script = (
        "import json, sys, numpy as np, lumora\n"
        f"t = np.load({str(tmp_path / 't.npy')!r}); p = np.load({str(tmp_path / 'p.npy')!r})\n"
        "out = [lumora.super_find_half_extreme_time(t, p, 2.0, d) for d in ('ignore', 'neg')]\n"
        "print(json.dumps([[None if x != x else x for x in r] for r in out]))\n")
    results = []
    for threads in ("1", "2", "5"):
        env = dict(os.environ, LUMORA_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                              text=True, check=True)
        results.append(json.loads(done.stdout))
    assert results[0] == results[1] == results[2]
    expected = ref_bisect_variant(times, prices, 2.0, "ignore", "super")
    assert results[0][0] == [None if math.isnan(x) else x for x in expected]


# ---------------------------------------------------------------------------------------------
# Order contamination


def ref_contamination(exchtime, order, volume, top_percentile=10.0, tws=1.0, parallel=False):
    e, o, vol = (list(map(int, a)) for a in (exchtime, order, volume))
    n = len(e)
    w = 0 if math.isnan(tws) else math.trunc(tws * 1e9)
    totals = {}
    for r in range(n):
        totals[o[r]] = totals.get(o[r], 0) + vol[r]
    if not totals:
        return []
    p = top_percentile / 100
    if not p <= 1:
        p = 1.0
    p = max(p, 0.01)
    k = min(len(totals), max(1, math.ceil(len(totals) * p)))
    threshold = sorted(totals.values(), reverse=True)[k - 1]
    large = [r for r in range(n) if totals[o[r]] >= threshold]
    lt = [e[r] for r in large]
    result = list(o)
    for r in range(n):
        if totals[o[r]] >= threshold:
            continue
        t, lo, hi = e[r], e[r] - w, e[r] + w
        if parallel:
            start = 0
        else:
            ub = bisect.bisect_right(lt, lo)
            start = ub - 1 if ub > 0 and lt[ub - 1] == lo else ub
        best = None
        for j in range(start, len(lt)):
            if lt[j] < lo:
                continue
            if lt[j] > hi:
                break
            if best is None or abs(t - lt[j]) < abs(t - lt[best]):
                best = j
        if best is not None:
            result[r] = o[large[best]]
    return result


def order_flow(seed, n, shuffle=False):
    rng = np.random.default_rng(seed)
    exchtime = 10**15 + np.cumsum(rng.choice([0, 10**6, 2 * 10**6, 5 * 10**6], size=n))
    orders = rng.integers(1, n // 4, size=n)
    orders[rng.random(n) < 0.3] = 0  # no order on this side
    volume = rng.choice([100, 200, 1000, 5000], size=n, p=[0.5, 0.3, 0.15, 0.05])
    if shuffle:
        part = rng.permutation(n)[: n // 5]
        exchtime[part] = exchtime[rng.permutation(part)]
    return exchtime.astype(np.int64), orders.astype(np.int64), volume.astype(np.int64)


CONTAMINATION = [("order_contamination", False), ("order_contamination_parallel", True)]


@pytest.mark.parametrize("fn, parallel", CONTAMINATION)
@pytest.mark.parametrize("seed, top, tws, shuffle", [
    (41, 10.0, 0.003, False), (42, 25.0, 0.002, False), (43, 0.0, 0.01, False),
    (44, 100.0, 0.003, False), (45, 10.0, 0.0, False), (46, 10.0, 0.003, True),
    (47, float("nan"), 0.003, False), (48, 10.0, float("nan"), False),
])
def test_contamination_matches_reference(fn, parallel, seed, top, tws, shuffle):
    exchtime, order, volume = order_flow(seed, 500, shuffle)
    got = getattr(lumora, fn)(exchtime, order, volume, top, tws)
    assert isinstance(got, np.ndarray) and got.dtype == np.int64 and got.flags.writeable
    assert got.flags.owndata and not np.shares_memory(got, order)
    expected = ref_contamination(exchtime, order, volume, top, tws, parallel)
    assert got.tolist() == expected
    if top == 10.0 and tws > 0 and not shuffle:
        assert (got != order).sum() > 20  # the data does contaminate


@pytest.mark.parametrize("small_rows_in_order", [True, False])
def test_parallel_contamination_on_many_rows(small_rows_in_order):
    # Enough rows for the parallel search to split them into blocks; the large trades are in
    # time order, the other rows in time order or not. Reference: for ascending large-trade
    # times the candidates of a row are one slice of them, and the strictly closest (the
    # earliest on equal distance) is the first minimum of the distances.
    rng = np.random.default_rng(50)
    exchtime, order, volume = order_flow(49, 40_000)
    exchtime = np.sort(exchtime + rng.integers(0, 997, exchtime.size))
    uniq, inverse = np.unique(order, return_inverse=True)
    totals = np.bincount(inverse, weights=volume).astype(np.int64)
    k = math.ceil(len(uniq) * 0.1)
    threshold = np.sort(totals)[::-1][k - 1]
    large = totals[inverse] >= threshold
    if not small_rows_in_order:
        small = np.flatnonzero(~large)
        exchtime[small] = exchtime[rng.permutation(small)]
    w = 4_000_000
    got = lumora.order_contamination_parallel(exchtime, order, volume, 10.0, w / 1e9)
    lt, lo_orders = exchtime[large], order[large]
    expected = order.copy()
    for r in np.flatnonzero(~large):
        t = exchtime[r]
        a, b = np.searchsorted(lt, t - w, "left"), np.searchsorted(lt, t + w, "right")
        if a < b:
            expected[r] = lo_orders[a + np.argmin(np.abs(lt[a:b] - t))]
    assert (expected != order).sum() > 1000
    assert got.tolist() == expected.tolist()


@pytest.mark.parametrize("fn, parallel", CONTAMINATION)
def test_contamination_window_ties_and_threshold(fn, parallel):
    f = getattr(lumora, fn)
    s = 10**9
    # Order 7 is large; small trades exactly one window away are relabelled, one ns further not.
    exchtime = np.array([0, 4 * s, 5 * s, 6 * s, 6 * s + 1, 10 * s], dtype=np.int64)
    order = np.array([1, 3, 7, 2, 4, 5], dtype=np.int64)
    volume = np.array([1, 1, 100, 1, 1, 1], dtype=np.int64)
    got = f(exchtime, order, volume, 10.0, 1.0)
    assert got.tolist() == [1, 7, 7, 7, 4, 5]
    # Equal distance before and after: the earlier large trade wins.
    et = np.array([0, s // 2, s], dtype=np.int64)
    assert f(et, np.array([8, 1, 9]), np.array([50, 1, 50]), 50.0).tolist() == [8, 8, 9]
    # Ties at the threshold: totals 50, 30, 30, 10 with k = 2 make three orders large.
    et = np.array([0, 10 * s, 20 * s, 20 * s + 1], dtype=np.int64)
    got = f(et, np.array([1, 2, 3, 4]), np.array([50, 30, 30, 10]), 50.0)
    assert got.tolist() == [1, 2, 3, 3]
    # Several large trades exactly one window before: sequential takes the last, parallel the first.
    et = np.array([0, 0, s], dtype=np.int64)
    got = f(et, np.array([5, 6, 1]), np.array([10, 10, 1]), 50.0)
    assert got.tolist() == ([5, 6, 5] if parallel else [5, 6, 6])
    # A single order is the only, hence large, order.
    assert f(et, np.array([3, 3, 3]), np.array([1, 2, 3])).tolist() == [3, 3, 3]


@pytest.mark.parametrize("fn", [name for name, _ in CONTAMINATION])
def test_contamination_lengths_and_empty(fn):
    f = getattr(lumora, fn)
    a = np.arange(3, dtype=np.int64)
    for args in [(a, a[:2], a), (a, a, a[:2]), (a[:2], a, a)]:
        with pytest.raises(ValueError, match="^输入数组长度不一致$"):
            f(*args)
    empty = np.array([], dtype=np.int64)
    got = f(empty, empty, empty)
    assert isinstance(got, np.ndarray) and got.dtype == np.int64 and got.size == 0
