"""Entropy of value, integer and binned distributions of vectors and matrices."""
import math
from collections import Counter

import numpy as np
import pytest
from scipy.stats import entropy as scipy_entropy

import lumora

LN2 = math.log(2.0)
EPS = 2.220446049250313e-16


def entropy_of_groups(keys):
    counts = list(Counter(keys).values())
    return float(scipy_entropy(counts)) if counts else 0.0


def text_key(x):
    """The value group: the 10-decimal text, every NaN in one group."""
    return "nan" if math.isnan(x) else "%.10f" % x


def reference_bins(values, n_bins, method):
    """Bin indexes written from the rules; equal frequency really sorts (stably)."""
    n = len(values)
    finite = [(v, i) for i, v in enumerate(values) if not math.isnan(v)]
    if method == "equal_width":
        if len(finite) < 2:
            return [0] * n
        lo, hi = min(v for v, _ in finite), max(v for v, _ in finite)
        spread = abs(hi - lo)
        if spread < EPS:  # also False for NaN (inf - inf)
            return [0] * n
        width = (hi - lo) / n_bins
        out = []
        for v in values:
            if math.isnan(v):
                out.append(n_bins)
                continue
            q = (v - lo) / width
            if math.isnan(q) or q < 0:
                b = 0
            elif q >= 4294967295.0:
                b = 4294967295
            else:
                b = math.floor(q)
            out.append(min(b, n_bins - 1))
        return out
    if not finite:
        return [0] * n
    out = [n_bins] * n
    m = len(finite)
    for k, (_, i) in enumerate(sorted(finite, key=lambda pair: pair[0])):
        out[i] = min(math.floor(k / (m / n_bins)), n_bins - 1)
    return out


def reference_binned(values, n_bins, method="equal_width"):
    return entropy_of_groups(reference_bins(list(values), n_bins, method)) if len(values) else 0.0


def approx(x):
    return pytest.approx(x, rel=1e-12, abs=1e-14)


# --- value groups --------------------------------------------------------------------------------

def tie_and_boundary_values():
    """Values whose 10-decimal text is decided by the last bits: exact ties (odd multiples of
    2^-11 end in a 5 at the 11th place), their neighbours, signs, tiny and huge magnitudes."""
    base = [k / 2048.0 for k in (1, 3, 5, 77, 2047, 2049, 123457)]
    base += [0.00000000005, 0.00000000015, 0.1, 0.3, 1e-10, 5e-11, 1.5e-10, 2.0 ** 42,
             2.0 ** 42 - 2.0 ** -11, 2.0 ** 42 + 2.0 ** -10, 2.0 ** 60 + 2.0 ** 8, 1e300,
             5e-324, 1e-308, 123456789.00000000005, 0.0]
    out = []
    for b in base:
        for v in (b, np.nextafter(b, np.inf), np.nextafter(b, -np.inf)):
            out += [float(v), -float(v)]
    return out + [math.inf, -math.inf, math.nan, -math.nan]


def test_value_groups_equal_the_10_decimal_texts():
    # Every pair [a, b] becomes one row: entropy 0 when they share a group, ln 2 otherwise.
    values = tie_and_boundary_values()
    rng = np.random.default_rng(0)
    rand = (rng.normal(size=300) * 10.0 ** rng.integers(-12, 14, 300)).tolist()
    values += rand
    pairs = [(a, b) for a in values for b in (a, np.nextafter(a, np.inf),
                                              a + 4e-11, a - 6e-11, -a)]
    pairs += [(values[i], values[i + 1]) for i in range(len(values) - 1)]
    m = np.array(pairs, dtype=np.float64)
    got = lumora.calculate_entropy_2d(m, axis=1)
    expected = [0.0 if text_key(a) == text_key(b) else LN2 for a, b in pairs]
    bad = [(a, b) for (a, b), g, e in zip(pairs, got, expected) if g != pytest.approx(e)]
    assert not bad


@pytest.mark.parametrize("size", [2_000, 60_000])  # one small table, or partitions
def test_value_groups_around_the_key_limits(size):
    # Magnitudes where the grouping changes its arithmetic: |x| * 1e10 near 2^52, |x| near 2^29
    # and far beyond, mixed with ordinary values and ties in the 11th decimal.
    rng = np.random.default_rng(size)
    edges = np.array([2.0 ** 52 / 1e10, 2.0 ** 29, 2.0 ** 29 + 1.5, 3e15, 1e300])
    near = np.concatenate([np.nextafter(edges, 0.0), edges, np.nextafter(edges, np.inf)])
    pool = np.concatenate([near, -near, (np.arange(1, 400) + 0.5) / 2048.0,
                           np.round(rng.normal(size=400), 11)])
    x = np.concatenate([rng.choice(pool, size),
                        rng.normal(size=size) * 10.0 ** rng.integers(-3, 16, size)])
    assert lumora.calculate_entropy_1d(x) == approx(entropy_of_groups(text_key(v) for v in x))


def walk(rng, n, levels):
    return np.round(10.0 + 0.01 * rng.integers(0, levels, n), 2)


@pytest.mark.parametrize("case", ["runs", "few levels", "20000 levels", "20000 levels, one heavy",
                                  "70000 levels", "ties and edges"])
def test_value_entropy_is_the_same_for_every_layout(case):
    # A contiguous vector is counted in blocks of keys, a strided one element by element; both
    # give the value groups' entropy, to the last bit.
    rng = np.random.default_rng(len(case))
    n = 90_000
    x = {
        "runs": np.repeat(walk(rng, n // 50, 300), 50),
        "few levels": walk(rng, n, 7),
        "20000 levels": walk(rng, n, 20_000),
        "20000 levels, one heavy": np.where(rng.random(n) < 0.1, 3.25, walk(rng, n, 20_000)),
        "70000 levels": walk(rng, n, 70_000),
        "ties and edges": rng.choice(np.concatenate([
            (np.arange(-400, 400) + 0.5) / 2048.0, [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-11,
                                                    -1e-11, 2.0 ** 29, 3e15, 1e300]]), n),
    }[case]
    strided = np.empty(2 * n)
    strided[::2] = x
    got = lumora.calculate_entropy_1d(x)
    assert got == approx(entropy_of_groups(text_key(v) for v in x))
    assert np.float64(got).tobytes() == np.float64(
        lumora.calculate_entropy_1d(strided[::2])).tobytes()


@pytest.mark.parametrize(
    "data,expected",
    [
        ([1.0, 1.0, 2.0, 2.0], LN2),
        ([], 0.0),
        ([3.5] * 5, 0.0),
        ([0.1, 0.1 + 1e-12], 0.0),
        ([0.0, -0.0], LN2),
        ([-0.0, -1e-12], 0.0),
        ([np.nan, np.nan, 1.0], entropy_of_groups("aab")),
        ([np.inf, -np.inf, np.inf, np.nan], entropy_of_groups("abac")),
    ],
)
def test_entropy_1d_cases(data, expected):
    assert lumora.calculate_entropy_1d(np.array(data, dtype=np.float64)) == approx(expected)


def test_entropy_1d_matches_scipy_over_text_groups():
    rng = np.random.default_rng(1)
    x = np.round(rng.normal(size=3000), 2)
    x[rng.random(3000) < 0.05] = np.nan
    x[::7] += 1e-13  # same text as the rounded value
    expected = entropy_of_groups(text_key(v) for v in x)
    assert lumora.calculate_entropy_1d(x) == approx(expected)
    assert lumora.calculate_entropy_1d(x[::-3]) == approx(entropy_of_groups(text_key(v) for v in x[::-3]))


def test_entropy_2d_axes():
    m = np.array([[1.0, 2.0], [1.0, 2.0]])
    assert lumora.calculate_entropy_2d(m) == approx(LN2)
    assert lumora.calculate_entropy_2d(m, axis=0).tolist() == [0.0, 0.0]
    np.testing.assert_allclose(lumora.calculate_entropy_2d(m, 1), [LN2, LN2], rtol=1e-15)
    rng = np.random.default_rng(2)
    big = np.round(rng.normal(size=(40, 30)), 1)
    for view in (big, big.T, big[::-2, ::3], np.asfortranarray(big)):
        assert lumora.calculate_entropy_2d(view) == approx(entropy_of_groups(text_key(v) for v in view.ravel()))
        cols = lumora.calculate_entropy_2d(view, axis=0)
        rows = lumora.calculate_entropy_2d(view, axis=1)
        np.testing.assert_allclose(cols, [lumora.calculate_entropy_1d(c.copy()) for c in view.T], rtol=1e-14)
        np.testing.assert_allclose(rows, [lumora.calculate_entropy_1d(r.copy()) for r in view], rtol=1e-14)
    assert lumora.calculate_entropy_2d(np.zeros((0, 3)), axis=0).tolist() == [0.0, 0.0, 0.0]
    assert lumora.calculate_entropy_2d(np.zeros((0, 3)), axis=1).shape == (0,)


# --- integer entropy -----------------------------------------------------------------------------

def test_discrete_matches_numpy_unique_and_scipy():
    assert lumora.calculate_entropy_discrete_1d(np.array([1, 2, 3, 4], dtype=np.int64)) == approx(math.log(4))
    assert lumora.calculate_entropy_discrete_1d(np.array([], dtype=np.int64)) == 0.0
    rng = np.random.default_rng(3)
    x = rng.integers(-50, 50, 5000) * (2 ** 40) + rng.integers(0, 3, 5000)
    x[:3] = [np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0]
    expected = float(scipy_entropy(np.unique(x, return_counts=True)[1]))
    assert lumora.calculate_entropy_discrete_1d(x) == approx(expected)
    m = x[:4900].reshape(70, 70)
    assert lumora.calculate_entropy_discrete_2d(m) == approx(float(scipy_entropy(np.unique(m, return_counts=True)[1])))
    for axis, slices in ((0, m.T), (1, m)):
        expected = [float(scipy_entropy(np.unique(s, return_counts=True)[1])) for s in slices]
        np.testing.assert_allclose(lumora.calculate_entropy_discrete_2d(m, axis), expected, rtol=1e-12)
    np.testing.assert_allclose(lumora.calculate_entropy_discrete_2d(m.T[::-1], 1),
                               lumora.calculate_entropy_discrete_2d(m, 0)[::-1], rtol=1e-14)


@pytest.mark.parametrize(
    "layout",
    [
        "narrow range",  # counted in an array indexed by value
        "range above the count",  # hashed
        "many distinct",  # hashed in partitions, with one value repeated thousands of times
    ],
)
def test_discrete_layouts_match_numpy(layout):
    rng = np.random.default_rng(8)
    if layout == "narrow range":
        x = rng.integers(-3_000, 2_000, 40_000)
        x[:2] = [-3_000, 1_999]
    elif layout == "range above the count":
        x = rng.integers(0, 300, 5_000) * 1_000 - 17
    else:
        x = rng.integers(-(2 ** 62), 2 ** 62, 80_000)
        x[::9] = 123_456_789
    expected = float(scipy_entropy(np.unique(x, return_counts=True)[1]))
    assert lumora.calculate_entropy_discrete_1d(x) == approx(expected)
    assert lumora.calculate_entropy_discrete_1d(x[::-3]) == approx(
        float(scipy_entropy(np.unique(x[::-3], return_counts=True)[1])))


@pytest.mark.parametrize(
    "data,message",
    [
        (np.zeros((2, 2)), "type mismatch"),
        (np.zeros(4, dtype=np.int64), "dimensionality mismatch"),
        ([[1, 2]], "cannot be converted"),
    ],
)
def test_discrete_2d_refuses_other_arrays(data, message):
    with pytest.raises(TypeError, match="^argument 'data': .*" + message):
        lumora.calculate_entropy_discrete_2d(data)


@pytest.mark.parametrize("axis", [2, -1])
def test_bad_axis(axis):
    for fn, data in ((lumora.calculate_entropy_2d, np.zeros((2, 2))),
                     (lumora.calculate_entropy_discrete_2d, np.zeros((2, 2), dtype=np.int64))):
        with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
            fn(data, axis)
    with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
        lumora.calculate_binned_entropy_2d(np.zeros((2, 2)), 3, axis=axis)


# --- binned entropy ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data,n_bins,method,expected",
    [
        (np.arange(10.0), 2, None, LN2),
        (np.arange(10.0), 2, "equal_frequency", LN2),
        ([1.0, np.nan], 5, "equal_width", 0.0),       # fewer than two values: one bin for all
        ([1.0, np.nan], 5, "equal_frequency", LN2),    # the value in bin 0, the NaN in bin 5
        ([2.0, 2.0 + 1e-17, 2.0], 3, None, 0.0),       # no spread
        ([np.nan, np.nan], 4, "equal_frequency", 0.0),
        ([], 0, "nope", 0.0),                         # empty: no checks at all
    ],
)
def test_binned_1d_cases(data, n_bins, method, expected):
    got = lumora.calculate_binned_entropy_1d(np.array(data, dtype=np.float64), n_bins, method)
    assert got == approx(expected)


def binned_samples():
    rng = np.random.default_rng(4)
    x = rng.normal(size=500)
    x[rng.random(500) < 0.1] = np.nan
    ties = np.round(rng.normal(size=300), 1)
    with_inf = np.concatenate([rng.normal(size=50), [np.inf, -np.inf, np.nan]])
    return [x, ties, with_inf, np.array([np.inf, np.inf, 1.0]), np.array([-np.inf, np.inf]),
            np.array([5.0, np.nan, 7.0]), rng.normal(size=7)]


@pytest.mark.parametrize("method", ["equal_width", "equal_frequency"])
@pytest.mark.parametrize("n_bins", [1, 2, 3, 7, 64, 1000, 2 ** 32 - 1])
def test_binned_1d_matches_reference(method, n_bins):
    for x in binned_samples():
        got = lumora.calculate_binned_entropy_1d(x, n_bins, method)
        assert got == approx(reference_binned(x.tolist(), n_bins, method)), (x, n_bins)


def test_binned_equal_width_matches_numpy_histogram():
    # Interior values well away from the bin edges land in the same bins as np.histogram's.
    rng = np.random.default_rng(5)
    x = rng.integers(0, 1000, 4000) + 0.5
    x[:2] = [0.0, 1000.0]
    counts, _ = np.histogram(x, bins=10)
    assert lumora.calculate_binned_entropy_1d(x, 10) == approx(float(scipy_entropy(counts)))


@pytest.mark.parametrize(
    "args,message",
    [
        ((np.array([1.0]), 0), "n_bins must be greater than 0"),
        ((np.array([1.0]), 0, "nope"), "n_bins must be greater than 0"),
        ((np.array([1.0]), 3, "Equal_Width"), "bin_method must be 'equal_width' or 'equal_frequency'"),
    ],
)
def test_binned_1d_errors(args, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        lumora.calculate_binned_entropy_1d(*args)


@pytest.mark.parametrize("method", [None, "equal_width", "equal_frequency"])
def test_binned_2d_matches_slices(method):
    rng = np.random.default_rng(6)
    m = rng.normal(size=(30, 8))
    m[rng.random(m.shape) < 0.1] = np.nan
    for view in (m, m.T[::-1], m[::2, ::-1]):
        whole = lumora.calculate_binned_entropy_2d(view, 5, method)
        assert whole == approx(reference_binned(view.ravel().tolist(), 5, method or "equal_width"))
        for axis, slices in ((0, view.T), (1, view)):
            expected = [reference_binned(s.tolist(), 5, method or "equal_width") for s in slices]
            got = lumora.calculate_binned_entropy_2d(view, 5, method, axis)
            np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)


def test_binned_2d_check_order():
    m = np.zeros((2, 2))
    with pytest.raises(ValueError, match="^n_bins must be greater than 0$"):
        lumora.calculate_binned_entropy_2d(m, 0, "nope", 7)
    with pytest.raises(ValueError, match="^n_bins must be greater than 0$"):
        lumora.calculate_binned_entropy_2d(np.zeros((0, 0)), 0)
    with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
        lumora.calculate_binned_entropy_2d(m, 2, "nope", 3)
    for axis in (None, 0, 1):
        with pytest.raises(ValueError, match="^bin_method must be"):
            lumora.calculate_binned_entropy_2d(m, 2, "nope", axis)
    # Empty columns are still slices: binning the first one checks the method.
    with pytest.raises(ValueError, match="^bin_method must be"):
        lumora.calculate_binned_entropy_2d(np.zeros((0, 3)), 2, "nope", 0)
    assert lumora.calculate_binned_entropy_2d(np.zeros((0, 3)), 2, None, 0).tolist() == [0.0] * 3
    # Nothing to bin: the method is never looked at.
    assert lumora.calculate_binned_entropy_2d(np.zeros((0, 3)), 2, "nope") == 0.0
    assert lumora.calculate_binned_entropy_2d(np.zeros((3, 0)), 2, "nope", 0).shape == (0,)
    assert lumora.calculate_binned_entropy_2d(np.zeros((0, 3)), 2, "nope", 1).shape == (0,)


def test_many_distinct_groups():
    # Enough distinct keys that counting cannot stay in one small table.
    rng = np.random.default_rng(7)
    x = np.round(rng.normal(size=150_000), 5)
    x[::11] = np.nan
    x[::13] += 3e-12  # same text as the rounded value
    assert lumora.calculate_entropy_1d(x) == approx(entropy_of_groups(text_key(v) for v in x))
    m = x[:149_000].reshape(1000, 149)
    assert lumora.calculate_entropy_2d(m) == approx(entropy_of_groups(text_key(v) for v in m.ravel()))
    ints = rng.integers(-(2 ** 63), 2 ** 63 - 1, 200_000, dtype=np.int64) // 3
    ints[::2] = ints[1::2]
    expected = float(scipy_entropy(np.unique(ints, return_counts=True)[1]))
    assert lumora.calculate_entropy_discrete_1d(ints) == approx(expected)
    y = rng.normal(size=120_000)
    y[::17] = np.nan
    assert lumora.calculate_binned_entropy_1d(y, 2 ** 32 - 1) == approx(
        reference_binned(y.tolist(), 2 ** 32 - 1))
