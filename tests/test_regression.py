"""Least-squares regression with an intercept: ols, ols_predict, ols_residuals."""
import math

import numpy as np
import pytest

import lumora


def design(X):
    return np.column_stack([np.ones(len(X)), X])


def lstsq(X, y):
    return np.linalg.lstsq(design(X), y, rcond=None)[0]


def r_squared(X, y, beta):
    resid = y - design(X) @ beta
    return 1.0 - resid @ resid / np.sum((y - y.mean()) ** 2)


def layouts(X, y):
    """The same data as C-order, Fortran-order, strided and reversed views."""
    big = np.zeros((2 * X.shape[0], 3 * max(X.shape[1], 1)))
    big[::2, : 3 * X.shape[1] : 3] = X
    yy = np.zeros(2 * len(y))
    yy[::2] = y
    rev_x = np.ascontiguousarray(X[::-1])[::-1]
    rev_y = np.ascontiguousarray(y[::-1])[::-1]
    return {
        "c": (np.ascontiguousarray(X), y),
        "fortran": (np.asfortranarray(X), y),
        "strided": (big[::2, : 3 * X.shape[1] : 3], yy[::2]),
        "reversed": (rev_x, rev_y),
    }


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 4))
    y = 1.5 + X @ np.array([2.0, -1.0, 0.5, 0.0]) + rng.normal(scale=0.3, size=300)
    return X, y


@pytest.mark.parametrize("layout", ["c", "fortran", "strided", "reversed"])
def test_ols_family_matches_lstsq_for_any_layout(data, layout):
    X, y = layouts(*data)[layout]
    beta = lstsq(*data)
    got = lumora.ols(X, y)
    assert got.shape == (6,)
    np.testing.assert_allclose(got[:-1], beta, rtol=1e-9, atol=1e-12)
    assert got[-1] == pytest.approx(r_squared(*data, beta), rel=1e-10)
    np.testing.assert_allclose(lumora.ols(X, y, calculate_r2=False), beta, rtol=1e-9, atol=1e-12)

    X_new = np.random.default_rng(1).normal(size=(7, 4))
    np.testing.assert_allclose(lumora.ols_predict(X, y, X_new), design(X_new) @ beta,
                               rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(lumora.ols_residuals(X, y), data[1] - design(data[0]) @ beta,
                               rtol=1e-7, atol=1e-10)


@pytest.mark.parametrize("k", [0, 1, 9])
def test_ols_matches_lstsq_for_other_widths(k):
    rng = np.random.default_rng(k)
    X = rng.normal(size=(50, k))
    y = rng.normal(size=50)
    beta = lstsq(X, y)
    got = lumora.ols(X, y)
    np.testing.assert_allclose(got[:-1], beta, rtol=1e-9, atol=1e-12)
    assert got[-1] == pytest.approx(r_squared(X, y, beta), abs=1e-12)


def test_exact_line_is_reproduced_exactly():
    x = np.array([[1.0], [2.0], [3.0]])
    y = np.array([2.0, 4.0, 6.0])
    assert lumora.ols(x, y).tolist() == [0.0, 2.0, 1.0]
    assert lumora.ols(x, y, None).tolist() == [0.0, 2.0, 1.0]
    assert lumora.ols(x, y, False).tolist() == [0.0, 2.0]
    assert lumora.ols_predict(x, y, np.array([[4.0], [5.0]])).tolist() == [8.0, 10.0]
    assert lumora.ols_residuals(x, y).tolist() == [0.0, 0.0, 0.0]


def test_singular_system_gives_nan_instead_of_raising():
    # A constant column duplicates the intercept: the second pivot is zero.
    x = np.array([[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]])
    y = np.array([2.0, 4.0, 6.0])
    assert np.isnan(lumora.ols(x, y)).all()
    assert np.isnan(lumora.ols_predict(x, y, np.array([[1.0, 4.0]]))).all()
    assert np.isnan(lumora.ols_residuals(x, y)).all()


def test_r2_of_constant_y_is_unguarded():
    x = np.array([[1.0], [2.0], [3.0]])
    fit = lumora.ols(x, np.array([5.0, 5.0, 5.0]))
    assert fit[:2].tolist() == [5.0, 0.0] and math.isnan(fit[2])  # SSE = SST = 0
    # A fit that misses by rounding only (slope 4e-16): SSE > 0 over SST = 0.
    fit = lumora.ols(np.array([[0.1], [-0.1], [0.6], [0.1]]), np.full(4, 0.8))
    assert fit[1] != 0.0 and fit[-1] == -math.inf


def test_nan_propagates_through_ols():
    x = np.array([[1.0], [2.0], [np.nan], [4.0]])
    assert np.isnan(lumora.ols(x, np.array([1.0, 2.0, 3.0, 4.0]))).all()


def test_residuals_skip_rows_with_nan(data):
    X, y = data
    X = X[:20].copy()
    y = y[:20].copy()
    y[1] = np.nan
    X[3, 2] = np.nan
    X[10, 0] = np.nan
    keep = ~(np.isnan(y) | np.isnan(X).any(axis=1))
    beta = lstsq(X[keep], y[keep])
    got = lumora.ols_residuals(X, y)
    assert np.isnan(got).tolist() == (~keep).tolist()
    np.testing.assert_allclose(got[keep], y[keep] - design(X[keep]) @ beta, rtol=1e-7, atol=1e-10)


@pytest.mark.parametrize("x,y", [
    (np.array([[np.nan], [1.0]]), np.array([1.0, np.nan])),
    (np.empty((0, 2)), np.empty(0)),
])
def test_residuals_without_usable_rows_are_all_nan(x, y):
    got = lumora.ols_residuals(x, y)
    assert got.shape == (len(y),) and np.isnan(got).all()


def test_zero_rows():
    x, y = np.empty((0, 2)), np.empty(0)
    assert np.isnan(lumora.ols(x, y, calculate_r2=False)).all()
    assert lumora.ols_predict(x, y, np.empty((0, 2))).shape == (0,)
    with pytest.raises(ValueError):
        lumora.ols(x, y)


@pytest.mark.parametrize("call", [
    lambda: lumora.ols(np.ones((3, 1)), np.ones(4)),
    lambda: lumora.ols(np.ones((3, 1)), np.ones(2), False),
    lambda: lumora.ols_predict(np.ones((3, 1)), np.ones(2), np.ones((1, 1))),
    lambda: lumora.ols_predict(np.ones((3, 1)), np.ones(3), np.ones((1, 2))),
    lambda: lumora.ols_residuals(np.ones((3, 1)), np.ones(5)),
], ids=["ols", "ols-no-r2", "predict-y", "predict-columns", "residuals"])
def test_mismatched_shapes_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_calculate_r2_must_be_a_bool():
    with pytest.raises(TypeError, match="argument 'calculate_r2'"):
        lumora.ols(np.ones((3, 1)), np.ones(3), 0)


def test_inputs_are_not_modified(data):
    X, y = data
    X[0, 0] = np.nan
    before = (X.copy(), y.copy())
    lumora.ols(X, y)
    lumora.ols_residuals(X, y)
    np.testing.assert_array_equal(X, before[0])
    np.testing.assert_array_equal(y, before[1])
