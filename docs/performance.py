"""A quick selection of the benchmark rows, rendered as the table of the documentation's
performance page. Each row times lumora and the peer a user would otherwise call on the same
synthetic data, with the median-of-runs timing of benchmarks/harness.py, at sizes small enough for
a documentation build (a few seconds in all). The full tables come from
`python benchmarks/run_all.py`.

    python docs/performance.py            # print the table (reStructuredText)
"""
import os
import pathlib
import platform
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _rows():
    import numpy as np
    import pandas as pd
    import scipy.stats

    import lumora

    sys.path.insert(0, str(ROOT / "benchmarks"))
    from harness import compare

    rng = np.random.default_rng(0)
    rows = []

    panel = rng.standard_normal((1000, 200))
    panel[rng.random(panel.shape) < 0.05] = np.nan
    frame = pd.DataFrame(panel)
    rows.append(compare("fast_correlation_matrix, 1000 x 200, 5% NaN",
                        lambda: lumora.fast_correlation_matrix(panel, min_periods=1),
                        lambda: frame.corr(min_periods=1), "DataFrame.corr", repeat=3))

    ranks = np.round(rng.standard_normal((1000, 1000)), 1)
    ranks[rng.random(ranks.shape) < 0.05] = np.nan
    rank_frame = pd.DataFrame(ranks)
    rows.append(compare("rank_axis1, 1000 x 1000, ties + NaN", lambda: lumora.rank_axis1(ranks),
                        lambda: rank_frame.rank(axis=1), "DataFrame.rank(axis=1)", repeat=3))

    keys = rng.integers(0, 50_000, 100_000).astype(np.float64)
    left = np.column_stack([keys, rng.standard_normal((100_000, 2))])
    right = np.column_stack([np.arange(50_000.0), rng.standard_normal((50_000, 2))])
    lf = pd.DataFrame(left, columns=["k", "a", "b"])
    rf = pd.DataFrame(right, columns=["k", "c", "d"])
    rows.append(compare("fast_merge inner, 100k x 50k rows",
                        lambda: lumora.fast_merge(left, right, [0], [0]),
                        lambda: pd.merge(lf, rf, on="k").values.tolist(),
                        "pd.merge + .values.tolist()", repeat=3))

    a = rng.standard_normal((2000, 300))
    b = a + rng.standard_normal((2000, 300))
    fa, fb = pd.DataFrame(a), pd.DataFrame(b)
    rows.append(compare("dataframe_corrwith, 2000 x 300", lambda: lumora.dataframe_corrwith(a, b),
                        lambda: fa.corrwith(fb), "DataFrame.corrwith", repeat=3))

    dates = np.repeat(np.arange(50, dtype=np.int64), 2000)
    ret, fac = rng.standard_normal(100_000), rng.standard_normal(100_000)
    long = pd.DataFrame({"date": dates, "ret": ret, "fac": fac})
    rows.append(compare("factor_correlation_by_date, 50 dates x 2000",
                        lambda: lumora.factor_correlation_by_date(dates, ret, fac),
                        lambda: long.groupby("date").apply(
                            lambda g: scipy.stats.spearmanr(g["ret"], g["fac"])[0],
                            include_groups=False),
                        "groupby + spearmanr (full only)", repeat=3))

    words = ["price", "volume", "up", "down", "limit", "halt", "open", "close"]
    s1 = " ".join(rng.choice(words, 20_000))
    s2 = " ".join(rng.choice(words, 20_000))
    rows.append(compare("jaccard_similarity, 20k words each",
                        lambda: lumora.jaccard_similarity(s1, s2),
                        lambda: len(set(s1.split()) & set(s2.split()))
                        / len(set(s1.split()) | set(s2.split())),
                        "set() of str.split()", repeat=3))
    return rows


def table():
    """The reStructuredText table of the rows, with the machine it ran on."""
    rows = _rows()
    lines = [
        f"Measured while this documentation was built, on {os.cpu_count()} logical processors "
        f"({platform.machine()}, Python {platform.python_version()}). Times are medians of 3 runs "
        "after a warm-up; the speed-up is peer time / lumora time (above 1: lumora is faster). "
        "A shared or busy machine moves these numbers.",
        "",
        ".. list-table::",
        "   :header-rows: 1",
        "",
        "   * - Benchmark",
        "     - lumora (ms)",
        "     - Peer",
        "     - Peer (ms)",
        "     - Speed-up",
    ]
    for name, t_lumora, peer, t_peer, ratio in rows:
        lines += [f"   * - {name}", f"     - {t_lumora * 1e3:.2f}", f"     - {peer}",
                  f"     - {t_peer * 1e3:.2f}", f"     - {ratio:.1f}x"]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(table())
