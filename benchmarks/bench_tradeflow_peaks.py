"""Trade-flow analytics on a synthetic trading day of 10^6 trades and 10^6 book records per side:
every window mode of price_volume_orderbook_correlation (against a pandas groupby for the whole
day and per minute), trade_peak_analysis with a 1 % top tier at 2.5e5 and 1e6 rows (growth should
stay near linear) and against its pairwise search on shuffled times, and the large-order time gap.
Prints figures only."""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare, median_time, timed  # noqa: E402

import lumora  # noqa: E402

N = 1_000_000
MODES = ["full_day", "per_minute", "high_low_range", "local_highs", "local_lows", "high_to_low",
         "low_to_high", "new_highs", "new_lows", "volume_percentile"]


def trading_day(n, books, seed=0):
    """n trades over a 4-hour session (bursts at one nanosecond, prices on a 0.01 grid walking
    randomly, volumes in lots) and `books` ask and bid records each, a few ticks around the
    price of their moment, in time order."""
    rng = np.random.default_rng(seed)
    session = 4 * 3600 * 1e9
    start = 34_200 * 1e9
    gaps = rng.exponential(session / n, size=n) * (rng.random(n) > 0.3)
    times = np.round(start + np.cumsum(gaps))
    prices = np.round(10.0 + 0.01 * np.cumsum(rng.choice([-1, 0, 0, 0, 1], size=n)), 2)
    volumes = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0, 5000.0, 20000.0], size=n,
                         p=[0.3, 0.25, 0.2, 0.12, 0.08, 0.04, 0.01])
    flags = np.where(rng.random(n) < 0.5, 66, 83)

    def book(side):
        t = np.sort(rng.uniform(times[0], times[-1], size=books).round())
        at = np.searchsorted(times, t).clip(0, n - 1)
        p = np.round(prices[at] + side * 0.01 * rng.integers(0, 5, size=books), 2)
        v = rng.choice([1000.0, 5000.0, 20000.0, 80000.0], size=books) + rng.integers(0, 100, books)
        return t, p, v

    return (times, prices, volumes), book(1), book(-1), flags


def pandas_correlation(trade, ask, bid, per_minute):
    """What an analyst would write with pandas: volume per (window, level), book means per
    (window, level), an inner join and four correlations per window (minutes half-open)."""
    def frame(s, value):
        df = pd.DataFrame({"t": s[0] / 1e9, "key": np.trunc(s[1] * 1000).astype(np.int64),
                           value: s[2]})
        df["w"] = (np.floor(df["t"]) - np.floor(trade[0][0] / 1e9)) // 60 if per_minute else 0
        return df

    tv = frame(trade, "tv").groupby(["w", "key"])["tv"].sum()
    av = frame(ask, "av").groupby(["w", "key"])["av"].mean()
    bv = frame(bid, "bv").groupby(["w", "key"])["bv"].mean()
    j = pd.concat([tv, av, bv], axis=1, join="inner").reset_index()
    j["d"] = j["av"] - j["bv"]
    j["ad"] = j["d"].abs()
    return j.groupby("w")[["tv", "av", "bv", "d", "ad"]].corr()


def main():
    trade, ask, bid, flags = trading_day(N, N)
    print(f"{N:,} trades, {N:,} ask and {N:,} bid records; shared pool threads: "
          f"{os.environ.get('LUMORA_NUM_THREADS', os.cpu_count())}")

    # float64 arrays are read in place; lists are converted item by item.
    lists = [a.tolist() for s in (trade, ask, bid) for a in s]
    arrays = [a for s in (trade, ask, bid) for a in s]
    print()
    timed("full_day with lists as arguments",
          lambda: lumora.price_volume_orderbook_correlation(*lists, mode="full_day"), repeat=3)
    for mode in MODES:
        fn = lambda m=mode: lumora.price_volume_orderbook_correlation(*arrays, mode=m)  # noqa: E731
        windows = len(fn()[0])
        name = f"{mode} ({windows:,} windows)"
        if mode in ("full_day", "per_minute"):
            compare(name, fn, lambda m=mode: pandas_correlation(trade, ask, bid, m == "per_minute"),
                    peer_name="pandas groupby + corr", repeat=3)
        else:
            timed(name, fn, repeat=3)

    print()
    t_ns = trade[0].astype(np.int64)
    f32 = flags.astype(np.int32)
    sizes = [250_000, 1_000_000]
    row = []
    for n in sizes:
        args = (t_ns[:n], trade[2][:n], f32[:n], 0.01, 0.1, 30.0, False, True)
        peaks = lumora.trade_peak_analysis(*args)[0].shape[0]
        row.append(median_time(lambda: lumora.trade_peak_analysis(*args), repeat=3))
        print(f"trade_peak_analysis 1% tier, 30 s window, {n:>9,} rows ({peaks:,} peaks)"
              f"   lumora {row[-1] * 1e3:10.1f} ms", flush=True)
    print(f"growth 1e6 / 2.5e5: x{row[1] / row[0]:.2f} (linear x4.00)")
    n = 250_000
    shuffled = t_ns[:n].copy()
    shuffled[[0, 1]] = shuffled[[1, 0]]  # one pair out of order: the pairwise search runs
    if shuffled[0] == shuffled[1]:
        shuffled[0] += 1
    compare(f"trade_peak_analysis {n:,} rows: time-ordered vs pairwise",
            lambda: lumora.trade_peak_analysis(t_ns[:n], trade[2][:n], f32[:n], 0.01, 0.1, 30.0,
                                               False, True),
            lambda: lumora.trade_peak_analysis(shuffled, trade[2][:n], f32[:n], 0.01, 0.1, 30.0,
                                               False, True),
            peer_name="pairwise (unsorted input)", repeat=1, warmup=0)

    print()
    times, volumes = trade[0], trade[2]
    i64 = flags.astype(np.int64)
    for n in sizes:
        timed(f"large-order gap, defaults (0.9, 0.1, 5), {n:,} rows",
              lambda: lumora.calculate_large_order_nearby_small_order_time_gap(
                  volumes[:n], times[:n], 0.9, 0.1, 5), repeat=3)
    timed(f"large-order gap, flags 'diff', same time excluded, {N:,} rows",
          lambda: lumora.calculate_large_order_nearby_small_order_time_gap(
              volumes, times, 0.9, 0.1, 5, True, "small", i64, "diff"), repeat=3)
    timed(f"large-order gap, 'diff' without flags (no target passes), {N:,} rows",
          lambda: lumora.calculate_large_order_nearby_small_order_time_gap(
              volumes, times, 0.9, 0.1, 5, flag_filter="diff"), repeat=3)


if __name__ == "__main__":
    main()
