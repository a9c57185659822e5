"""Local window correlation against stumpy's matrix profile, and the correlation matrices against
np.corrcoef and DataFrame.corr on complete panels, panels with a few incomplete columns and panels
with scattered NaN. Prints the ratio lumora time / peer time (below 1: lumora is faster).

    python benchmarks/bench_correlation.py            # every row
    python benchmarks/bench_correlation.py local      # rows whose name contains "local"
    python benchmarks/bench_correlation.py --big      # also 10^5 rows, window 100 (one run)
"""
import sys
import time

import numpy as np
import pandas as pd

import lumora
from harness import median_time


def ratio_row(name, lumora_fn, peer_fn, peer_name, repeat=5):
    t_l = median_time(lumora_fn, repeat)
    t_p = median_time(peer_fn, repeat)
    print(f"{name:<46} lumora {t_l * 1e3:10.2f} ms   {peer_name:<16} {t_p * 1e3:10.2f} ms   "
          f"ratio {t_l / t_p:7.3f}", flush=True)


def random_walk(n, seed):
    rng = np.random.default_rng(seed)
    prices = 10.0 + np.cumsum(rng.normal(size=n)) * 0.01
    volumes = rng.integers(1, 100, size=n).astype(np.float64)
    return prices, volumes


def local_rows(selected, big):
    import stumpy

    prices, volumes = random_walk(10_000, 1)
    if selected("local_correlation vs stumpy"):
        ratio_row("local_correlation 10^4 rows w=30", lambda: lumora.local_correlation(
            prices, volumes, 30), lambda: stumpy.stump(prices, 30), "stumpy.stump", repeat=5)
    if selected("local_correlation doubling"):
        previous = None
        for n in (2500, 5000, 10_000, 20_000):
            p, v = random_walk(n, 2)
            t = median_time(lambda: lumora.local_correlation(p, v, 30), 3)
            growth = f"x{t / previous:5.2f} per doubling" if previous else ""
            print(f"{'local_correlation doubling w=30 n=' + str(n):<46} lumora {t * 1e3:10.2f} ms"
                  f"   {growth}", flush=True)
            previous = t
    if big:
        p, v = random_walk(100_000, 3)
        start = time.perf_counter()
        lumora.local_correlation(p, v, 100)
        print(f"{'local_correlation 10^5 rows w=100 (one run)':<46} lumora "
              f"{(time.perf_counter() - start):10.2f} s", flush=True)


def panels():
    rng = np.random.default_rng(0)
    full = rng.normal(size=(2500, 500))
    some = full.copy()
    cols = rng.choice(500, size=25, replace=False)  # 5 % of the columns have gaps
    for c in cols:
        some[rng.random(2500) < 0.2, c] = np.nan
    scattered = full.copy()
    scattered[rng.random(full.shape) < 0.1] = np.nan
    return full, some, scattered


def matrix_rows(selected):
    full, some, scattered = panels()
    for fn in (lumora.fast_correlation_matrix, lumora.fast_correlation_matrix_v2):
        name = fn.__name__
        if selected(f"{name} no NaN"):
            ratio_row(f"{name} 2500x500 no NaN", lambda: fn(full), lambda: np.corrcoef(full.T),
                      "np.corrcoef", repeat=7)
            frame = pd.DataFrame(full)
            ratio_row(f"{name} 2500x500 no NaN", lambda: fn(full), lambda: frame.corr(),
                      "DataFrame.corr", repeat=3)
        if selected(f"{name} 5% columns NaN"):
            frame = pd.DataFrame(some)
            ratio_row(f"{name} 2500x500 5% columns NaN", lambda: fn(some), lambda: frame.corr(),
                      "DataFrame.corr", repeat=3)
        if selected(f"{name} 10% NaN"):
            frame = pd.DataFrame(scattered)
            ratio_row(f"{name} 2500x500 10% NaN", lambda: fn(scattered), lambda: frame.corr(),
                      "DataFrame.corr", repeat=3)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    big = "--big" in sys.argv[1:]

    def selected(name):
        return not args or any(a in name for a in args)

    local_rows(selected, big)
    matrix_rows(selected)


if __name__ == "__main__":
    main()
