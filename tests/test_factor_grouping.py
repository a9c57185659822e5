"""factor_grouping and factor_correlation_by_date: per-date groups and Spearman correlations,
against pandas groupby + qcut, scipy.stats.spearmanr and plain-Python versions written from the
definition."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumora


def grouping_reference(dates, factors, g):
    out = [0] * len(dates)
    by_date = {}
    for i, (d, f) in enumerate(zip(dates, factors)):
        if not math.isnan(f):
            by_date.setdefault(d, []).append(i)
    for members in by_date.values():
        members = sorted(members, key=lambda i: factors[i])  # stable: input order on ties
        n = len(members)
        if g == 0:
            labels = [0] * n
        else:
            per = max(1, math.floor(n / g + 0.5))  # halves away from zero (n / g >= 0)
            labels = [k for k in range(1, g + 1) for _ in range(per)]
            labels += [g] * max(0, n - len(labels))
        for k, i in enumerate(members):
            out[i] = labels[k]
    return out


def long_format(rng, dates, per_date, shuffle=True):
    d = np.repeat(np.asarray(dates, dtype=np.int64), per_date)
    if shuffle:
        rng.shuffle(d)
    return d


@pytest.mark.parametrize("g", [0, 1, 3, 10, 40])
def test_grouping_matches_reference(g):
    rng = np.random.default_rng(g)
    sizes = [1, 2, 5, 9, 25, 37, 100]
    dates = np.concatenate([np.full(n, 20240100 + k, dtype=np.int64) for k, n in enumerate(sizes)])
    rng.shuffle(dates)
    factors = rng.integers(-5, 6, dates.size).astype(float)  # many ties
    factors[rng.random(dates.size) < 0.1] = np.nan
    factors[rng.random(dates.size) < 0.05] = np.inf
    factors[rng.random(dates.size) < 0.05] = -np.inf
    factors[factors == 0] = np.where(rng.random((factors == 0).sum()) < 0.5, -0.0, 0.0)
    got = lumora.factor_grouping(dates, factors, g)
    assert got.dtype == np.int32 and got.shape == dates.shape
    assert got.tolist() == grouping_reference(dates.tolist(), factors.tolist(), g)


def test_grouping_matches_pandas_qcut():
    # With n a multiple of the group count, equal-count quantile bins of the first-rank are the
    # same groups.
    rng = np.random.default_rng(1)
    dates = long_format(rng, range(-3, 12), 50)
    factors = np.round(rng.normal(size=dates.size), 1)
    df = pd.DataFrame({"date": dates, "f": factors})
    expected = df.groupby("date")["f"].transform(
        lambda x: pd.qcut(x.rank(method="first"), 10, labels=False) + 1)
    np.testing.assert_array_equal(lumora.factor_grouping(dates, factors), expected.to_numpy())


@pytest.mark.parametrize("factors,g,expected", [
    ([0.5, 0.1, 0.3, 0.2], 2, [2, 1, 2, 1]),
    (list(range(10)), 3, [1, 1, 1, 2, 2, 2, 3, 3, 3, 3]),
    (list(range(25)), 10, [1] * 3 + [2] * 3 + [3] * 3 + [4] * 3 + [5] * 3 + [6] * 3 + [7] * 3
     + [8] * 3 + [9]),
    ([5.0, 4.0, 3.0, 2.0, 1.0], 10, [5, 4, 3, 2, 1]),
    ([1.0, np.nan, 2.0], 10, [1, 0, 2]),
    ([1.0, np.nan, 2.0], 0, [0, 0, 0]),
    ([0.0, -0.0, 0.0, -0.0], 4, [1, 2, 3, 4]),
    ([], 3, []),
])
def test_documented_groups(factors, g, expected):
    dates = np.zeros(len(factors), dtype=np.int64)
    got = lumora.factor_grouping(dates, np.array(factors, dtype=float), g)
    assert got.tolist() == expected


def test_grouping_errors():
    with pytest.raises(ValueError, match="^dates and factors must have the same length$"):
        lumora.factor_grouping(np.zeros(3, dtype=np.int64), np.zeros(2))
    with pytest.raises(OverflowError) as info:
        lumora.factor_grouping(np.zeros(1, dtype=np.int64), np.zeros(1), -1)
    assert not str(info.value).startswith("argument")
    with pytest.raises(TypeError, match="^argument 'dates': "):
        lumora.factor_grouping(np.zeros(2), np.zeros(2))
    with pytest.raises(TypeError, match="^argument 'groups_num': "):
        lumora.factor_grouping(np.zeros(2, dtype=np.int64), np.zeros(2), 2.0)


# --- factor_correlation_by_date ---------------------------------------------------------------

def spearman_reference(x, y):
    if len(x) < 2:
        return math.nan
    r = stats.spearmanr(x, y)[0]  # the result's first field (named .statistic from SciPy 1.10)
    return math.nan if r is None else float(r)


def correlation_reference(dates, ret, fac):
    rows = {}
    for d, r, f in zip(dates, ret, fac):
        if not (math.isnan(r) or math.isnan(f)):
            rows.setdefault(d, []).append((r, f))
    out = []
    for d in sorted(rows):
        pairs = rows[d]
        if len(pairs) <= 1:
            out.append((d, math.nan, math.nan, math.nan))
            continue
        r = np.array([p[0] for p in pairs])
        f = np.array([p[1] for p in pairs])
        m = np.median(f)
        out.append((d, spearman_reference(r, f), spearman_reference(r[f < m], f[f < m]),
                    spearman_reference(r[f > m], f[f > m])))
    return out


def test_correlation_matches_spearmanr():
    rng = np.random.default_rng(4)
    dates = long_format(rng, [20240105, 20240102, 20240103, -7, 0], 60)
    ret = np.round(rng.normal(size=dates.size), 1)  # ties in both variables
    fac = ret * 0.3 + np.round(rng.normal(size=dates.size), 1)
    fac[rng.random(dates.size) < 0.1] = np.nan
    ret[rng.random(dates.size) < 0.1] = np.nan
    fac[rng.random(dates.size) < 0.03] = np.inf
    got = lumora.factor_correlation_by_date(dates, ret, fac)
    assert [a.dtype for a in got] == [np.int64, np.float64, np.float64, np.float64]
    expected = correlation_reference(dates.tolist(), ret.tolist(), fac.tolist())
    assert got[0].tolist() == [e[0] for e in expected]
    for k in (1, 2, 3):
        np.testing.assert_allclose(got[k], [e[k] for e in expected], rtol=1e-12, atol=1e-14)


def test_correlation_edge_dates():
    dates = np.array([5, 5, 1, 1, 3, 3, 3, 4, 2, 2, 2], dtype=np.int64)
    ret = np.array([np.nan, np.nan, 1.0, 2.0, 7.0, 7.0, 7.0, 1.0, 1.0, 2.0, 3.0])
    fac = np.array([1.0, 2.0, 4.0, 3.0, 1.0, 2.0, 3.0, 1.0, 1.0, 2.0, np.nan])
    dates_out, full, low, high = lumora.factor_correlation_by_date(dates, ret, fac)
    # Date 5 has no complete pair; date 4 one pair; date 1 two pairs; date 3 a constant ret;
    # date 2 two complete pairs.
    assert dates_out.tolist() == [1, 2, 3, 4]
    assert full[0] == -1.0 and full[1] == 1.0 and np.isnan(full[2:]).all()
    assert np.isnan(low).all() and np.isnan(high).all()


def test_correlation_values_at_the_median_belong_to_neither_half():
    fac = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    ret = np.array([1.0, 2.0, 3.0, -50.0, 3.0, 2.0, 1.0])
    _, full, low, high = lumora.factor_correlation_by_date(np.zeros(7, dtype=np.int64), ret, fac)
    assert low[0] == pytest.approx(1.0) and high[0] == pytest.approx(-1.0)
    assert full[0] == pytest.approx(spearman_reference(ret, fac))


def test_correlation_errors():
    with pytest.raises(ValueError, match="^dates, ret, and fac must have the same length$"):
        lumora.factor_correlation_by_date(np.zeros(2, dtype=np.int64), np.zeros(2), np.zeros(3))
    with pytest.raises(TypeError, match="^argument 'fac': "):
        lumora.factor_correlation_by_date(np.zeros(2, dtype=np.int64), np.zeros(2),
                                          np.zeros((2, 1)))


def test_same_results_with_one_thread(tmp_path):
    code = """if True:
        import sys, numpy as np, lumora
        rng = np.random.default_rng(8)
        dates = rng.integers(0, 300, 60000).astype(np.int64)
        fac = np.round(rng.normal(size=60000), 2)
        ret = np.round(rng.normal(size=60000), 2)
        fac[::17] = np.nan
        np.savez(sys.argv[1], g=lumora.factor_grouping(dates, fac, 7),
                 *lumora.factor_correlation_by_date(dates, ret, fac))
        """
    results = {}
    for threads in ("1", "2"):
        out = tmp_path / f"t{threads}.npz"
        env = dict(os.environ, LUMORA_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", code, str(out)], env=env, check=True, timeout=120)
        with np.load(out) as data:
            results[threads] = {k: data[k] for k in data.files}
    for k, v in results["1"].items():
        np.testing.assert_array_equal(v, results["2"][k])
