"""Table operations against the pandas route a user would otherwise take.

Row ranking of a 5000 x 4000 panel with ties and NaN against DataFrame.rank(axis=1); a merge of
10^6 left rows with 2 x 10^5 right rows against pandas.merge (lumora returns Python lists, pandas a
DataFrame); per-date factor groups and per-date Spearman correlations on 2500 dates x 4000 codes
against groupby + qcut and groupby + Series.corr(method="spearman").
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare  # noqa: E402

import lumora  # noqa: E402


def rank():
    rng = np.random.default_rng(0)
    data = rng.integers(0, 1000, (5000, 4000)).astype(float)
    data[rng.random(data.shape) < 0.05] = np.nan
    frame = pd.DataFrame(data)
    compare("rank_axis1 (5000 x 4000, ties + NaN)", lambda: lumora.rank_axis1(data),
            lambda: frame.rank(axis=1), "DataFrame.rank(axis=1)", repeat=3)
    compare("rank_axis1 dense, descending, NaN bottom",
            lambda: lumora.rank_axis1(data, "dense", False, "bottom"),
            lambda: frame.rank(axis=1, method="dense", ascending=False, na_option="bottom"),
            "DataFrame.rank(axis=1)", repeat=3)


def merge():
    rng = np.random.default_rng(1)
    n_left, n_right = 1_000_000, 200_000
    left = np.column_stack([rng.integers(0, n_right, n_left), rng.normal(size=(n_left, 2))])
    right = np.column_stack([rng.permutation(n_right), rng.normal(size=(n_right, 2))])
    left = np.ascontiguousarray(left, dtype=float)
    right = np.ascontiguousarray(right, dtype=float)
    lf = pd.DataFrame(left, columns=["k", "a", "b"])
    rf = pd.DataFrame(right, columns=["k", "c", "d"])
    for how in ("inner", "left", "outer"):
        compare(f"fast_merge {how} (10^6 x 2*10^5)",
                lambda: lumora.fast_merge(left, right, [0], [0], how),
                lambda: pd.merge(lf, rf, on="k", how=how), "pandas.merge", repeat=3)
    compare("fast_inner_join_dataframes (10^6 x 2*10^5)",
            lambda: lumora.fast_inner_join_dataframes(lf, rf, [0], [0]),
            lambda: pd.merge(lf, rf, on="k"), "pandas.merge", repeat=3)
    codes = [f"{c:06d}" for c in range(20_000)]
    ml = [[codes[i], float(i)] for i in rng.integers(0, 20_000, 100_000)]
    mr = [[c, j] for j, c in enumerate(codes)]
    mlf = pd.DataFrame(ml, columns=["code", "x"])
    mrf = pd.DataFrame(mr, columns=["code", "y"])
    compare("fast_merge_mixed str keys (10^5 x 2*10^4)",
            lambda: lumora.fast_merge_mixed(ml, mr, [0], [0]),
            lambda: pd.merge(mlf, mrf, on="code"), "pandas.merge", repeat=3)


def factors():
    rng = np.random.default_rng(2)
    n_dates, n_codes = 2500, 4000
    dates = np.repeat(np.arange(20100101, 20100101 + n_dates, dtype=np.int64), n_codes)
    fac = rng.normal(size=dates.size)
    fac[rng.random(dates.size) < 0.02] = np.nan
    ret = 0.1 * fac + rng.normal(size=dates.size)
    df = pd.DataFrame({"date": dates, "fac": fac, "ret": ret})

    def qcut_route():
        return df.groupby("date")["fac"].transform(
            lambda x: pd.qcut(x.rank(method="first"), 10, labels=False) + 1)

    def spearman_route():
        def per_date(g):
            g = g.dropna()
            m = g["fac"].median()
            lo, hi = g[g["fac"] < m], g[g["fac"] > m]
            return pd.Series({
                "full": g["ret"].corr(g["fac"], method="spearman"),
                "low": lo["ret"].corr(lo["fac"], method="spearman"),
                "high": hi["ret"].corr(hi["fac"], method="spearman")})
        return df.groupby("date")[["ret", "fac"]].apply(per_date)

    compare("factor_grouping (2500 dates x 4000 codes)",
            lambda: lumora.factor_grouping(dates, fac, 10), qcut_route,
            "groupby + qcut", repeat=3)
    compare("factor_correlation_by_date (2500 x 4000)",
            lambda: lumora.factor_correlation_by_date(dates, ret, fac), spearman_route,
            "groupby + spearman corr", repeat=1)


if __name__ == "__main__":
    rank()
    merge()
    factors()
