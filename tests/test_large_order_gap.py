"""calculate_large_order_nearby_small_order_time_gap, checked against a slow plain-Python version
that scans row by row exactly as the definition reads."""
import itertools
import math

import numpy as np
import pytest

import lumora

NAN = float("nan")
gap = lumora.calculate_large_order_nearby_small_order_time_gap


def nan_last(x):
    return (math.isnan(x), 0.0 if math.isnan(x) else x)


def capped_index(x, n):
    if not x > 0:
        return 0
    return n - 1 if x >= n - 1 else int(x)


def ref_gap(volumes, exchtimes, large_q, small_q, near, exclude_same_time=False,
            order_type="small", flags=None, flag_filter="ignore", only_after=False,
            large_to_large=False):
    v = [float(x) for x in volumes]
    n = len(v)
    if n == 0:
        return []
    t = [float(x) / 1e9 for x in exchtimes]
    f = [0] * n if flags is None else [int(x) for x in flags]
    # NaN volumes are missing values: the quantiles rank the m numbers only.
    ordered = sorted(x for x in v if not math.isnan(x))
    m = len(ordered)
    large = ordered[capped_index(float(np.ceil(large_q * m)), m)] if m else NAN
    small = ordered[capped_index(float(np.floor(small_q * m)), m)] if m else NAN
    is_large = [x >= large for x in v]

    def target(k):
        if large_to_large:
            return is_large[k]
        if order_type == "mid":
            return small < v[k] < large
        if order_type == "full":
            return v[k] < large
        return v[k] <= small

    def counts(k, i):
        if not target(k):
            return False
        if flag_filter == "same" and f[k] != f[i]:
            return False
        if flag_filter == "diff" and f[k] == f[i]:
            return False
        return not (exclude_same_time and t[k] == t[i])

    out = [NAN] * n
    for i in range(n):
        if not is_large[i]:
            continue
        gaps = []
        scans = [range(i + 1, n)] if only_after else [range(i - 1, -1, -1), range(i + 1, n)]
        for scan in scans:
            taken = 0
            for k in scan:
                if counts(k, i):
                    gaps.append(abs(t[k] - t[i]))
                    taken += 1
                    if taken >= near:
                        break
        if not gaps:
            continue
        gaps.sort(key=nan_last)
        take = min(len(gaps), near)
        if take == 0:
            continue
        total = -0.0
        for g in gaps[:take]:
            total += g
        out[i] = total / take
    return out


def assert_same(actual, expected):
    assert isinstance(actual, list)
    np.testing.assert_array_equal(np.array(actual, dtype=float), np.array(expected, dtype=float))


def ticks(seed, n=160, sorted_times=True, nan=True):
    """Bursts of trades at one nanosecond, volumes on a few lots (ties at the thresholds), flags
    66/83 in runs; optionally a NaN volume and a NaN time."""
    rng = np.random.default_rng(seed)
    times = 1e18 + np.cumsum(rng.choice([0.0, 0.0, 0.0, 1e6, 5e8, 2e9], size=n))
    volumes = rng.choice([100.0, 100.0, 200.0, 300.0, 500.0, 2000.0, 9000.0], size=n)
    flags = np.where(rng.random(n) < 0.5, 66, 83)
    flags = np.where(rng.random(n) < 0.6, np.roll(flags, 1), flags).astype(np.int64)
    if nan:
        volumes[rng.integers(0, n)] = NAN
        times[rng.integers(0, n)] = NAN
    if not sorted_times:
        times = rng.permutation(times)
    return volumes, times, flags


OPTIONS = list(itertools.product(["small", "mid", "full", "tiny"], ["ignore", "same", "diff"],
                                 [False, True], [False, True], [False, True]))


@pytest.mark.parametrize("seed, sorted_times", [(1, True), (2, True), (3, False)])
@pytest.mark.parametrize("quantiles", [(0.9, 0.3), (0.7, 0.0), (0.95, 0.6)])
def test_matches_reference(seed, sorted_times, quantiles):
    volumes, times, flags = ticks(seed, sorted_times=sorted_times)
    for order_type, flag_filter, exclude, only_after, large_to_large in OPTIONS:
        for near in (0, 1, 3):
            kwargs = dict(exclude_same_time=exclude, order_type=order_type, flags=flags,
                          flag_filter=flag_filter, only_after=only_after,
                          large_to_large=large_to_large)
            expected = ref_gap(volumes, times, *quantiles, near, **kwargs)
            assert_same(gap(volumes, times, *quantiles, near, **kwargs), expected)


def test_large_near_number_averages_everything_collected():
    volumes, times, flags = ticks(4, nan=False)
    for near in (10**6, 2**32, 2**40, 2**63 - 1):
        expected = ref_gap(volumes, times, 0.9, 0.5, near, flags=flags, flag_filter="diff")
        assert_same(gap(volumes, times, 0.9, 0.5, near, flags=flags, flag_filter="diff"),
                    expected)
    assert any(math.isfinite(x) for x in expected)


def test_strided_and_reversed_views():
    volumes, times, flags = ticks(5, nan=False)
    expected = gap(volumes[::-1].copy(), times[::-1].copy(), 0.8, 0.4, 2, flags=flags[::-1].copy())
    assert_same(gap(volumes[::-1], times[::-1], 0.8, 0.4, 2, flags=flags[::-1]), expected)
    wide = np.repeat(volumes, 2)[::2]
    assert_same(gap(wide, times, 0.8, 0.4, 2), gap(volumes, times, 0.8, 0.4, 2))


def test_known_values():
    volumes = np.array([100.0, 100.0, 1000.0, 100.0, 100.0])
    secs = np.array([0.0, 2.0, 3.0, 5.0, 8.0])
    # gaps 1 and 3 before, 2 and 5 after: the two smallest are 1 and 2
    assert_same(gap(volumes, secs * 1e9, 0.8, 0.5, 2), [NAN, NAN, 1.5, NAN, NAN])
    assert_same(gap(volumes, secs * 1e9, 0.8, 0.5, 2, only_after=True), [NAN, NAN, 3.5, NAN, NAN])
    # near_number 0: one neighbour is scanned per side, but nothing is averaged
    assert_same(gap(volumes, secs * 1e9, 0.8, 0.5, 0), [NAN] * 5)
    # a small trade at the large trade's own nanosecond is skipped, the scan goes on
    same = np.array([0.0, 3.0, 3.0, 5.0, 8.0]) * 1e9
    assert_same(gap(volumes, same, 0.8, 0.5, 1), [NAN, NAN, 0.0, NAN, NAN])
    # (3 s back to row 0, 2 s on to row 3: the nearest is 2 s)
    assert_same(gap(volumes, same, 0.8, 0.5, 1, exclude_same_time=True), [NAN, NAN, 2.0, NAN, NAN])
    # the last row with only_after has nothing after it
    last = np.array([100.0, 100.0, 100.0, 100.0, 1000.0])
    assert_same(gap(last, secs * 1e9, 0.8, 0.5, 2, only_after=True), [NAN] * 5)


def test_flag_filters_without_flags():
    volumes, times, _ = ticks(6, nan=False)
    assert all(math.isnan(x) for x in gap(volumes, times, 0.8, 0.5, 3, flag_filter="diff"))
    assert_same(gap(volumes, times, 0.8, 0.5, 3, flag_filter="same"),
                gap(volumes, times, 0.8, 0.5, 3))


def test_small_quantile_zero_takes_only_minimum_volume():
    volumes = np.array([50.0, 100.0, 50.0, 5000.0, 100.0, 100.0, 50.0])
    times = np.arange(7.0) * 1e9
    # the 50-lot trades are at 0, 2 and 6 s; the large one at 3 s
    assert_same(gap(volumes, times, 0.8, 0.0, 5), [NAN, NAN, NAN, (1 + 3 + 3) / 3, NAN, NAN, NAN])


@pytest.mark.parametrize("args, message", [
    ((np.ones(3), np.ones(2)), "^volumes和exchtimes的长度必须一致$"),
    ((np.ones(3), np.ones(3), 0.9, 0.1, 2, False, "small", np.zeros(2, dtype=np.int64)),
     "^flags的长度必须与volumes和exchtimes一致$"),
    ((np.ones(3), np.ones(3), 0.9, 0.1, -1), "near_number"),
])
def test_bad_input(args, message):
    args = args + (0.9, 0.1, 2)[len(args) - 2:] if len(args) < 5 else args
    with pytest.raises(ValueError, match=message):
        gap(*args)


def test_empty_volumes_return_empty_whatever_else():
    assert gap(np.array([]), np.ones(4), 0.9, 0.1, -5, flags=np.zeros(7, dtype=np.int64)) == []


def test_nan_volumes_are_missing_values():
    # Three numbers: the 0.99 quantile is the largest of them, not the NaN.
    volumes = np.array([100.0, NAN, 1000.0, 100.0])
    times = np.array([0.0, 1.0, 2.0, 4.0]) * 1e9
    assert_same(gap(volumes, times, 0.99, 0.0, 2), [NAN, NAN, 2.0, NAN])
    assert all(math.isnan(x) for x in gap(np.full(3, NAN), times[:3], 0.5, 0.5, 2))
