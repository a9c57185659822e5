"""Brachistochrone curves between two points, checked against the cycloid solved with SciPy."""
import math
import re

import numpy as np
import pytest
from scipy.optimize import brentq

import lumora

CURVES = [lumora.brachistochrone_curve, lumora.brachistochrone_curve_v2]
curve_ids = ["v1", "v2"]


def cycloid_reference(x1, y1, x2, y2, xs):
    """y on the cycloid through both points: solve (t - sin t) / (1 - cos t) = dx / |dy| for the
    end angle, then invert x(t) for every x inside the span."""
    (xl, yl), (xr, yr) = sorted([(x1, y1), (x2, y2)])
    dx, dy = xr - xl, yr - yl
    ratio = dx / abs(dy)
    end = brentq(lambda t: (t - math.sin(t)) / (1 - math.cos(t)) - ratio, 1e-3, 2 * math.pi - 1e-3)
    r = abs(dy) / (1 - math.cos(end))
    sign = 1.0 if dy > 0 else -1.0
    out = []
    for x in xs:
        d = x - xl
        if not 0 <= d <= dx:
            out.append(math.nan)
            continue
        t = brentq(lambda t: r * (t - math.sin(t)) - d, 0.0, end) if 0 < d < dx else (0.0 if d == 0 else end)
        out.append(yl + sign * r * (1 - math.cos(t)))
    return np.array(out)


@pytest.mark.parametrize("curve", CURVES, ids=curve_ids)
@pytest.mark.parametrize("points", [
    (0.0, 0.0, 5.0, -3.0),     # shallow descent: the arc dips below the end point
    (0.0, 0.0, 10.0, -0.5),    # long and shallow: the end angle is close to 2*pi
    (-2.0, 1.0, 3.0, 2.5),     # ascending
    (5.0, -3.0, 0.0, 0.0),     # endpoints given right to left
    (3.0, 1.0, -4.0, 7.0),     # right to left and ascending
])
def test_curve_follows_the_cycloid(curve, points):
    x1, _, x2, _ = points
    lo, hi = min(x1, x2), max(x1, x2)
    xs = np.linspace(lo, hi, 23)[1:-1]
    got = curve(*points, xs)
    np.testing.assert_allclose(got, cycloid_reference(*points, xs), atol=1e-3)


@pytest.mark.parametrize("curve", CURVES, ids=curve_ids)
def test_endpoints_outside_span_and_swapped_points(curve):
    xs = np.array([-0.5, 0.0, 2.5, 5.0, 5.5, math.nan, math.inf])
    got = curve(0.0, 0.0, 5.0, -3.0, xs)
    assert np.isnan(got[[0, 4, 5, 6]]).all()
    if curve is lumora.brachistochrone_curve_v2:
        assert got[1] == 0.0 and got[3] == -3.0   # pinned exactly
    else:
        assert got[1] == pytest.approx(0.0, abs=1e-3) and got[3] == pytest.approx(-3.0, abs=1e-3)
    np.testing.assert_array_equal(curve(5.0, -3.0, 0.0, 0.0, xs), got)
    # Strided and reversed views are read in view order.
    np.testing.assert_array_equal(curve(0.0, 0.0, 5.0, -3.0, xs[::-2]), got[::-2])


@pytest.mark.parametrize("points,xs,expected", [
    ((1.0, 2.0, 1.0, 2.0), [-5.0, 1.0, 9.0, math.nan], [2.0, 2.0, 2.0, 2.0]),  # one point
    ((1.0, 2.0, 1.0, -4.0), [1.0, 1.5, 0.0], [-1.0, math.nan, math.nan]),      # vertical
    ((3.0, 2.0, -1.0, 2.0), [-1.0, 0.0, 3.0, 3.5], [2.0, 2.0, 2.0, math.nan]),  # horizontal
])
def test_v2_degenerate_endpoints(points, xs, expected):
    got = lumora.brachistochrone_curve_v2(*points, np.array(xs))
    np.testing.assert_array_equal(got, expected)
    # Decided before any time budget is looked at.
    np.testing.assert_array_equal(
        lumora.brachistochrone_curve_v2(*points, np.array(xs), timeout_seconds=-1.0), expected)


@pytest.mark.parametrize("curve,stage", [
    (lumora.brachistochrone_curve, "最速曲线计算超时"),
    (lumora.brachistochrone_curve_v2, "修正版最速曲线计算超时"),
], ids=curve_ids)
@pytest.mark.parametrize("timeout", [0.0, -1.0])
def test_expired_budget_raises_runtime_error(curve, stage, timeout):
    with pytest.raises(RuntimeError) as info:
        curve(0.0, 0.0, 5.0, -3.0, np.linspace(0.0, 5.0, 50), timeout)
    match = re.fullmatch(r"计算超时: (.+) \(耗时 (\S+)秒\)", str(info.value))
    assert match and match.group(1) == stage
    # Plain positional decimal digits, never an exponent (a sub-microsecond wait included).
    assert re.fullmatch(r"\d+(\.\d+)?", match.group(2))
    assert float(match.group(2)) > 0.0


@pytest.mark.parametrize("curve", CURVES, ids=curve_ids)
def test_generous_or_absent_budget_gives_the_same_curve(curve):
    xs = np.linspace(0.0, 5.0, 40)
    unlimited = curve(0.0, 0.0, 5.0, -3.0, xs)
    np.testing.assert_array_equal(curve(0.0, 0.0, 5.0, -3.0, xs, None), unlimited)
    np.testing.assert_array_equal(curve(0.0, 0.0, 5.0, -3.0, xs, timeout_seconds=60.0), unlimited)


@pytest.mark.parametrize("curve", CURVES, ids=curve_ids)
def test_empty_series(curve):
    assert curve(0.0, 0.0, 1.0, -1.0, np.empty(0)).shape == (0,)
