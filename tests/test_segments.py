"""Segment and extremum utilities: run labels, widest min-height pair, order-flip segment
correlations and the dominant eigenpair."""
import math

import numpy as np
import pytest

import lumora

nan = float("nan")


# ---- identify_segments -----------------------------------------------------------------------

def labels_reference(values):
    out = []
    for i, v in enumerate(values):
        out.append(1 if i == 0 else out[-1] + (v != values[i - 1]))
    return out


@pytest.mark.parametrize("values,expected", [
    ([1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1, 1, 2, 2, 2, 3]),
    ([7.0], [1]),
    ([nan, nan], [1, 2]),
    ([1.0, nan, 1.0, 1.0], [1, 2, 3, 3]),
    ([], []),
])
def test_identify_segments_examples(values, expected):
    got = lumora.identify_segments(np.array(values, dtype=float))
    assert got.dtype == np.int32
    assert got.tolist() == expected


def test_identify_segments_matches_reference_on_strided_view():
    rng = np.random.default_rng(3)
    base = rng.integers(0, 3, size=400).astype(float)
    base[rng.integers(0, 400, size=20)] = nan
    view = base[::-3]
    assert lumora.identify_segments(view).tolist() == labels_reference(view.tolist())


# ---- find_max_range_product --------------------------------------------------------------------

def best_product(values):
    n = len(values)
    return max(((j - i) * min(values[i], values[j]) for i in range(n) for j in range(i + 1, n)),
               default=None)


@pytest.mark.parametrize("seed", range(5))
def test_find_max_range_product_reaches_the_brute_force_maximum(seed):
    rng = np.random.default_rng(seed)
    values = rng.integers(-3, 20, size=60).astype(float).tolist()
    x, y, product = lumora.find_max_range_product(values)
    assert product == best_product(values)
    assert x < y and (y - x) * min(values[x], values[y]) == product


@pytest.mark.parametrize("values,expected", [
    ([4.0, 2.0, 1.0, 3.0], (0, 3, 9.0)),
    ((4, 2, 1, 3), (0, 3, 9.0)),
    ([5.0], (0, 0, 0.0)),
    ([], (0, 0, 0.0)),
    ([1.0, 1.0, 1.0], (0, 2, 2.0)),       # ties: the first pair that reaches the maximum
    ([nan, 1.0, 2.0], (0, 2, 4.0)),       # a single NaN yields to the other value
    ([2.0, 5.0, nan], (1, 2, 5.0)),       # only the adjacent pass sees min(5, NaN) = 5
    ([nan, nan], (0, 0, -math.inf)),      # every product NaN
    ([-1.0, -2.0], (0, 1, -2.0)),         # negative products still win over -inf
])
def test_find_max_range_product_examples(values, expected):
    got = lumora.find_max_range_product(values)
    assert got == expected
    assert [type(v) for v in got] == [int, int, float]


def test_find_max_range_product_refuses_str():
    with pytest.raises(TypeError, match="argument 'arr'"):
        lumora.find_max_range_product("1234")


# ---- segment_and_correlate ---------------------------------------------------------------------

def segments_reference(a, b, min_length):
    n = len(a)
    a_corrs, b_corrs = [], []
    if n < 2:
        return a_corrs, b_corrs
    flags = [x > y for x, y in zip(a, b)]
    bounds = [0] + [k for k in range(1, n) if flags[k] != flags[k - 1]] + [n]
    for start, end in zip(bounds, bounds[1:]):
        if end - start < min_length or end - start < 2:
            continue
        sa, sb = np.asarray(a[start:end]), np.asarray(b[start:end])
        if np.var(sa) * np.var(sb) == 0.0:
            continue
        (a_corrs if flags[start] else b_corrs).append(np.corrcoef(sa, sb)[0, 1])
    return a_corrs, b_corrs


@pytest.mark.parametrize("min_length", [0, 2, 5, 10])
def test_segment_and_correlate_matches_reference(min_length):
    rng = np.random.default_rng(min_length)
    a = np.cumsum(rng.normal(size=300))
    b = np.cumsum(rng.normal(size=300))
    got = lumora.segment_and_correlate(a, b, min_length)
    expected = segments_reference(a.tolist(), b.tolist(), min_length)
    assert [len(x) for x in got] == [len(x) for x in expected]
    np.testing.assert_allclose(got[0], expected[0], rtol=1e-9)
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-9)


def test_short_flip_drops_its_piece_but_still_ends_the_previous_one():
    a = np.array([5.0, 6.0, 8.0, 0.0, 9.0, 10.0, 12.0, 11.0])
    b = np.array([1.0, 3.0, 4.0, 1.0, 1.0, 2.0, 5.0, 3.0])
    # Pieces: [0, 3) a-greater, [3, 4) b-greater (too short), [4, 8) a-greater.
    a_corrs, b_corrs = lumora.segment_and_correlate(a, b, 3)
    assert b_corrs == []
    np.testing.assert_allclose(a_corrs, [np.corrcoef(a[:3], b[:3])[0, 1],
                                         np.corrcoef(a[4:], b[4:])[0, 1]], rtol=1e-12)


def test_equal_values_go_to_the_b_list_and_nan_counts_as_not_greater():
    a = np.array([1.0, 2.0, 3.0, nan])
    b = np.array([1.0, 2.5, 3.0, 4.0])
    a_corrs, b_corrs = lumora.segment_and_correlate(a, b, 2)
    # One b-side piece covering every row; its NaN makes the correlation NaN (kept, not dropped).
    assert a_corrs == [] and len(b_corrs) == 1 and math.isnan(b_corrs[0])


@pytest.mark.parametrize("a,b,min_length", [
    (np.arange(5.0), np.arange(5.0)[::-1], 6),   # min_length beyond n
    (np.full(12, 3.0), np.arange(12.0), 2),       # constant a: every piece has zero spread
    (np.array([1.0]), np.array([0.0]), 0),        # fewer than two elements
    (np.empty(0), np.empty(0), 10),
])
def test_segment_and_correlate_empty_results(a, b, min_length):
    assert lumora.segment_and_correlate(a, b, min_length) == ([], [])


def test_segment_and_correlate_unequal_lengths():
    with pytest.raises(ValueError, match="^输入序列a和b的长度必须相等$"):
        lumora.segment_and_correlate(np.ones(3), np.ones(4))


def test_segment_and_correlate_default_min_length_is_ten():
    a = np.concatenate([np.arange(10.0) + 100, np.arange(9.0)])
    b = np.concatenate([np.arange(10.0) ** 1.5, np.arange(9.0) ** 2 + 10])
    assert lumora.segment_and_correlate(a, b) == lumora.segment_and_correlate(a, b, 10)
    a_corrs, b_corrs = lumora.segment_and_correlate(a, b)
    assert len(a_corrs) == 1 and b_corrs == []


# ---- compute_max_eigenvalue --------------------------------------------------------------------

def test_power_iteration_on_small_symmetric_matrix():
    value, vector = lumora.compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
    assert value == pytest.approx((7 + math.sqrt(5)) / 2, rel=1e-4)
    assert np.linalg.norm(vector) == pytest.approx(1.0)
    assert vector.dtype == np.float64


@pytest.mark.parametrize("layout", ["c", "transposed-view"])
def test_power_iteration_matches_eigh_on_dominant_spectrum(layout):
    rng = np.random.default_rng(11)
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    m = q @ np.diag([9.0, 3.0, 2.0, 1.0, 0.5, -0.5]) @ q.T
    m = (m + m.T) / 2
    if layout == "transposed-view":
        m = np.asfortranarray(m.T)
    value, vector = lumora.compute_max_eigenvalue(m)
    w, v = np.linalg.eigh(m)
    assert value == pytest.approx(w[-1], rel=1e-4)
    assert abs(vector @ v[:, -1]) == pytest.approx(1.0, abs=1e-3)


@pytest.mark.parametrize("scale", [1e160, 1e200, 1e300])
@pytest.mark.parametrize("matrix", [
    np.ones((3, 3)),
    np.array([[4.0, -1.0], [-1.0, 3.0]]),
    np.array([[2.0, 1.0, 0.0], [1.0, -3.0, 1.0], [0.0, 1.0, 1.0]]),
])
def test_power_iteration_on_huge_entries_scales_with_them(matrix, scale):
    # The squared norm of A v leaves the double range long before the eigenvalue does.
    value, vector = lumora.compute_max_eigenvalue(matrix)
    big_value, big_vector = lumora.compute_max_eigenvalue(matrix * scale)
    assert big_value / scale == pytest.approx(value, rel=1e-12)
    np.testing.assert_allclose(big_vector, vector, rtol=1e-12, atol=1e-15)


def test_power_iteration_on_full_matrix_of_1e200():
    value, vector = lumora.compute_max_eigenvalue(np.full((3, 3), 1e200))
    assert value == pytest.approx(3e200, rel=1e-12)
    np.testing.assert_allclose(vector, np.full(3, 1 / math.sqrt(3)), rtol=1e-12)


def test_power_iteration_on_zero_and_empty_matrices():
    value, vector = lumora.compute_max_eigenvalue(np.zeros((4, 4)))
    assert value == 0.0
    np.testing.assert_allclose(vector, np.full(4, 0.5))
    value, vector = lumora.compute_max_eigenvalue(np.empty((0, 0)))
    assert value == 0.0 and vector.shape == (0,)


def test_power_iteration_refuses_non_square():
    with pytest.raises(ValueError, match="^输入必须是方阵$"):
        lumora.compute_max_eigenvalue(np.ones((2, 3)))
