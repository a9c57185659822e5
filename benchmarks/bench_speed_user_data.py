"""Speed targets on the data users have, one row per case, each against its peer on the same data:
object-table merges, the array entropies on price walks and uniformly drawn levels, transfer
entropy, the large-order time gap, and the growth of the order time-gap features with the number
of rows. The ratio printed is lumora time / peer time: below 1 means lumora is faster. Names on
the command line pick rows by substring, e.g. `python benchmarks/bench_speed_user_data.py merge`.

Times are medians of repeated runs (wall clock); the growth rows take the least processor time
of the process over repeated runs, which shows a single-threaded call's own cost on a shared
machine.
"""
import os
import sys

import numpy as np
import pandas as pd
from scipy.stats import entropy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tradeflow_orders import cpu_time, first_rows  # noqa: E402
from bench_tradeflow_orders import trading_day as order_day  # noqa: E402
from harness import median_time, target_row, wanted  # noqa: E402

import lumora  # noqa: E402


def row(*args, **kwargs):
    return target_row(*args, widths=(56, 34), **kwargs)


# --- merges ------------------------------------------------------------------------------------

def merge_rows():
    rng = np.random.default_rng(3)
    n_left, n_right = 200_000, 100_000
    codes = np.array([f"{c:06d}.SZ" for c in range(n_right)], dtype=object)
    left_codes = codes[rng.integers(0, n_right, n_left)]
    left_frame = pd.DataFrame({"code": left_codes, "x": rng.normal(size=n_left),
                               "n": rng.integers(0, 1000, n_left)})
    right_frame = pd.DataFrame({"code": codes[rng.permutation(n_right)],
                                "y": rng.normal(size=n_right),
                                "lot": rng.integers(1, 50, n_right)})
    left_rows = left_frame.values.tolist()
    right_rows = right_frame.values.tolist()

    def pandas_route():
        return pd.merge(left_frame, right_frame, on="code")

    row("merge_mixed_frames", "fast_merge_mixed, DataFrames 2*10^5 x 10^5, str keys",
        lambda: lumora.fast_merge_mixed(left_frame, right_frame, [0], [0]), pandas_route,
        "pandas.merge", "<= 3", repeat=5)
    row("merge_mixed_lists", "fast_merge_mixed, row lists 2*10^5 x 10^5, str keys",
        lambda: lumora.fast_merge_mixed(left_rows, right_rows, [0], [0]), pandas_route,
        "pandas.merge", "<= 2", repeat=5)

    # Float tables: the join's own result, built as lists from a finished matrix, is the floor.
    n_left, n_right = 1_000_000, 200_000
    left = np.column_stack([rng.integers(0, n_right, n_left), rng.normal(size=(n_left, 2))])
    right = np.column_stack([rng.permutation(n_right), rng.normal(size=(n_right, 2))])
    lf = pd.DataFrame(left, columns=["k", "a", "b"])
    rf = pd.DataFrame(right, columns=["k", "c", "d"])
    result = np.asarray(lumora.fast_inner_join_dataframes(lf, rf, [0], [0]))
    row("merge_inner_join_dataframes", "fast_inner_join_dataframes, 10^6 x 2*10^5",
        lambda: lumora.fast_inner_join_dataframes(lf, rf, [0], [0]), lambda: result.tolist(),
        "result matrix .tolist()", "<= 1.3", repeat=5)


# --- array entropy -----------------------------------------------------------------------------

def unique_entropy(x):
    return entropy(np.unique(np.round(x, 10), return_counts=True)[1])


def array_entropy_rows():
    n = 10_000_000
    rng = np.random.default_rng(4)
    # a random walk on a 0.01 grid that moves on two rows out of three, ~6000 levels
    steps = rng.choice([-1, 0, 1], size=n, p=[1 / 3, 1 / 3, 1 / 3])
    walk = np.cumsum(steps)
    walk = walk - walk.min()
    levels = np.unique(walk).size
    walk_prices = np.round(10.0 + 0.01 * walk, 2)
    row("entropy_1d_walk", f"calculate_entropy_1d, 10^7 walk, {levels} levels",
        lambda: lumora.calculate_entropy_1d(walk_prices), lambda: unique_entropy(walk_prices),
        "np.unique(round 10) + entropy", "<= 0.4", repeat=5)
    for distinct in (100, 1000, 20_000):
        data = np.round(10.0 + 0.01 * rng.integers(0, distinct, n), 2)
        row(f"entropy_1d_uniform_{distinct}",
            f"calculate_entropy_1d, 10^7 uniform, {distinct} levels",
            lambda: lumora.calculate_entropy_1d(data), lambda: unique_entropy(data),
            "np.unique(round 10) + entropy", "<= 0.4", repeat=5)
    distinct_values = rng.normal(0.0, 0.01, n)
    row("entropy_1d_all_distinct", "calculate_entropy_1d, 10^7 all distinct",
        lambda: lumora.calculate_entropy_1d(distinct_values),
        lambda: unique_entropy(distinct_values), "np.unique(round 10) + entropy", "<= 0.4",
        repeat=3)
    lots = np.arange(1, 400)
    weights = 1.0 / lots
    sizes = (100 * rng.choice(lots, size=n, p=weights / weights.sum())).astype(np.int64)
    row("entropy_discrete_sizes", "calculate_entropy_discrete_1d, 10^7 trade sizes",
        lambda: lumora.calculate_entropy_discrete_1d(sizes),
        lambda: entropy(np.unique(sizes, return_counts=True)[1]), "np.unique + entropy",
        "<= 0.25", repeat=5)


# --- transfer entropy --------------------------------------------------------------------------

def rank_classes(x, c):
    m = len(x)
    q = m // c
    ranks = np.empty(m, dtype=np.int64)
    ranks[np.argsort(x, kind="stable")] = np.arange(m)
    return np.minimum(ranks // q, c - 1) if q > 0 else np.full(m, c - 1)


def transfer_entropy_numpy(x, y, k, c):
    """The closed form sum (J/N) log2(J^2 / (M(a) M(b))) from bincounts of the class pairs."""
    xs, ys = rank_classes(x, c), rank_classes(y, c)
    a, b = xs[: len(x) - k], ys[k:]
    joint = np.bincount(a * c + b, minlength=c * c).reshape(c, c)
    target = np.bincount(b, minlength=c)
    ai, bi = np.nonzero(joint)
    j = joint[ai, bi].astype(float)
    return float(np.sum(j / len(b) * np.log2(j * j / (target[ai] * target[bi]))))


def transfer_entropy_rows():
    rng = np.random.default_rng(5)
    n = 1_000_000
    x = rng.normal(size=n).cumsum()
    y = np.r_[0.0, x[:-1]] + rng.normal(size=n)
    row("transfer_entropy", "transfer_entropy, 10^6 points, k=1, c=10",
        lambda: lumora.transfer_entropy(x, y, 1, 10), lambda: transfer_entropy_numpy(x, y, 1, 10),
        "argsort + bincount route", "<= 0.3", repeat=5)


# --- large-order time gap ----------------------------------------------------------------------

def large_order_gap_numpy(volumes, exchtimes, large_q, small_q, near):
    """The defaults (small targets, no flags): the near targets on each side by searchsorted over
    the target rows, then the smallest `near` gaps of each large row."""
    n = len(volumes)
    ordered = np.sort(volumes)
    large = volumes >= ordered[min(int(np.ceil(large_q * n)), n - 1)]
    small = volumes <= ordered[min(int(np.floor(small_q * n)), n - 1)]
    secs = exchtimes / 1e9
    targets = np.flatnonzero(small)
    rows = np.flatnonzero(large)
    at = np.searchsorted(targets, rows)
    offsets = np.r_[np.arange(-near, 0), np.arange(near)]
    pick = at[:, None] + offsets[None, :]
    valid = (pick >= 0) & (pick < len(targets))
    picked = targets[np.clip(pick, 0, len(targets) - 1)]
    valid &= picked != rows[:, None]
    gaps = np.where(valid, np.abs(secs[picked] - secs[rows][:, None]), np.inf)
    gaps.sort(axis=1)
    take = np.minimum(valid.sum(axis=1), near)
    first = np.where(np.arange(2 * near)[None, :] < take[:, None], gaps, 0.0)
    out = np.full(n, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        out[rows] = np.where(take > 0, first.sum(axis=1) / take, np.nan)
    return out


def large_order_gap_rows():
    rng = np.random.default_rng(6)
    n = 1_000_000
    times = (9.5 * 3600 + np.sort(rng.uniform(0, 4 * 3600, n))) * 1e9
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0, 2000.0, 5000.0, 20000.0], n,
                         p=[0.3, 0.2, 0.15, 0.1, 0.1, 0.08, 0.05, 0.02])
    ours = np.asarray(lumora.calculate_large_order_nearby_small_order_time_gap(
        volumes, times, 0.9, 0.1, 5))
    assert np.allclose(ours, large_order_gap_numpy(volumes, times, 0.9, 0.1, 5), equal_nan=True)
    row("large_order_gap", "calculate_large_order_nearby_small_order_time_gap, 10^6",
        lambda: lumora.calculate_large_order_nearby_small_order_time_gap(
            volumes, times, 0.9, 0.1, 5),
        lambda: large_order_gap_numpy(volumes, times, 0.9, 0.1, 5), "searchsorted route",
        "<= 0.5", repeat=5)


# --- growth of the order time-gap features -----------------------------------------------------

def order_gap_growth_rows():
    if not wanted("order_gap_growth"):
        return
    day = order_day()
    calls = {
        "calculate_order_time_gap_and_price_percentile_ultra_sorted":
            lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted,
        "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2":
            lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2,
    }
    sizes = [first_rows(day, n) for n in (250_000, 1_000_000)]
    for name, fn in calls.items():
        cpu = [cpu_time(lambda d=d: fn(d["volume"], d["exchtime"].astype(np.float64),
                                       d["price"], d["flag"], d["ask"], d["bid"]), repeat=5)
               for d in sizes]
        print(f"{name.replace('_and_price_percentile_ultra_sorted', '')}, processor time "
              f"cpu 2.5e5 {cpu[0] * 1e3:8.1f} ms   10^6 {cpu[1] * 1e3:8.1f} ms   "
              f"growth x{cpu[1] / cpu[0]:.2f}  (target <= x4.4 for x4 rows)", flush=True)


if __name__ == "__main__":
    merge_rows()
    order_gap_growth_rows()
    large_order_gap_rows()
    array_entropy_rows()
    transfer_entropy_rows()
