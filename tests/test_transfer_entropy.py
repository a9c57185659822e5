"""transfer_entropy against a plain-Python version written from its definition."""
import math
from collections import defaultdict

import numpy as np
import pytest

import lumora


def rank_classes(values, c):
    m = len(values)
    q = m // c
    order = sorted(range(m), key=lambda i: values[i])  # stable: ties keep position order
    labels = [0] * m
    for place, pos in enumerate(order):
        group = c - 1 if q == 0 else min(place // q, c - 1)
        labels[pos] = group + 1
    return labels


def ref_transfer_entropy(x, y, k, c):
    n = len(x)
    X, Y = rank_classes(x, c), rank_classes(y, c)
    if k >= n:
        return 0.0
    N = n - k
    J, M = defaultdict(int), defaultdict(int)
    for t in range(k, n):
        J[X[t - k], Y[t]] += 1
        M[Y[t]] += 1
    R = {}
    for t in range(k, n):
        a, b = X[t - k], Y[t]
        if a in M:
            R[a, b] = R.get((a, b), 0.0) + J[a, b] / M[a]
    total = 0.0
    for (a, b), j in sorted(J.items()):
        r = R.get((a, b), 0.0)
        total += (j / N) * (math.log2(r / M[b]) if r > 0 else -math.inf)
    return total


@pytest.mark.parametrize("x,y,k,c,expected", [
    ([1, 2, 3, 4], [1, 2, 3, 4], 1, 2, -1.0),
    ([1, 2, 3, 4], [1, 2, 3, 4], 0, 2, 0.0),
    ([1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6], 1, 2, -0.9849625007211562),
    ([1, 2, 3, 4], [1, 2, 3, 4], 2, 2, -math.inf),
    (list(np.arange(1.0, 9.0)), list(np.arange(0.0, 8.0)), 2, 4, -math.inf),
    ([1, 2, 3], [1, 2, 3], 3, 2, 0.0),      # k >= n
    ([], [], 0, 2, 0.0),
    ([5, 1, 4], [2, 2, 9], 1, 10, 0.0),     # c above the length: one class
])
def test_documented_values(x, y, k, c, expected):
    assert lumora.transfer_entropy(x, y, k, c) == pytest.approx(expected, rel=1e-15)


def test_rank_classes_split_ties_at_the_cut():
    # [3, 1, 2, 2, 5] in 2 classes is [2, 1, 1, 2, 2]: the two 2s fall on both sides of the cut.
    assert rank_classes([3, 1, 2, 2, 5], 2) == [2, 1, 1, 2, 2]
    x = [3.0, 1.0, 2.0, 2.0, 5.0]
    y = [2.0, 1.0, 1.0, 2.0, 2.0]  # the same labels, so the two series are equivalent
    for k in range(3):
        assert lumora.transfer_entropy(x, x, k, 2) == lumora.transfer_entropy(y, y, k, 2)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("k,c", [(0, 1), (1, 2), (2, 3), (1, 5), (4, 7), (3, 40)])
def test_random_series_with_ties(seed, k, c):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 120))
    x = rng.integers(0, 6, size=n).astype(float)       # many ties
    y = rng.normal(size=n + int(rng.integers(0, 4)))  # a longer target: classes over all of it
    y[rng.integers(len(y), size=3)] = np.inf
    expected = ref_transfer_entropy(list(x), list(y), k, c)
    got = lumora.transfer_entropy(x, y, k, c)
    if math.isinf(expected):
        assert got == expected
    else:
        assert got == pytest.approx(expected, rel=1e-12, abs=1e-14)


def test_many_classes_and_long_series():
    rng = np.random.default_rng(9)
    x = rng.normal(size=3000)
    y = np.roll(x, 2) + 0.1 * rng.normal(size=3000)
    for c in (3, 50, 1000):
        expected = ref_transfer_entropy(list(x), list(y), 2, c)
        assert lumora.transfer_entropy(x, y, 2, c) == pytest.approx(expected, rel=1e-12)


def test_sequence_kinds_agree():
    x, y = [3, 1, 4, 1, 5, 9, 2, 6], [2, 7, 1, 8, 2, 8, 1, 8]
    expected = lumora.transfer_entropy(x, y, 1, 3)
    assert lumora.transfer_entropy(tuple(x), np.array(y, dtype=np.int64), 1, 3) == expected
    assert lumora.transfer_entropy(np.array(x, float)[::-1][::-1], np.array(y, float), 1, 3) == expected


@pytest.mark.parametrize("x,y,k,c,message", [
    ([1.0, 2.0], [1.0, 2.0], 1, 0, "c必须至少为1"),
    ([1.0, 2.0, 3.0], [1.0, 2.0], 1, 2, "y_的长度不能小于x_的长度"),
    ([1.0, math.nan], [1.0, 2.0], 1, 2, "x_和y_不能包含NaN"),
    ([1.0, 2.0], [1.0, 2.0, math.nan], 1, 2, "x_和y_不能包含NaN"),
])
def test_open_contracts_raise_value_error(x, y, k, c, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lumora.transfer_entropy(x, y, k, c)


@pytest.mark.parametrize("args,exc", [
    (("abc", [1.0], 0, 1), TypeError),
    (([1.0], [1.0], -1, 1), OverflowError),
    (([1.0], [1.0], 0, 2**32), OverflowError),
    (([1.0], [1.0], 0.5, 1), TypeError),
])
def test_argument_errors(args, exc):
    with pytest.raises(exc):
        lumora.transfer_entropy(*args)
