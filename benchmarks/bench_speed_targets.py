"""Speed targets, one row per case, each against its peer on the same
data. The ratio printed is lumora time / peer time: below 1 means lumora is faster (the other
scripts print the inverse, a speed-up). Names on the command line pick rows by substring, e.g.
`python benchmarks/bench_speed_targets.py rank median`.

Times are medians of repeated runs (wall clock). The runner rows include starting the worker
processes on both sides and reading the results back.
"""
import multiprocessing
import os
import sys
import tempfile

import numpy as np
import pandas as pd
from scipy.stats import entropy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import median_time, quiet_fds, target_row, trading_day, wanted  # noqa: E402

import lumora  # noqa: E402


def row(*args, **kwargs):
    return target_row(*args, widths=(52, 40), **kwargs)


# --- series ------------------------------------------------------------------------------------

def trend_rows():
    x = np.random.default_rng(0).normal(size=10_000_000).cumsum()
    row("trend_fast", "trend_fast, 10^7 values", lambda: lumora.trend_fast(x), lambda: np.sum(x),
        "np.sum(x)", "<= 1.3", repeat=21, warmup=3)


def window_rows():
    n, rows = 1_000_000, 100
    rng = np.random.default_rng(0)
    times = np.arange(n, dtype=np.float64)
    values = rng.normal(size=n).cumsum()
    window = float(rows - 1)
    series = pd.Series(values)
    forward = pd.api.indexers.FixedForwardWindowIndexer(window_size=rows)
    reversed_series = series[::-1].reset_index(drop=True)
    row("rolling_rank", "rolling_window_stat rank, 10^6 rows x ~100",
        lambda: lumora.rolling_window_stat(times, values, window, "rank", True),
        lambda: reversed_series.rolling(rows, min_periods=2).rank()[::-1],
        "pandas reversed rolling rank", "<= 0.4")
    row("rolling_median", "rolling_window_stat median, same",
        lambda: lumora.rolling_window_stat(times, values, window, "median", True),
        lambda: series.rolling(forward, min_periods=1).median(),
        "pandas forward rolling median", "<= 0.4")
    row("rolling_std", "rolling_window_stat std, same",
        lambda: lumora.rolling_window_stat(times, values, window, "std", True),
        lambda: series.rolling(forward, min_periods=1).std(),
        "pandas forward rolling std", "<= 0.3")
    tick_times = 34_200e9 + np.arange(n) * 1e8
    ticks = np.round(3000.0 + 0.01 * rng.choice([-1, 0, 1], n, p=[0.2, 0.6, 0.2]).cumsum(), 2)
    tick_series = pd.Series(ticks)
    row("rolling_std_prices", "rolling_window_stat std, prices near 3000, ns times",
        lambda: lumora.rolling_window_stat(tick_times, ticks, (rows - 1) * 1e8, "std", True),
        lambda: tick_series.rolling(forward, min_periods=1).std(),
        "pandas forward rolling std", "<= 0.3")


# --- array entropy -----------------------------------------------------------------------------

def array_entropy_rows():
    n = 10_000_000
    rng = np.random.default_rng(0)
    returns = rng.normal(0.0, 0.01, n)                       # almost all values distinct
    prices = np.round(10.0 + np.cumsum(rng.normal(0.0, 0.001, n)), 2)  # few distinct values
    codes = rng.integers(0, 100_000, n)
    # The row takes price-like data (a few hundred distinct values, as in
    # bench_entropy.py); the second row, with almost every value distinct, is an extra.
    row("entropy_1d", "calculate_entropy_1d, 10^7 values (prices)",
        lambda: lumora.calculate_entropy_1d(prices),
        lambda: entropy(np.unique(np.round(prices, 10), return_counts=True)[1]),
        "np.unique(round 10) + entropy", "<= 0.4", repeat=3)
    row("entropy_1d_distinct", "  extra: calculate_entropy_1d, 10^7 distinct values",
        lambda: lumora.calculate_entropy_1d(returns),
        lambda: entropy(np.unique(np.round(returns, 10), return_counts=True)[1]),
        "np.unique(round 10) + entropy", None, repeat=3)
    row("binned_entropy", "calculate_binned_entropy_1d, 10^7, 100 bins",
        lambda: lumora.calculate_binned_entropy_1d(returns, 100),
        lambda: entropy(np.histogram(returns, bins=100)[0]),
        "np.histogram + entropy", "<= 0.4", repeat=3)
    row("entropy_discrete", "calculate_entropy_discrete_1d, 10^7",
        lambda: lumora.calculate_entropy_discrete_1d(codes),
        lambda: entropy(np.unique(codes, return_counts=True)[1]),
        "np.unique + entropy", "<= 0.3", repeat=3)


# --- order entropy -----------------------------------------------------------------------------

def entropy_change_pandas(exchtime, order, volume, price, window_seconds):
    """O(n) route: per-order running volume (groupby cumsum) gives every row's change of
    sum v ln v; running sums of that, of the positive volume and of the total give the entropy
    of rows 0..i for every i, and a new high reads it at i and at its window end."""
    df = pd.DataFrame({"order": order, "volume": volume})
    after = df.groupby("order", sort=False)["volume"].cumsum().to_numpy()
    before = after - volume

    def vlnv(v):
        out = np.zeros_like(v)
        pos = v > 0
        out[pos] = v[pos] * np.log(v[pos])
        return out

    big_l = np.cumsum(vlnv(after) - vlnv(before))
    big_p = np.cumsum(np.where(after > 0, after, 0.0) - np.where(before > 0, before, 0.0))
    big_t = np.cumsum(volume)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.where(big_t > 0, (big_p * np.log(big_t) - big_l) / big_t, 0.0)
    secs = np.trunc(exchtime / 1e9).astype(np.int64)
    prev = np.concatenate([[-np.inf], np.fmax.accumulate(price)[:-1]])
    highs = np.flatnonzero(price > prev)
    last = np.searchsorted(secs, secs[highs] + int(window_seconds), side="right") - 1
    out = np.full(len(price), np.nan)
    keep = (last > highs) & (big_t[last] > 0)
    out[highs[keep]] = h[last[keep]] - h[highs[keep]]
    return out


def order_entropy_rows():
    n = 1_000_000
    t, o, v, p = trading_day(n)
    ratio = row("shannon_change", "calculate_shannon_entropy_change, 10^6 trades",
                lambda: lumora.calculate_shannon_entropy_change(t, o, v, p, 10.0),
                lambda: entropy_change_pandas(t, o, v, p, 10.0),
                "pandas groupby cumsum route", "<= 0.5", repeat=3)
    if ratio is None:
        return
    # Growth with the number of rows: the same day cut to a quarter, and the adversarial day
    # where every row is a new high and all rows share one timestamp.
    quarter = tuple(a[: n // 4] for a in (t, o, v, p))
    t_q = median_time(lambda: lumora.calculate_shannon_entropy_change(*quarter, 10.0), 3)
    t_full = median_time(lambda: lumora.calculate_shannon_entropy_change(t, o, v, p, 10.0), 3)
    print(f"{'':<52} growth x4 rows (trading day): x{t_full / t_q:.2f}")

    def adversarial(m):
        return (np.zeros(m), np.arange(m, dtype=np.int64), np.ones(m), np.arange(m, dtype=float))

    small, large = 10_000, 40_000
    a_small, a_large = adversarial(small), adversarial(large)
    t_s = median_time(lambda: lumora.calculate_shannon_entropy_change(*a_small, 10.0), 3)
    t_l = median_time(lambda: lumora.calculate_shannon_entropy_change(*a_large, 10.0), 3)
    print(f"{'':<52} every row a new high, one timestamp: {small:,} rows {t_s * 1e3:.2f} ms, "
          f"{large:,} rows {t_l * 1e3:.2f} ms, growth x{t_l / t_s:.2f}", flush=True)


# --- contamination -----------------------------------------------------------------------------

def contamination_rows():
    from bench_tradeflow import trading_day as tick_day

    d = tick_day(1_000_000)
    row("contamination", "order_contamination_parallel, 10^6",
        lambda: lumora.order_contamination_parallel(d[4], d[5], d[6]),
        lambda: lumora.order_contamination(d[4], d[5], d[6]),
        "order_contamination (sequential)", "<= 0.75", repeat=7)


# --- runner ------------------------------------------------------------------------------------

def busy_task(date, code):
    import time

    end = time.perf_counter() + 0.001
    while time.perf_counter() < end:
        pass
    return [float(date % 97), float(len(code))]


def trivial_task(date, code):
    return [float(date % 97), float(len(code))]


def _busy_star(task):
    return busy_task(*task)


def _trivial_star(task):
    return trivial_task(*task)


def runner_rows():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    tmp = tempfile.mkdtemp(prefix="bench-speed-runner-")
    counter = [0]

    def lumora_run(fn, args):
        counter[0] += 1
        path = os.path.join(tmp, "backup_%d.bin" % counter[0])
        with quiet_fds():
            out = lumora.run_pools_queue(fn, args, 2, path, 2)
        os.remove(path)
        assert len(out) == len(args)

    def pool_run(fn, args, chunksize):
        with multiprocessing.Pool(2) as pool:
            out = list(pool.imap_unordered(fn, args, chunksize=chunksize))
        assert len(out) == len(args)

    busy_args = [[20240102 + i // 1000, "%06d" % (i % 1000)] for i in range(5000)]
    row("runner_busy", "run_pools_queue, 5000 tasks of 1 ms, 2 workers",
        lambda: lumora_run(busy_task, busy_args), lambda: pool_run(_busy_star, busy_args, 100),
        "Pool(2).imap_unordered(chunksize=100)", "<= 1.05", repeat=5)
    trivial_args = [[20240102 + i // 5000, "%06d" % (i % 5000)] for i in range(20_000)]
    row("runner_trivial", "run_pools_queue, 2x10^4 trivial tasks, 2 workers",
        lambda: lumora_run(trivial_task, trivial_args),
        lambda: pool_run(_trivial_star, trivial_args, 1000),
        "Pool(2).imap_unordered(chunksize=1000)", "<= 3", repeat=7)
    os.rmdir(tmp)


if __name__ == "__main__":
    trend_rows()
    window_rows()
    array_entropy_rows()
    order_entropy_rows()
    contamination_rows()
    runner_rows()
