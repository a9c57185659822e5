"""Order neighbourhood analysis against a slow plain-Python version written from the definition:
orders aggregated in single precision, windows found by binary search, neighbour lists built in
table order and the features summed over them."""
import bisect
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora
from ordered_sums import left_sum

NAMES = ["订单编号", "订单类型", "同向成交量比", "异向成交量比", "同向均量比", "异向均量比",
         "总成交量比", "总均量比", "同向邻居数", "异向邻居数", "同向时差总和", "异向时差总和",
         "同向时差均值", "异向时差均值", "同向时差量相关", "异向时差量相关", "同向时间量相关",
         "异向时间量相关"]
I64_MAX, I64_MIN = 2**63 - 1, -(2**63)


def saturate(x):
    return max(min(x, I64_MAX), I64_MIN)


def pearson(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = left_sum(xs) / n, left_sum(ys) / n
    sxx = syy = sxy = 0.0
    for x, y in zip(xs, ys):
        sxx += (x - mx) * (x - mx)
        syy += (y - my) * (y - my)
        sxy += (x - mx) * (y - my)
    if math.sqrt(sxx) < 1e-15 or math.sqrt(syy) < 1e-15:
        return 0.0
    return sxy / (math.sqrt(syy) * math.sqrt(sxx))


def ref_neighborhood(ask, bid, volume, exchtime, kind="fixed", fixed_range=1000, pct=10.0):
    orders = {}
    for a, b, v, t in zip(ask.tolist(), bid.tolist(), volume.tolist(), exchtime.tolist()):
        for number, is_ask in ((a, True), (b, False)):
            if number == 0:
                continue
            if number not in orders:
                orders[number] = [np.float32(v), t, is_ask]
            else:
                rec = orders[number]
                rec[0] = np.float32(rec[0] + np.float32(v))
                if rec[1] < t:
                    rec[1] = t
    numbers = sorted(orders)
    rows = []
    for k in numbers:
        vol32, t, is_ask = orders[k]
        row = [float(k), 1.0 if is_ask else 0.0] + [0.0] * 16
        if kind == "fixed":
            r = fixed_range
        elif kind == "percentage":
            w = abs(float(k) * pct / 100)
            w = 0 if w != w else saturate(int(w) if math.isfinite(w) else I64_MAX)
            r = 1 if w <= 1 else w
        else:
            rows.append(row)
            continue
        lo = bisect.bisect_left(numbers, saturate(k - r))
        first_above = bisect.bisect_right(numbers, saturate(k + r))
        hi = min(0 if first_above == 0 else first_above - 1, len(numbers) - 1)
        same, opposite = [], []
        for j in range(lo, hi + 1) if hi >= lo else []:
            if numbers[j] != k:
                (same if orders[numbers[j]][2] == is_ask else opposite).append(numbers[j])
        if same or opposite:
            v = float(vol32)
            sides = []
            for group in (same, opposite):
                vols = [float(orders[j][0]) for j in group]
                dist = [float(abs(orders[j][1] - t)) for j in group]
                secs = [float(orders[j][1]) / 1e9 for j in group]
                vs = ds = 0.0
                for x in vols:
                    vs += x
                for x in dist:
                    ds += x
                sides.append((len(group), vs, ds, pearson(dist, vols), pearson(secs, vols)))
            (ns, vs, ds, cds, cts), (no, vo, do, cdo, cto) = sides
            if v > 0:
                inv = 1.0 / v
                row[2:8] = [vs * inv, vo * inv, (vs / ns) * inv if ns else 0.0,
                            (vo / no) * inv if no else 0.0, (vs + vo) * inv,
                            ((vs + vo) / (ns + no)) * inv]
            row[8:18] = [float(ns), float(no), ds * 1e-9, do * 1e-9,
                         (ds / ns) * 1e-9 if ns else 0.0, (do / no) * 1e-9 if no else 0.0,
                         cds, cdo, cts, cto]
        rows.append(row)
    return np.array(rows, dtype=float).reshape(-1, 18)


def order_flow(seed, n=1500, spread=6000, zero_share=0.15, same_times=True):
    """Trade records that fill orders many times on both sides: a pool of ask and bid orders with
    nearby numbers, each filled by several records; a few numbers appear on both sides; some
    records lack one side; times repeat."""
    rng = np.random.default_rng(seed)
    pool = rng.choice(np.arange(10**6, 10**6 + spread), size=n // 4, replace=False)
    ask = rng.choice(pool, size=n)
    bid = rng.choice(pool, size=n)
    ask[rng.random(n) < zero_share] = 0
    bid[rng.random(n) < zero_share] = 0
    volume = rng.choice([100.0, 200.0, 300.0, 1000.0, 0.1, 12345.678], size=n)
    step = rng.choice([0, 1_000_000, 50_000_000, 3_000_000_000] if same_times else [7, 13], size=n)
    exchtime = 34_200 * 10**9 + np.cumsum(step)
    return (ask.astype(np.int64), bid.astype(np.int64), volume,
            rng.permutation(exchtime).astype(np.int64))


CASES = [
    ("fixed", 1000, 10.0),
    ("fixed", 40, 10.0),
    ("fixed", 1, 10.0),
    ("fixed", 0, 10.0),
    ("fixed", -3, 10.0),
    ("percentage", 1000, 0.002),
    ("percentage", 1000, 0.0),
    ("percentage", 1000, float("nan")),
    ("percentage", 1000, -0.01),
    ("Fixed", 1000, 10.0),
    ("", 1000, 10.0),
]


@pytest.mark.parametrize("kind,fixed_range,pct", CASES)
def test_matches_reference(kind, fixed_range, pct):
    data = order_flow(hash((kind, fixed_range)) % 1000)
    values, names = lumora.order_neighborhood_analysis(*data, kind, fixed_range, pct, 1)
    assert names == NAMES
    assert values.dtype == np.float64 and values.flags.c_contiguous
    expected = ref_neighborhood(*data, kind, fixed_range, pct)
    np.testing.assert_array_equal(values, expected)
    if kind == "fixed" and fixed_range > 1:
        assert (values[:, 8] > 1).mean() > 0.5 and (values[:, 9] > 1).mean() > 0.5


def test_same_result_for_every_thread_count():
    data = order_flow(5, n=6000, spread=30000)
    results = [lumora.order_neighborhood_analysis(*data, num_threads=k)[0] for k in (0, 1, 2, 5)]
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])
    pct = [lumora.order_neighborhood_analysis(*data, "percentage", 0, 0.01, k)[0] for k in (1, 2, 5)]
    np.testing.assert_array_equal(pct[0], pct[1])
    np.testing.assert_array_equal(pct[0], pct[2])


def test_aggregation_rules():
    # order 7: three records, volumes summed in single precision, latest time, first seen as ask
    ask = np.array([7, 0, 0, 9, 0], dtype=np.int64)
    bid = np.array([0, 7, 7, 0, 0], dtype=np.int64)
    volume = np.array([0.1, 0.2, 16777216.0, 5.0, 1e9])
    exchtime = np.array([5, 9, 2, 1, 100], dtype=np.int64) * 10**9
    values, _ = lumora.order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=5)
    assert values[:, 0].tolist() == [7.0, 9.0]  # the record with no order contributes nothing
    v7 = np.float32(np.float32(np.float32(0.1) + np.float32(0.2)) + np.float32(16777216.0))
    assert values[0, 1] == 1.0
    assert values[1, 2] == pytest.approx(float(v7) / 5.0, rel=0, abs=0)
    assert values[0, 10] == 8.0  # |1 s - 9 s|: the latest of order 7's times is 9 s


def test_zero_volume_one_neighbour_and_flat_times():
    ask = np.array([100, 101, 102, 103], dtype=np.int64)
    bid = np.zeros(4, dtype=np.int64)
    volume = np.array([0.0, 1.0, 2.0, 3.0])
    exchtime = np.array([0, 5, 5, 5], dtype=np.int64)
    values, _ = lumora.order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=1)
    assert values[0, 2:8].tolist() == [0.0] * 6  # own volume 0: ratios 0
    assert values[0, 8] == 1.0 and values[0, 10] == 5e-9  # other columns filled
    assert values[0, 14] == 0.0 and values[0, 16] == 0.0  # one neighbour: no correlation
    assert values[2, 8] == 2.0 and values[2, 16] == 0.0  # neighbours traded at one time


def test_percentage_window_of_a_small_order_number():
    # |5 * 10 / 100| = 0.5 truncates to 0, so the window is [4, 6]
    ask = np.array([3, 4, 5, 6, 7], dtype=np.int64)
    values, _ = lumora.order_neighborhood_analysis(ask, np.zeros(5, dtype=np.int64), np.ones(5),
                                                   np.arange(5, dtype=np.int64), "percentage")
    assert values[2, 8] == 2.0


def test_windows_at_the_ends_of_the_int64_range():
    ask = np.array([I64_MAX, I64_MAX - 1, I64_MIN + 1, -5, 5], dtype=np.int64)
    bid = np.array([0, I64_MIN, 0, 0, 0], dtype=np.int64)
    data = (ask, bid, np.arange(1.0, 6.0), np.arange(5, dtype=np.int64))
    for kind, fixed_range, pct in [("fixed", I64_MAX, 10.0), ("fixed", 3, 10.0),
                                   ("fixed", I64_MIN, 10.0), ("percentage", 0, 1e300),
                                   ("percentage", 0, float("inf"))]:
        values, _ = lumora.order_neighborhood_analysis(*data, kind, fixed_range, pct)
        np.testing.assert_array_equal(values, ref_neighborhood(*data, kind, fixed_range, pct))


def test_empty_and_orderless_input_and_lengths():
    empty = np.array([], dtype=np.int64)
    values, names = lumora.order_neighborhood_analysis(empty, empty, np.array([]), empty)
    assert values.shape == (0, 18) and names == NAMES
    zeros = np.zeros(3, dtype=np.int64)
    values, _ = lumora.order_neighborhood_analysis(zeros, zeros, np.ones(3), zeros)
    assert values.shape == (0, 18)
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        lumora.order_neighborhood_analysis(zeros, zeros[:2], np.ones(3), zeros)


def test_non_contiguous_arrays_are_read_as_their_values():
    data = order_flow(9, n=500)
    strided = [np.repeat(a, 2)[::2] for a in data]
    reversed_views = [np.ascontiguousarray(a[::-1])[::-1] for a in data]
    base, _ = lumora.order_neighborhood_analysis(*data, fixed_range=50)
    for variant in (strided, reversed_views):
        np.testing.assert_array_equal(
            lumora.order_neighborhood_analysis(*variant, fixed_range=50)[0], base)


_POOL_SCRIPT = """
import resource, sys
import numpy as np
import lumora

ask = np.arange(1, 401, dtype=np.int64)
bid = np.arange(400, 0, -1, dtype=np.int64)
volume = np.arange(400, dtype=np.float64) % 7
exchtime = (np.arange(400, dtype=np.int64) * 7919) % 1000
expected = lumora.order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=9,
                                              num_threads=1)[0]
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limits = resource.getrlimit(resource.RLIMIT_AS)
# Room for a few thread stacks, far from enough for thousands of them.
room = int(sys.argv[1]) << 20
resource.setrlimit(resource.RLIMIT_AS, (size + room, limits[1]))
try:
    got = lumora.order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=9,
                                             num_threads=4000)[0]
    print("same" if np.array_equal(got, expected) else "different")
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs far more address space than the limit leaves")
@pytest.mark.parametrize("room_mb,expected", [(200, "same"), (2, "InternalFault 线程池创建失败")])
def test_pool_that_cannot_be_built(room_mb, expected):
    # 4000 threads cannot start: the call falls back to a pool of the default size (2 threads
    # here); when not even that starts, it raises the internal-fault exception.
    env = dict(os.environ, LUMORA_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", _POOL_SCRIPT, str(room_mb)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(expected)
