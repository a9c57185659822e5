"""Correlation matrices with pairwise missing values, column-wise correlation of two matrices, and
the local window similarity of a price series."""
import math

import numpy as np
import pandas as pd
import pytest

import lumora
from ordered_sums import left_sum

nan = float("nan")
EPS = 2.220446049250313e-16
MATRIX_FUNCTIONS = [lumora.fast_correlation_matrix, lumora.fast_correlation_matrix_v2]


def nan_laden(rows, cols, seed, nan_share=0.15):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((rows, cols)) + rng.standard_normal(cols)
    a[:, 1] = 0.7 * a[:, 0] + 0.3 * a[:, 1]  # a correlated pair
    a[rng.random(a.shape) < nan_share] = nan
    a[:, 2] = 4.25  # constant
    a[:, 3] = nan  # entirely missing
    a[rows // 2 :, 4] = nan  # half missing
    a[3:, 5] = nan  # only three values
    return a


def same(x, y):
    """Bit-for-bit equality, NaN equal to NaN."""
    return np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True)


# --- plain-Python references written from the definitions -----------------------------------


def kahan(values):
    s = c = 0.0
    for v in values:
        y = v - c
        t = s + y
        c = (t - s) - y
        s = t
    return s


def block_sums(xs, ys, mx, my, block):
    """Deviation sums in blocks of `block` pairs; each block's sums are added at its end."""
    sxx = syy = sxy = 0.0
    for start in range(0, len(xs), block):
        bxx = byy = bxy = 0.0
        for x, y in zip(xs[start : start + block], ys[start : start + block]):
            dx, dy = x - mx, y - my
            bxx += dx * dx
            byy += dy * dy
            bxy += dx * dy
        sxx += bxx
        syy += byy
        sxy += bxy
    return sxx, syy, sxy


def pearson(sxx, syy, sxy):
    if sxx < EPS or syy < EPS:
        return nan
    return sxy / (math.sqrt(syy) * math.sqrt(sxx))


def reference_matrix(data, min_periods, v2):
    rows, cols = data.shape
    present = [[r for r in range(rows) if not math.isnan(data[r, j])] for j in range(cols)]
    out = np.full((cols, cols), nan)
    np.fill_diagonal(out, 1.0)
    for i in range(cols):
        for j in range(i + 1, cols):
            if len(present[i]) < min_periods or len(present[j]) < min_periods:
                continue
            common = sorted(set(present[i]) & set(present[j]))
            c = len(common)
            if c < min_periods or c < (2 if v2 else 1):
                continue
            xs = [float(data[r, i]) for r in common]
            ys = [float(data[r, j]) for r in common]
            if v2:
                mx, my = kahan(xs) / c, kahan(ys) / c
                complete = len(present[i]) == rows and len(present[j]) == rows
                block = len(xs) if complete else 1024
            else:
                mx, my = left_sum(xs) / c, left_sum(ys) / c
                block = 64
            out[i, j] = out[j, i] = pearson(*block_sums(xs, ys, mx, my, max(block, 1)))
    return out


def reference_corrwith(a, b, drop_na):
    rows = a.shape[0]
    out = []
    for k in range(min(a.shape[1], b.shape[1])):
        kept = [(a[r, k], b[r, k]) for r in range(rows)
                if not (math.isnan(a[r, k]) or math.isnan(b[r, k]))]
        c = len(kept)
        if c < 2 or (not drop_na and c < rows):
            out.append(nan)
            continue
        xs = [float(x) for x, _ in kept]
        ys = [float(y) for _, y in kept]
        out.append(pearson(*block_sums(xs, ys, left_sum(xs) / c, left_sum(ys) / c, 32)))
    return np.array(out)


# --- correlation matrices -------------------------------------------------------------------


@pytest.mark.parametrize("fn", MATRIX_FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("min_periods", [1, 3, 40])
def test_matrix_matches_pandas_on_missing_data(fn, min_periods):
    data = nan_laden(120, 23, seed=min_periods)
    got = fn(data, min_periods=min_periods)
    want = pd.DataFrame(data).corr(min_periods=min_periods).to_numpy()
    off = ~np.eye(23, dtype=bool)
    assert np.array_equal(np.isnan(got[off]), np.isnan(want[off]))
    np.testing.assert_allclose(got[off], want[off], rtol=1e-12, atol=1e-13)
    assert np.all(np.diag(got) == 1.0)  # also for the missing and the constant column
    assert same(got, got.T)


def both_complete(data):
    """Mask of the column pairs (off the diagonal) where neither column has a NaN."""
    complete = ~np.isnan(data).any(axis=0)
    mask = complete[:, None] & complete[None, :]
    np.fill_diagonal(mask, False)
    return mask


def assert_matches_reference(got, want, data):
    """Pairs with a NaN in either column follow the pairwise summation order bit for bit; pairs of
    complete columns take their crossed sums in another order: the same NaN cells (means,
    variance sums and the epsilon test are the pairwise ones) and values within 1e-12 (on the
    scale of a correlation, whose magnitude is at most 1)."""
    full = both_complete(data)
    assert same(got[~full], want[~full])
    assert np.array_equal(np.isnan(got[full]), np.isnan(want[full]))
    np.testing.assert_allclose(got[full], want[full], rtol=0, atol=1e-12)
    assert same(got, got.T)


@pytest.mark.parametrize("v2", [False, True], ids=["row_lists", "compensated"])
@pytest.mark.parametrize("rows,cols,nan_share,min_periods", [
    (150, 9, 0.1, 1),     # several blocks of 64 common rows
    (1400, 3, 0.05, 2),   # incomplete pairs longer than 1024 rows
    (1300, 3, 0.0, 1),    # complete pairs longer than 1024 rows
    (40, 11, 0.3, 5),
    (300, 12, 0.0, 1),    # complete columns only
])
def test_matrix_follows_the_summation_order(v2, rows, cols, nan_share, min_periods):
    rng = np.random.default_rng(rows + cols)
    data = rng.standard_normal((rows, cols)) * 1e3 + 7e3
    data[rng.random(data.shape) < nan_share] = nan
    fn = lumora.fast_correlation_matrix_v2 if v2 else lumora.fast_correlation_matrix
    assert_matches_reference(fn(data, min_periods=min_periods),
                             reference_matrix(data, min_periods, v2), data)


@pytest.mark.parametrize("fn", MATRIX_FUNCTIONS, ids=lambda f: f.__name__)
def test_matrix_with_a_few_incomplete_columns(fn):
    """Most columns complete, a few with gaps: every kind of pair against the pairwise reference
    and pandas, with the NaN cells of constant and nearly constant complete columns (variance sums
    on both sides of epsilon) exactly where the pairwise sums put them."""
    rng = np.random.default_rng(17)
    rows = 200
    data = rng.standard_normal((rows, 14)) + 50.0
    data[:, 1] = 0.9 * data[:, 0] + 0.1 * data[:, 1]
    data[rng.random(rows) < 0.2, 3] = nan
    data[rng.random(rows) < 0.05, 8] = nan
    data[:7, 11] = nan
    data[:, 5] = 3.5  # constant
    sign = np.where(np.arange(rows) % 2 == 0, 1.0, -1.0)
    data[:, 6] = 1.0 + sign * 1.06e-9  # sum of squared deviations just above epsilon
    data[:, 7] = 1.0 + sign * 1.05e-9  # just below
    data[:, 9] = -data[:, 4] * 3.0  # exactly anti-correlated
    v2 = fn is lumora.fast_correlation_matrix_v2
    for min_periods in (1, 195):
        got = fn(data, min_periods=min_periods)
        assert_matches_reference(got, reference_matrix(data, min_periods, v2), data)
        want = pd.DataFrame(data).corr(min_periods=min_periods).to_numpy()
        regular = np.ones(14, dtype=bool)
        regular[[5, 6, 7]] = False  # pandas sums the nearly constant columns its own way
        informative = both_complete(data) & regular[:, None] & regular[None, :]
        np.testing.assert_allclose(got[informative], want[informative], rtol=0, atol=1e-12)
    assert np.all(np.diag(got) == 1.0)


@pytest.mark.parametrize("fn", MATRIX_FUNCTIONS, ids=lambda f: f.__name__)
def test_matrix_does_not_depend_on_thread_count_or_layout(fn):
    data = nan_laden(1500, 37, seed=7, nan_share=0.02)
    data[:, 20:30] = np.random.default_rng(8).standard_normal((1500, 10))  # complete columns
    base = fn(data)
    for workers in (0, 1, 2, 3, 10, None):
        assert same(fn(data, max_workers=workers), base)
    assert same(fn(np.asfortranarray(data)), base)
    wide = np.full((1500, 74), 99.0)
    wide[:, ::2] = data
    assert same(fn(wide[:, ::2]), base)


@pytest.mark.parametrize("fn", MATRIX_FUNCTIONS, ids=lambda f: f.__name__)
def test_matrix_shapes_and_small_inputs(fn):
    assert fn(np.empty((5, 0))).shape == (0, 0)
    assert same(fn(np.array([[nan], [nan]])), [[1.0]])
    assert same(fn(np.empty((0, 3)), min_periods=0), [[1.0, nan, nan], [nan, 1.0, nan],
                                                         [nan, nan, 1.0]])
    # Only two common rows: a correlation with min_periods=2, none with 3.
    data = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, nan], [nan, 5.0]])
    assert fn(data, min_periods=2)[0, 1] == pytest.approx(-1.0)
    assert math.isnan(fn(data, min_periods=3)[0, 1])


@pytest.mark.parametrize("fn", MATRIX_FUNCTIONS, ids=lambda f: f.__name__)
def test_matrix_errors(fn):
    data = np.ones((4, 2))
    for method in ("Pearson", "spearman", "pearson ", ""):
        with pytest.raises(ValueError, match="^目前只支持'pearson'相关系数计算方法$"):
            fn(data, method=method)
    with pytest.raises(ValueError, match="^样本数量少于最小需求$"):
        fn(data, min_periods=5)
    assert fn(data, method=None, min_periods=None, max_workers=None).shape == (2, 2)


# --- dataframe_corrwith ---------------------------------------------------------------------


def test_corrwith_matches_pandas_and_uses_the_shorter_width():
    a = nan_laden(90, 9, seed=11)
    b = nan_laden(90, 6, seed=12)
    b[:, 0] = a[:, 0] * 2.0 + 1.0
    got = lumora.dataframe_corrwith(a, b)
    want = pd.DataFrame(a).corrwith(pd.DataFrame(b)).to_numpy()[:6]
    assert got.shape == (6,)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13)
    assert lumora.dataframe_corrwith(np.ones((4, 3)), np.ones((4, 5))).shape == (3,)


@pytest.mark.parametrize("drop_na", [True, False])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_corrwith_bits_follow_the_summation_order(drop_na, layout):
    rng = np.random.default_rng(5)
    a = rng.standard_normal((300, 21)) * 50 + 1e3
    b = a * 0.5 + rng.standard_normal((300, 21)) * 30
    a[rng.random(a.shape) < 0.01] = nan
    b[:, :10][rng.random((300, 10)) < 0.01] = nan
    want = reference_corrwith(a, b, drop_na)
    if layout == "F":
        a, b = np.asfortranarray(a), np.asfortranarray(b)
    elif layout == "strided":
        a, b = np.repeat(a, 2, axis=1)[:, ::2], b[::-1][::-1]
    got = lumora.dataframe_corrwith(a, b, drop_na=drop_na)
    assert same(got, want)
    if not drop_na:  # a column pair with any missing row is NaN
        complete = ~(np.isnan(a).any(axis=0) | np.isnan(b).any(axis=0))
        assert np.array_equal(~np.isnan(got), complete)


def test_corrwith_errors():
    with pytest.raises(ValueError, match=r"^当前仅支持按列计算相关系数\(axis=0\)$"):
        lumora.dataframe_corrwith(np.ones((3, 2)), np.ones((4, 2)), axis=1)
    with pytest.raises(ValueError, match="^两个数据框的行数必须相同$"):
        lumora.dataframe_corrwith(np.ones((3, 2)), np.ones((4, 2)))
    got = lumora.dataframe_corrwith(np.ones((3, 2)), np.ones((3, 2)), axis=None, drop_na=None)
    assert np.isnan(got).all()  # constant columns


# --- local_correlation ----------------------------------------------------------------------

NAMES = [
    "向后corr最大处间隔行数", "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数", "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数", "向后与corr最大处之间的corr最小处间隔volume总和",
    "向前corr最大处间隔行数", "向前corr最大处间隔volume总和",
    "向前corr最小处间隔行数", "向前corr最小处间隔volume总和",
    "向前与corr最大处之间的corr最小处间隔行数", "向前与corr最大处之间的corr最小处间隔volume总和",
]


def reference_local(prices, volumes, w):
    n = len(prices)
    stats = {}
    for e in range(w - 1, n):
        x = [float(v) for v in prices[e - w + 1 : e + 1]]
        if any(math.isnan(v) for v in x):
            continue
        s = 0.0
        for v in x:
            s += v
        mean = s / w
        ss = 0.0
        for v in x:
            ss += (v - mean) * (v - mean)
        sigma = math.sqrt(ss / w)
        if sigma > EPS:
            stats[e] = (x, s, sigma)

    def score(a, b):
        xa, sa, ga = stats[a]
        xb, sb, gb = stats[b]
        dot = 0.0
        for p, q in zip(xa, xb):
            dot += p * q
        return (w * dot - sa * sb) / (w * ga * gb)

    def extremes(candidates):
        hi, lo, jmax, jmin = -math.inf, math.inf, None, None
        for j in candidates:
            if j in stats:
                s = score(c, j)
                if s > hi:
                    hi, jmax = s, j
                if s < lo:
                    lo, jmin = s, j
        return jmax, jmin

    def lowest(candidates):
        lo, kmin = math.inf, None
        for k in candidates:
            if k in stats and score(c, k) < lo:
                lo, kmin = score(c, k), k
        return kmin

    def vol(a, b):
        s = 0.0
        for v in volumes[a : b + 1]:
            s += float(v)
        return s

    out = np.full((n, 12), nan)
    for c in range(w, n):
        if c not in stats:
            continue
        jmax, jmin = extremes(range(c + w, n))
        if jmax is not None and jmin is not None:
            out[c, :4] = [jmax - c, vol(c + 1, jmax), jmin - c, vol(c + 1, jmin)]
            out[c, 4] = 0.0
            k = lowest(range(c + w, jmax - w + 1)) if jmax - c > w else None
            if k is not None:
                out[c, 4:6] = [k - c, vol(c + 1, k)]
        jmax, jmin = extremes(range(c - w, -1, -1))
        if jmax is not None and jmin is not None:
            out[c, 6:10] = [c - jmax, vol(jmax, c - 1), c - jmin, vol(jmin, c - 1)]
            out[c, 10] = 0.0
            k = lowest(range(jmax + w, c - w + 1)) if c - jmax > w else None
            if k is not None:
                out[c, 10:12] = [c - k, vol(k, c - 1)]
    return out


@pytest.mark.parametrize("n,w,seed", [(70, 3, 1), (90, 5, 2), (40, 1, 3), (33, 4, 4), (6, 6, 5)])
def test_local_correlation_matches_the_definition(n, w, seed):
    rng = np.random.default_rng(seed)
    prices = np.round(np.cumsum(rng.standard_normal(n)), 1)  # rounding makes tied scores likely
    prices[n // 3] = nan  # invalidates the windows that contain it
    prices[n // 2 : n // 2 + w] = prices[n // 2]  # a constant window
    volumes = rng.integers(1, 100, n).astype(float)
    volumes[n - 3] = nan  # propagates into the sums that cover it
    got, names = lumora.local_correlation(prices, volumes, w)
    assert names == NAMES
    assert got.shape == (n, 12)
    assert same(got, reference_local(prices, volumes, w))
    assert np.isnan(got[: w]).all()
    assert np.isnan(got[: 2 * w - 1, 6:]).all()
    assert np.isnan(got[n - w :, :6]).all()


def test_local_correlation_short_series_and_errors():
    got, names = lumora.local_correlation(np.arange(3.0), np.ones(3), 3)
    assert got.shape == (3, 12) and np.isnan(got).all() and names == NAMES
    with pytest.raises(ValueError, match="^价格序列和成交量序列长度必须相同$"):
        lumora.local_correlation(np.ones(3), np.ones(4), 0)
    with pytest.raises(ValueError, match="^窗口大小必须大于0$"):
        lumora.local_correlation(np.ones(3), np.ones(3), 0)


def reference_local_numpy(prices, volumes, w):
    """The definition with every score summed directly in the order of the definition (the dot
    product over the window positions in ascending order, then the same four operations), NumPy
    only running the pairs side by side; picks by the scan rules."""
    n = len(prices)
    out = np.full((n, 12), nan)
    if n <= w:
        return out
    valid = np.zeros(n, bool)
    sums, sigmas = np.zeros(n), np.ones(n)
    for e in range(w - 1, n):
        x = [float(v) for v in prices[e - w + 1 : e + 1]]
        if any(math.isnan(v) for v in x):
            continue
        s = left_sum(x)
        mean = s / w
        ss = left_sum([(v - mean) * (v - mean) for v in x])
        sigma = math.sqrt(ss / w)
        if sigma > EPS:
            valid[e], sums[e], sigmas[e] = True, s, sigma
    windows = np.zeros((n, w))
    for e in range(w - 1, n):
        windows[e] = prices[e - w + 1 : e + 1]
    dot = np.zeros((n, n))
    with np.errstate(all="ignore"):
        for i in range(w):  # ascending window positions, one product added at a time
            dot = dot + windows[:, i][:, None] * windows[:, i][None, :]
        score = (w * dot - sums[:, None] * sums[None, :]) / ((w * sigmas[:, None]) * sigmas[None, :])

    def pick(c, candidates, highest, ties_to_last):
        js = [j for j in candidates if valid[j]]
        if not js:
            return None
        vals = [score[c, j] for j in js]
        best = max(vals) if highest else min(vals)
        tied = [j for j, v in zip(js, vals) if v == best]
        return tied[-1] if ties_to_last else tied[0]

    def vol(a, b):
        return left_sum([float(v) for v in volumes[a : b + 1]])

    for c in range(w, n):
        if not valid[c]:
            continue
        jmax = pick(c, range(c + w, n), True, False)
        if jmax is not None:
            jmin = pick(c, range(c + w, n), False, False)
            out[c, :5] = [jmax - c, vol(c + 1, jmax), jmin - c, vol(c + 1, jmin), 0.0]
            k = pick(c, range(c + w, jmax - w + 1), False, False) if jmax - c > w else None
            if k is not None:
                out[c, 4:6] = [k - c, vol(c + 1, k)]
        jmax = pick(c, range(0, c - w + 1), True, True)
        if jmax is not None:
            jmin = pick(c, range(0, c - w + 1), False, True)
            out[c, 6:11] = [c - jmax, vol(jmax, c - 1), c - jmin, vol(jmin, c - 1), 0.0]
            k = pick(c, range(jmax + w, c - w + 1), False, False) if c - jmax > w else None
            if k is not None:
                out[c, 10:12] = [c - k, vol(k, c - 1)]
    return out


def adversarial_series(kind, n, rng):
    if kind == "tick":  # a few price levels: many windows of the same shape, scores tied exactly
        return np.round(100 + np.cumsum(rng.choice([-1, 0, 0, 0, 1], n)) * 0.01, 2)
    if kind == "periodic":  # identical windows every period: exact ties between far windows
        return np.tile([1.0, 2.0, 3.0, 2.5, 1.5, 1.0, 4.0], n // 7 + 1)[:n]
    if kind == "trend":  # a strong level drift under small moves: large cancellation
        return np.linspace(50.0, 150.0, n) + rng.normal(size=n) * 0.01
    if kind == "level":  # prices far from zero relative to their moves
        return 1e8 + np.cumsum(rng.normal(size=n))
    if kind == "gaps":  # NaN and constant stretches invalidate windows on both sides
        p = 10 + np.cumsum(rng.normal(size=n)) * 0.01
        p[n // 5] = nan
        p[n // 2 : n // 2 + 25] = p[n // 2]
        p[3 * n // 4 :: 37] = nan
        return p
    if kind == "infinite":  # windows with inf have NaN scores: no pick among them
        p = rng.normal(size=n)
        p[n // 3] = np.inf
        p[n // 2] = -np.inf
        return p
    if kind == "huge":
        return rng.normal(size=n) * 1e150
    raise ValueError(kind)


@pytest.mark.parametrize("kind,w", [("tick", 4), ("tick", 12), ("periodic", 7), ("periodic", 3),
                                    ("trend", 20), ("level", 9), ("gaps", 6), ("infinite", 5),
                                    ("huge", 8)])
def test_local_correlation_picks_on_adversarial_series(kind, w):
    """Long enough for several blocks of rows; exact ties, cancellation, invalid windows and
    non-finite scores must give the picks of the directly summed scores."""
    rng = np.random.default_rng(w)
    n = 700
    prices = adversarial_series(kind, n, rng)
    volumes = rng.integers(1, 50, n).astype(float)
    volumes[n // 3] = nan
    got, _ = lumora.local_correlation(prices, volumes, w)
    assert same(got, reference_local_numpy(prices, volumes, w))


def test_local_correlation_does_not_depend_on_thread_count():
    import subprocess
    import sys

    code = (
        "import numpy as np, lumora, sys\n"
        "rng = np.random.default_rng(3)\n"
        "p = np.round(10 + np.cumsum(rng.normal(size=2500)) * 0.01, 2)\n"
        "v = rng.integers(1, 9, 2500).astype(float)\n"
        "sys.stdout.buffer.write(lumora.local_correlation(p, v, 15)[0].tobytes())\n"
    )
    outputs = []
    for threads in ("1", "3", None):
        env = dict(__import__("os").environ)
        env.pop("LUMORA_NUM_THREADS", None)
        if threads:
            env["LUMORA_NUM_THREADS"] = threads
        outputs.append(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                                      capture_output=True).stdout)
    assert outputs[0] == outputs[1] == outputs[2] and len(outputs[0]) == 2500 * 12 * 8
