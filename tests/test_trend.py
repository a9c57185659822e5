"""Trend measures: correlation of a series with its 1-based positions."""
import math

import numpy as np
import pytest

import lumora


def reference_trend(values):
    """The rule written out plainly: finite values keep their positions."""
    pairs = [(v, float(i + 1)) for i, v in enumerate(values) if math.isfinite(v)]
    m = len(pairs)
    if m < 2:
        return 0.0
    mean_v = sum(v for v, _ in pairs) / m
    mean_p = sum(p for _, p in pairs) / m
    sxy = sum((v - mean_v) * (p - mean_p) for v, p in pairs)
    sxx = sum((v - mean_v) ** 2 for v, _ in pairs)
    syy = sum((p - mean_p) ** 2 for _, p in pairs)
    if sxx == 0 or syy == 0:
        return 0.0
    return sxy / (math.sqrt(syy) * math.sqrt(sxx))


@pytest.mark.parametrize(
    "arr,expected",
    [
        ([1, 2, 3, 4], 1.0),
        (np.array([1.0, 2.0, 3.0, 4.0]), 1.0),
        ([4, 3, 2, 1], -1.0),
        ([1, 1, 1, 1], 0.0),
        ([], 0.0),
        ([5.0], 0.0),
        ([1.0, float("nan")], 0.0),
        ([1.0, float("nan"), 3.0, 4.0], 1.0),
        ([1.0, float("inf"), 2.0, float("-inf")], 1.0),
        (("1", "2", "3"), 1.0),  # NumPy converts the strings
        ((3, 2, 1), -1.0),
        (np.array([1, 2, 3], dtype=np.int32), 1.0),
        ([True, 2, 3.5], pytest.approx(reference_trend([1.0, 2.0, 3.5]))),
    ],
)
def test_trend_cases(arr, expected):
    assert lumora.trend(arr) == pytest.approx(expected)


def test_trend_skipped_values_keep_their_positions():
    # 1, 3, 4 at positions 1, 3, 4 is a perfect line; compacting them would not be.
    assert lumora.trend([1.0, float("nan"), 3.0, 4.0]) == pytest.approx(1.0, abs=1e-15)
    assert lumora.trend([2.0, float("nan"), 1.0, 5.0]) == pytest.approx(
        reference_trend([2.0, float("nan"), 1.0, 5.0]))


def test_trend_matches_reference_on_random_data():
    rng = np.random.default_rng(1)
    for n in (2, 3, 17, 100):
        x = rng.normal(size=n).cumsum()
        x[rng.random(n) < 0.1] = np.nan
        assert lumora.trend(x) == pytest.approx(reference_trend(x.tolist()), rel=1e-12, abs=1e-15)
        assert lumora.trend(x.tolist()) == lumora.trend(x)


@pytest.mark.parametrize(
    "arr,error,message",
    [
        ([1, "a"], TypeError, "List elements must be numeric (float or int)"),
        ([1, None], TypeError, "List elements must be numeric (float or int)"),
        ([1, 10**400], TypeError, "List elements must be numeric (float or int)"),
        (np.float64(3.0), TypeError, None),  # 0-d input cannot be iterated
        (np.ones((2, 2)), TypeError, None),  # rows of two values are not floats
    ],
)
def test_trend_refusals(arr, error, message):
    with pytest.raises(error) as info:
        lumora.trend(arr)
    if message is not None:
        assert str(info.value) == message
    assert not str(info.value).startswith("argument")


def test_trend_list_survives_items_that_empty_it_while_converting():
    class ShrinksList:
        def __float__(self):
            del items[:]
            raise TypeError("not a float")

        def __index__(self):
            return 3

    for _ in range(50):
        items = [ShrinksList(), 1.0, 2.0]  # the list holds the only reference to the item
        assert lumora.trend(items) == 0.0  # one value converted, then the list is empty


def test_trend_fast_against_numpy_corrcoef():
    rng = np.random.default_rng(2)
    for n in (2, 15, 16, 17, 33, 1000):
        x = rng.normal(size=n) + np.linspace(0, 3, n)
        expected = np.corrcoef(x, np.arange(1, n + 1))[0, 1]
        assert lumora.trend_fast(x) == pytest.approx(expected, rel=1e-9)
        assert lumora.trend_fast(x[::-1]) == pytest.approx(-expected, rel=1e-9)


@pytest.mark.parametrize(
    "arr,expected",
    [
        (np.arange(1.0, 5.0), 1.0),
        (np.array([7.0]), 0.0),
        (np.array([]), 0.0),
        (np.array([2.0, 2.0]), 0.0),
    ],
)
def test_trend_fast_cases(arr, expected):
    assert lumora.trend_fast(arr) == pytest.approx(expected)


def sequential_trend_fast(values):
    """The one-pass formula with the raw sums accumulated element by element."""
    n = len(values)
    if n < 2:
        return 0.0
    s = q = p = 0.0
    for i, x in enumerate(values):
        s += x
        q += x * x
        p += (i + 1) * x
    mean = s / n
    g = q - mean * mean * n
    if g == 0.0:
        return 0.0
    return (p - (n + 1.0) * s / 2.0) / (math.sqrt(n * (n * n - 1.0) / 12.0) * math.sqrt(g))


def test_trend_fast_adds_block_totals_to_the_running_sums_in_order():
    # One non-zero value per 16-element block: every grouping inside a block gives the same block
    # total, so the result is fixed bit for bit. The two 1.0s vanish when added one at a time to
    # 2**53 but survive if partial sums from different blocks are combined first.
    x = np.zeros(48)
    x[0], x[17], x[33] = 2.0**53, 1.0, 1.0
    expected = sequential_trend_fast(x.tolist())
    assert lumora.trend_fast(x) == expected
    assert lumora.trend_fast(np.repeat(x, 2)[::2]) == expected


@pytest.mark.parametrize("n", [16, 33, 64, 1003])
def test_trend_fast_contiguous_and_strided_agree_bit_for_bit(n):
    # Contiguous arrays take a vectorised loop, strided views an element-wise one; both must
    # group the additions inside a block the same way. Values spanning many magnitudes make any
    # other grouping show in the last bits.
    rng = np.random.default_rng(n)
    x = rng.normal(size=n) * 10.0 ** rng.integers(-8, 9, n)
    strided = np.repeat(x, 3)[::3]
    assert lumora.trend_fast(x).hex() == lumora.trend_fast(strided).hex()
    assert lumora.trend_fast(x[::-1].copy()).hex() == lumora.trend_fast(x[::-1]).hex()


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_trend_fast_does_not_filter(bad):
    assert math.isnan(lumora.trend_fast(np.array([1.0, bad, 3.0])))
    assert math.isnan(lumora.trend_fast(np.array([1.0, 2.0] * 20 + [bad])))


def test_trend_fast_constant_array_follows_raw_sums():
    # Raw sums leave a tiny negative spread for three copies of 0.1: the square root gives NaN.
    assert math.isnan(lumora.trend_fast(np.array([0.1, 0.1, 0.1])))


MATRIX = np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], [1.0, 3.0, 2.0, 4.0]])


def test_trend_2d_rows_and_columns():
    rows = lumora.trend_2d(MATRIX, 1)
    assert isinstance(rows, list)
    assert rows == pytest.approx([1.0, -1.0, 0.8])
    cols = lumora.trend_2d(MATRIX, 0)
    assert cols == pytest.approx([reference_trend(MATRIX[:, j].tolist()) for j in range(4)])


def test_trend_2d_applies_the_filtering_rule_on_strided_views():
    rng = np.random.default_rng(3)
    big = rng.normal(size=(9, 12)).cumsum(axis=1)
    big[rng.random(big.shape) < 0.15] = np.nan
    view = big[::-2, ::3]
    assert lumora.trend_2d(view, 1) == pytest.approx([reference_trend(r.tolist()) for r in view])
    assert lumora.trend_2d(view, 0) == pytest.approx([reference_trend(c.tolist()) for c in view.T])
    fortran = np.asfortranarray(big)
    assert lumora.trend_2d(fortran, 1) == lumora.trend_2d(big, 1)


@pytest.mark.parametrize("axis", [2, -1])
def test_trend_2d_axis_must_be_0_or_1(axis):
    with pytest.raises(ValueError, match="^axis must be 0 or 1$"):
        lumora.trend_2d(MATRIX, axis)


def test_trend_2d_empty_dimensions():
    assert lumora.trend_2d(np.zeros((0, 3)), 1) == []
    assert lumora.trend_2d(np.zeros((0, 3)), 0) == [0.0, 0.0, 0.0]
    assert lumora.trend_2d(np.zeros((2, 0)), 0) == []
    assert lumora.trend_2d(np.zeros((2, 0)), 1) == [0.0, 0.0]
