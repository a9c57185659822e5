"""rank_axis1: per-row ranks with tie methods and NaN placement, checked against pandas and a
plain-Python version written from the definition (near-ties within 1e-15)."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import lumora

METHODS = ["average", "min", "max", "first", "dense"]
NA_OPTIONS = ["keep", "top", "bottom"]
ALL_OPTIONS = [(m, asc, na) for m in METHODS for asc in (True, False) for na in NA_OPTIONS]


def rank_row_reference(row, method, ascending, na_option):
    """Ranks one row from the definition: stable sort, tie groups anchored at their first
    value (difference below 1e-15, equal infinities tie), NaN placed by na_option."""
    missing = [c for c, v in enumerate(row) if math.isnan(v)]
    present = [(c, v) for c, v in enumerate(row) if not math.isnan(v)]
    # Python's sort is stable also with reverse=True: equal values keep column order.
    present.sort(key=lambda cv: cv[1], reverse=not ascending)
    n, f = len(present), len(missing)
    out = [math.nan] * len(row)
    tie = lambda a, b: a == b or abs(a - b) < 1e-15
    if f and na_option != "keep":
        top = na_option == "top"
        if method == "first":
            for k, c in enumerate(missing):
                out[c] = k + 1 + (0 if top else n)
        else:
            d, last = 0, None
            if method == "dense" and not top:
                asc = sorted(v for _, v in present)
                for v in asc:
                    if last is None or not tie(last, v):
                        d, last = d + 1, v
            shared = {
                "min": 1 if top else n + 1,
                "max": f if top else n + f,
                "average": (f + 1) / 2 if top else (2 * n + f + 1) / 2,
                "dense": 1 if top else d + 1,
            }[method]
            for c in missing:
                out[c] = shared
    a = f if na_option == "top" else 0
    b = 1 if na_option == "top" and f else 0
    s, group = 0, 0
    while s < n:
        e = s + 1
        if method != "first":
            while e < n and tie(present[s][1], present[e][1]):
                e += 1
        group += 1
        for k in range(s, e):
            out[present[k][0]] = {
                "min": s + 1 + a, "max": e + a, "average": (s + e + 1) / 2 + a,
                "first": k + 1 + a, "dense": group + b,
            }[method]
        s = e
    return out


@pytest.fixture(scope="module")
def ragged():
    """Small integers (many ties), NaN, ±inf, -0.0 beside 0.0, an all-NaN row and a row
    without NaN."""
    rng = np.random.default_rng(7)
    a = rng.integers(-3, 4, (120, 11)).astype(float)
    a[rng.random(a.shape) < 0.2] = np.nan
    a[rng.random(a.shape) < 0.05] = np.inf
    a[rng.random(a.shape) < 0.05] = -np.inf
    a[rng.random(a.shape) < 0.08] = -0.0
    a[3] = np.nan
    a[4] = rng.normal(size=11)
    return a


@pytest.mark.parametrize("method,ascending,na_option", ALL_OPTIONS)
def test_matches_pandas_row_rank(ragged, method, ascending, na_option):
    expected = pd.DataFrame(ragged).rank(
        axis=1, method=method, ascending=ascending, na_option=na_option).to_numpy()
    got = lumora.rank_axis1(ragged, method, ascending, na_option)
    assert got.shape == ragged.shape and got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("method,ascending,na_option", ALL_OPTIONS)
def test_near_ties_follow_the_tolerance(method, ascending, na_option):
    # Values a few 1e-16 apart: groups are anchored at their first value, so a chain of small
    # steps splits where it drifts 1e-15 away from the anchor.
    rng = np.random.default_rng(11)
    base = rng.integers(0, 3, (60, 9)) * 1e-15 + 0.5 * rng.integers(0, 2, (60, 9)) * 1e-15
    steps = rng.integers(0, 4, (60, 9)) * 3e-16
    a = 0.25 + base + steps
    a[rng.random(a.shape) < 0.2] = np.nan
    got = lumora.rank_axis1(a, method=method, ascending=ascending, na_option=na_option)
    expected = [rank_row_reference(list(row), method, ascending, na_option) for row in a]
    np.testing.assert_array_equal(got, np.array(expected))


@pytest.mark.parametrize("row,kwargs,expected", [
    ([3.0, 1.0, 4.0, 2.0], {}, [3, 1, 4, 2]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "average"}, [1, 2.5, 2.5, 4]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "min"}, [1, 2, 2, 4]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "max"}, [1, 3, 3, 4]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "first"}, [1, 2, 3, 4]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "dense"}, [1, 2, 2, 3]),
    ([1.0, 2.0, 2.0, 3.0], {"method": "first", "ascending": False}, [4, 2, 3, 1]),
    ([np.nan, 5.0, np.nan, 1.0], {"na_option": "keep"}, [np.nan, 2, np.nan, 1]),
    ([np.nan, 5.0, np.nan, 1.0], {"na_option": "top"}, [1.5, 4, 1.5, 3]),
    ([np.nan, 5.0, np.nan, 1.0], {"na_option": "bottom"}, [3.5, 2, 3.5, 1]),
    ([np.nan, 5.0, np.nan, 1.0], {"method": "dense", "na_option": "top"}, [1, 3, 1, 2]),
    ([0.1, 0.1 + 5e-16], {"method": "min"}, [1, 1]),
    ([0.1, 0.1 + 2e-15], {"method": "min"}, [1, 2]),
    ([np.nan, np.nan], {}, [np.nan, np.nan]),
    ([np.nan, np.nan], {"method": "dense", "na_option": "bottom"}, [1, 1]),
    ([np.inf, 1.0, np.inf, -np.inf], {}, [3.5, 2, 3.5, 1]),
])
def test_documented_rows(row, kwargs, expected):
    got = lumora.rank_axis1(np.array([row]), **kwargs)
    np.testing.assert_array_equal(got[0], np.array(expected, dtype=float))


def test_strided_views_and_untouched_input(ragged):
    expected = lumora.rank_axis1(ragged.copy())
    before = ragged.copy()
    np.testing.assert_array_equal(lumora.rank_axis1(ragged[::-1, ::-1]), expected[::-1, ::-1])
    np.testing.assert_array_equal(lumora.rank_axis1(np.asfortranarray(ragged)), expected)
    np.testing.assert_array_equal(lumora.rank_axis1(ragged[::2, 1::3]),
                                  lumora.rank_axis1(ragged[::2, 1::3].copy()))
    np.testing.assert_array_equal(ragged, before)


@pytest.mark.parametrize("data,kwargs,message", [
    ([[1.0, 2.0]], {"na_option": "Keep"}, "不支持的na_option: Keep"),
    ([[1.0, 2.0]], {"method": "median"}, "不支持的method: median"),
    ([[np.nan, np.nan]], {"method": "median", "na_option": "top"}, "不支持的method: median"),
    ([[np.nan], [1.0]], {"method": "median"}, "不支持的method: median"),
    # na_option is checked before the method.
    ([[1.0]], {"method": "median", "na_option": "x"}, "不支持的na_option: x"),
])
def test_unsupported_options_raise_internal_fault(data, kwargs, message):
    with pytest.raises(lumora.InternalFault) as info:
        lumora.rank_axis1(np.array(data), **kwargs)
    assert str(info.value) == message
    assert not isinstance(info.value, Exception)
    np.testing.assert_array_equal(lumora.rank_axis1(np.array([[2.0, 1.0]])), [[2.0, 1.0]])


def test_options_unchecked_when_no_row_needs_them():
    empty = lumora.rank_axis1(np.empty((0, 4)), method="bad", na_option="bad")
    assert empty.shape == (0, 4)
    all_nan = lumora.rank_axis1(np.full((2, 3), np.nan), method="bad")
    assert np.isnan(all_nan).all() and all_nan.shape == (2, 3)
    assert lumora.rank_axis1(np.empty((3, 0)), method="bad", na_option="top").shape == (3, 0)


@pytest.mark.parametrize("kwargs,error", [
    ({"data": np.zeros((2, 2), dtype=np.float32)}, "argument 'data': "),
    ({"data": np.zeros(4)}, "argument 'data': "),
    ({"data": np.zeros((2, 2)), "ascending": 1}, "argument 'ascending': "),
    ({"data": np.zeros((2, 2)), "method": None}, "argument 'method': "),
])
def test_argument_errors(kwargs, error):
    with pytest.raises(TypeError, match=error):
        lumora.rank_axis1(**kwargs)


def test_same_result_with_one_thread(tmp_path):
    code = ("import numpy as np, lumora; rng = np.random.default_rng(3); "
            "a = rng.integers(0, 50, (400, 300)).astype(float); a[a == 7] = np.nan; "
            "np.save(__import__('sys').argv[1], lumora.rank_axis1(a, 'dense', False, 'bottom'))")
    rng = np.random.default_rng(3)
    a = rng.integers(0, 50, (400, 300)).astype(float)
    a[a == 7] = np.nan
    expected = lumora.rank_axis1(a, "dense", False, "bottom")
    out = tmp_path / "ranks.npy"
    env = dict(os.environ, LUMORA_NUM_THREADS="1")
    subprocess.run([sys.executable, "-c", code, str(out)], env=env, check=True, timeout=120)
    np.testing.assert_array_equal(np.load(out), expected)
