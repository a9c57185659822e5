"""trade_peak_analysis, checked against a slow plain-Python version that compares every candidate
with every row, on ascending times (the time-ordered search) and on shuffled times (the pairwise
comparison)."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora

NAN = float("nan")
EPS = 2.220446049250313e-16
SEC = 10**9
NAMES = ["小峰成交量总和比值", "小峰平均成交量比值", "小峰个数", "时间间隔均值秒", "成交量时间相关系数",
         "DTW距离", "成交量变异系数", "成交量偏度", "成交量峰度", "成交量趋势", "成交量自相关",
         "时间变异系数", "时间偏度", "时间峰度", "时间趋势", "时间自相关"]


# ---------------------------------------------------------------------------------------------
# Reference


def seq_sum(xs):
    acc = -0.0
    for x in xs:
        acc += x
    return acc


def window_nanos(seconds):
    ns = seconds * 1e9
    if math.isnan(ns):
        return 0
    return max(-(2**63), min(2**63 - 1, int(ns))) if math.isfinite(ns) else (
        2**63 - 1 if ns > 0 else -(2**63))


def pearson(a, b):
    ma, mb = seq_sum(a) / len(a), seq_sum(b) / len(b)
    sab = seq_sum((x - ma) * (y - mb) for x, y in zip(a, b))
    saa = seq_sum((x - ma) * (x - ma) for x in a)
    sbb = seq_sum((y - mb) * (y - mb) for y in b)
    if saa < EPS or sbb < EPS:
        return 0.0
    return sab / (math.sqrt(saa) * math.sqrt(sbb))


def moments(x):
    n = len(x)
    mu = seq_sum(x) / n
    s = math.sqrt(seq_sum((v - mu) * (v - mu) for v in x) / (n - 1)) if n >= 2 else 0.0
    cv = s / mu if abs(mu) > EPS else 0.0
    skew = kurt = 0.0
    if n >= 3 and s >= EPS:
        z = [(v - mu) / s for v in x]
        skew = (seq_sum(q * q * q for q in z) / n) * math.sqrt(n * (n - 1.0)) / (n - 2.0)
        if n >= 4:
            s4 = seq_sum((q * q) * (q * q) for q in z) / n
            kurt = ((n + 1.0) * s4 - 3.0 * (n - 1.0)) * (n - 1.0) / ((n - 2.0) * (n - 3.0))
    trend = pearson(x, [float(k) for k in range(n)]) if n >= 2 else 0.0
    auto = pearson(x[:-1], x[1:]) if n >= 3 else 0.0
    return [cv, skew, kurt, trend, auto]


def nanmin(*xs):
    numbers = [x for x in xs if not math.isnan(x)]
    return min(numbers) if numbers else NAN


def dtw(a, b):
    m = len(a)
    d = [[0.0] * m for _ in range(m)]
    for i in range(m):
        for j in range(m):
            cost = abs(a[i] - b[j])
            if i == 0 and j == 0:
                d[i][j] = cost
            elif i == 0:
                d[i][j] = d[i][j - 1] + cost
            elif j == 0:
                d[i][j] = d[i - 1][j] + cost
            else:
                d[i][j] = cost + nanmin(d[i - 1][j], d[i][j - 1], d[i - 1][j - 1])
    return d[m - 1][m - 1]


def features(v, t, peak_volume):
    n = len(v)
    if n == 0:
        return [0.0] * 16
    distance = dtw(v, t) if n <= 100 else math.sqrt(seq_sum((x - y) * (x - y) for x, y in zip(v, t)))
    return ([seq_sum(v) / peak_volume, seq_sum(v) / n / peak_volume, float(n), seq_sum(t) / n,
             pearson(v, t) if n >= 2 else 0.0, distance] + moments(v) + moments(t))


def ref_peaks(exchtime, volume, flag, tier1, tier2, time_window, flag_different, with_forth):
    t = [int(x) for x in exchtime]
    v = [float(x) for x in volume]
    f = [int(x) for x in flag]
    n = len(t)
    if n == 0:
        return np.zeros((0, 16))
    w = window_nanos(time_window)
    # NaN volumes are missing values: the tiers rank the m numbers only.
    ordered = sorted((x for x in v if not math.isnan(x)), reverse=True)
    m = len(ordered)
    if m == 0:
        return np.zeros((0, 16))

    def threshold(tier):
        x = float(np.floor(tier * m))
        return ordered[0 if not x > 0 else (m - 1 if x >= m - 1 else int(x))]

    th1, th2 = threshold(tier1), threshold(tier2)
    peaks = [i for i in range(n) if v[i] >= th1 and not any(
        j != i and abs(t[j] - t[i]) <= w and v[j] > v[i] for j in range(n))]
    rows = []
    for p in peaks:
        vs, ts = [], []
        for j in range(n):
            d = abs(t[j] - t[p])
            if d > w or not v[j] >= th2:
                continue
            if not with_forth and not t[j] > t[p]:
                continue
            if flag_different and f[j] == f[p]:
                continue
            vs.append(v[j])
            ts.append(d / 1e9)
        rows.append(features(vs, ts, v[p]))
    return np.array(rows, dtype=float).reshape(-1, 16)


def assert_features(actual, expected):
    matrix, names = actual
    assert names == NAMES
    assert isinstance(matrix, np.ndarray) and matrix.dtype == np.float64
    assert matrix.shape == expected.shape
    np.testing.assert_allclose(matrix, expected, rtol=1e-12, atol=1e-12, equal_nan=True)


# ---------------------------------------------------------------------------------------------
# Data: bursts of trades at one nanosecond, volumes on a few lots (many equal peaks), a NaN
# volume; times ascending or shuffled.


def trades(seed, n=220, ascending=True, nan=True):
    rng = np.random.default_rng(seed)
    times = 34_200 * 10**9 + np.cumsum(rng.choice([0, 0, 10**6, 3 * 10**8, 10**9, 4 * 10**9], size=n))
    volumes = rng.choice([100.0, 200.0, 300.0, 800.0, 2000.0, 5000.0, 5000.0], size=n,
                         p=[0.3, 0.2, 0.2, 0.12, 0.1, 0.04, 0.04])
    volumes += rng.choice([0.0, 0.5], size=n, p=[0.9, 0.1])
    if nan:
        volumes[rng.integers(0, n)] = NAN
    flags = np.where(rng.random(n) < 0.5, 66, 83).astype(np.int32)
    if not ascending:
        times = rng.permutation(times)
    return times.astype(np.int64), volumes, flags


CASES = [  # top_tier1, top_tier2, time_window
    (0.05, 0.4, 3.0),
    (0.1, 0.8, 0.5),
    (0.02, 1.0, 30.0),
    (1.5, 0.3, 0.0),  # every row a candidate; a zero window holds the same nanosecond only
    (0.1, 0.5, -1.0),  # a negative window holds nothing: every candidate is a peak, no small peaks
]


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("tier1, tier2, window", CASES)
def test_matches_quadratic_reference(ascending, seed, tier1, tier2, window):
    t, v, f = trades(seed, ascending=ascending)
    for flag_different in (False, True):
        for with_forth in (False, True):
            args = (t, v, f, tier1, tier2, window, flag_different, with_forth)
            expected = ref_peaks(*args)
            assert_features(lumora.trade_peak_analysis(*args), expected)
    assert len(expected) > 0


def test_many_small_peaks_use_euclidean_distance():
    # A long window over heavy trades gives peaks with well over 100 small peaks.
    t, v, f = trades(3, n=260, nan=False)
    for ascending_times in (t, np.random.default_rng(0).permutation(t)):
        args = (ascending_times, v, f, 0.01, 1.0, 1e6, False, True)
        expected = ref_peaks(*args)
        assert expected[:, 2].max() > 100
        assert_features(lumora.trade_peak_analysis(*args), expected)


def test_extreme_times_do_not_overflow():
    t = np.array([-(2**63), -5, 0, 7, 2**63 - 1], dtype=np.int64)
    v = np.array([500.0, 100.0, 900.0, 300.0, 900.0])
    f = np.array([66, 83, 66, 83, 66], dtype=np.int32)
    for times in (t, t[::-1].copy()):
        for window in (1e300, 9.3e9, 1e-9):
            args = (times, v, f, 0.4, 1.0, window, False, True)
            assert_features(lumora.trade_peak_analysis(*args), ref_peaks(*args))


def known(exchtime, volume, flag, tier1, tier2, window, flag_different=False, with_forth=False):
    out, names = lumora.trade_peak_analysis(
        np.array(exchtime, dtype=np.int64), np.array(volume, dtype=float),
        np.array(flag, dtype=np.int32), tier1, tier2, window, flag_different, with_forth)
    assert names == NAMES
    return out


def test_known_features():
    # Two equal top volumes within one window are both peaks; the later one is the only small
    # peak of the earlier one: count 1, distance 1 s, DTW |900 - 1|, every shape statistic 0.
    out = known([0, SEC, 2 * SEC], [900, 900, 100], [66, 66, 66], 0.0, 0.0, 10.0)
    assert out.shape == (2, 16)
    np.testing.assert_array_equal(out[0], [1.0, 1.0, 1.0, 1.0, 0.0, 899.0] + [0.0] * 10)
    np.testing.assert_array_equal(out[1], [0.0] * 16)
    # with_forth: the peak is its own first small peak, at distance 0.
    out = known([0, SEC, 2 * SEC], [100, 900, 300], [66, 83, 66], 0.0, 0.5, 10.0, with_forth=True)
    np.testing.assert_allclose(out[0, :4], [1200 / 900, 600 / 900, 2.0, 0.5])
    # flag_different drops the peak itself and same-flag trades.
    out = known([0, SEC, 2 * SEC], [100, 900, 300], [83, 83, 66], 0.0, 1.0, 10.0, True, True)
    np.testing.assert_allclose(out[0, :4], [300 / 900, 300 / 900, 1.0, 1.0])
    # top_tier1 of 1 or more: every row is a candidate (the smallest volume is the threshold).
    out = known([0, 100 * SEC, 200 * SEC], [100, 900, 300], [66, 66, 66], 1.0, 1.0, 10.0)
    assert out.shape == (3, 16)


def test_nan_volumes_are_missing_values():
    # NaN volumes take no part in the ranking: with top_tier1 >= 1 every number is a candidate.
    out = known([0, 100 * SEC, 200 * SEC, 300 * SEC], [100, NAN, 900, 300], [66] * 4, 2.0, 1.0, 10.0)
    assert out.shape == (3, 16)
    # A NaN neighbour never outweighs a candidate, nor counts as a small peak.
    out = known([0, SEC, 2 * SEC], [900, NAN, 300], [66] * 3, 0.0, 1.0, 10.0)
    np.testing.assert_allclose(out[0, :4], [300 / 900, 300 / 900, 1.0, 2.0])


@pytest.mark.parametrize("exchtime, volume, flag", [
    ([], [1.0, 2.0], [66]),  # empty exchtime: the other arrays are not looked at
    ([0, 1, 2], [NAN, NAN, NAN], [66, 66, 66]),  # no number, so no threshold and no candidate
])
def test_empty_results_have_sixteen_columns(exchtime, volume, flag):
    out = known(exchtime, volume, flag, 0.1, 0.5, 1.0)
    assert out.shape == (0, 16) and out.dtype == np.float64


@pytest.mark.parametrize("lengths", [(3, 2, 3), (3, 3, 4), (2, 3, 3)])
def test_unequal_lengths(lengths):
    nt, nv, nf = lengths
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        lumora.trade_peak_analysis(np.arange(nt, dtype=np.int64), np.ones(nv),
                                   np.zeros(nf, dtype=np.int32), 0.1, 0.5, 1.0, False, False)


SCRIPT = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_trade_peaks import trades
import lumora
out = []
for ascending in (True, False):
    t, v, f = trades(9, n=3000, ascending=ascending)
    m, _ = lumora.trade_peak_analysis(t, v, f, 0.05, 0.5, 20.0, False, True)
    out.append(m.tolist())
print(json.dumps(out))
"""


def test_same_result_for_every_thread_count():
    here = os.path.dirname(__file__)
    outputs = []
    for threads in ["1", "2", "5"]:
        env = dict(os.environ, LUMORA_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", SCRIPT, here], env=env, check=True,
                             capture_output=True, text=True)
        outputs.append(run.stdout)
    assert len(json.loads(outputs[0])[0]) > 20
    assert outputs[0] == outputs[1] == outputs[2]
