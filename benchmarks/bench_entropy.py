"""Entropy measures against the NumPy/SciPy/pandas route a user would otherwise take.

Array entropy on 10^7 values: np.unique counts or np.histogram followed by scipy.stats.entropy.
Order-entropy change on a day of 10^6 trades: per new high, the volume per order of rows 0..i
and of rows 0..window end with np.bincount over factorised order numbers.
"""
import os
import sys

import numpy as np
import pandas as pd
from scipy.stats import entropy

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare, trading_day  # noqa: E402

import lumora  # noqa: E402

N = 10_000_000


def array_entropy():
    rng = np.random.default_rng(0)
    prices = np.round(10.0 + np.cumsum(rng.normal(0.0, 0.001, N)), 2)   # few distinct values
    returns = rng.normal(0.0, 0.01, N)                                    # almost all distinct
    codes = rng.integers(0, 100_000, N)

    compare("calculate_entropy_1d (prices, 10^7)", lambda: lumora.calculate_entropy_1d(prices),
            lambda: entropy(np.unique(np.round(prices, 10), return_counts=True)[1]),
            "np.unique + scipy entropy", repeat=3)
    compare("calculate_entropy_1d (returns, 10^7)", lambda: lumora.calculate_entropy_1d(returns),
            lambda: entropy(np.unique(np.round(returns, 10), return_counts=True)[1]),
            "np.unique + scipy entropy", repeat=3)
    compare("calculate_entropy_discrete_1d (10^7)",
            lambda: lumora.calculate_entropy_discrete_1d(codes),
            lambda: entropy(np.unique(codes, return_counts=True)[1]),
            "np.unique + scipy entropy", repeat=3)
    compare("calculate_binned_entropy_1d width (10^7)",
            lambda: lumora.calculate_binned_entropy_1d(returns, 100),
            lambda: entropy(np.histogram(returns, bins=100)[0]),
            "np.histogram + scipy entropy", repeat=3)

    def equal_frequency_peer():
        ranks = np.empty(N, dtype=np.int64)
        ranks[np.argsort(returns, kind="stable")] = np.arange(N)
        bins = np.minimum(np.floor(ranks / (N / 100)).astype(np.int64), 99)
        return entropy(np.bincount(bins))

    compare("calculate_binned_entropy_1d frequency (10^7)",
            lambda: lumora.calculate_binned_entropy_1d(returns, 100, "equal_frequency"),
            equal_frequency_peer, "argsort + bincount + entropy", repeat=3)


def entropy_change_peer(exchtime, order, volume, price, window_seconds):
    codes, _ = pd.factorize(order)
    secs = np.trunc(exchtime / 1e9).astype(np.int64)
    window = int(window_seconds)
    out = np.full(len(price), np.nan)
    running = np.fmax.accumulate(price)
    previous = np.concatenate([[-np.inf], running[:-1]])
    for i in np.flatnonzero(price > previous):
        last = np.searchsorted(secs, secs[i] + window, side="right") - 1
        if last <= i:
            continue
        base = np.bincount(codes[: i + 1], weights=volume[: i + 1])
        full = np.bincount(codes[: last + 1], weights=volume[: last + 1])
        out[i] = entropy(full[full > 0]) - entropy(base[base > 0])
    return out


def order_entropy():
    t, o, v, p = trading_day()
    compare("calculate_shannon_entropy_change (10^6 trades)",
            lambda: lumora.calculate_shannon_entropy_change(t, o, v, p, 10.0),
            lambda: entropy_change_peer(t, o, v, p, 10.0), "bincount per new high", repeat=1)
    compare("calculate_shannon_entropy_change top_k=10",
            lambda: lumora.calculate_shannon_entropy_change(t, o, v, p, 10.0, top_k=10), None,
            repeat=3)


if __name__ == "__main__":
    array_entropy()
    order_entropy()
