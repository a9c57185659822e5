"""calculate_lyapunov_exponent against a plain-Python version of the whole estimate, written from
its definition: rescaling, delay selection, default dimension, bounding, embedding, nearest
neighbours, divergence and the line fit."""
import math

import numpy as np
import pytest

import lumora

NAN = math.nan


def rescale(x):
    vals = [v for v in x if not math.isnan(v)]
    if vals and max(vals) - min(vals) > 0:
        lo, hi = min(vals), max(vals)
        return [(v - lo) / (hi - lo) for v in x]
    return list(x)


def lag_cap(w, max_tau):
    if w < 20:
        return 1
    if w < 50:
        return max(1, min(max_tau, (w - 10) // 10))
    if w < 100:
        return max(1, min(max_tau, (w - 10) // 5))
    return max_tau


def mutual_information(z, lag, bins):
    n = len(z) - lag
    a, b = z[:n], z[lag:]

    def binned(side):
        vals = [v for v in side if not math.isnan(v)]
        rng = max(vals) - min(vals) if vals else 0.0
        if not rng > 0:
            return None
        lo = min(vals)
        out = []
        for v in side:
            f = math.floor((v - lo) / rng * (bins - 1)) if not math.isnan(v) else -1
            out.append(min(max(f, 0), bins - 1))
        return out

    ia, ib = binned(a), binned(b)
    if ia is None or ib is None:
        return 0.0
    joint, pa, pb = {}, {}, {}
    for u, v in zip(ia, ib):
        joint[u, v] = joint.get((u, v), 0) + 1
        pa[u] = pa.get(u, 0) + 1
        pb[v] = pb.get(v, 0) + 1
    total = 0.0
    for (u, v), cnt in sorted(joint.items()):
        pab = cnt / n
        total += pab * math.log(pab / ((pa[u] / n) * (pb[v] / n)))
    return total


def tau_mi(z, cap, bins):
    w = len(z)
    if cap == 0 or w <= 3:
        return 1
    info = {1: mutual_information(z, 1, bins)}
    lag = 2
    while lag <= cap and lag < w // 2:
        info[lag] = mutual_information(z, lag, bins)
        lag += 1
    last = max(info)
    if last == 1:
        return 1
    for r in range(2, last):
        if info[r - 1] > info[r] < info[r + 1]:
            return r
    best, drop = 1, 0.0
    for r in range(2, last + 1):
        if info[r - 1] - info[r] > drop:
            best, drop = r, info[r - 1] - info[r]
    return min(best, cap)


def tau_ac(z, cap):
    if cap == 0:
        return 1
    w = len(z)
    mu = sum(z) / w
    v = sum((x - mu) * (x - mu) for x in z) / w
    for i in range(1, cap + 1):
        if i >= w // 2:
            break
        if v == 0:
            continue
        rho = sum((z[k + i] - mu) * (z[k] - mu) for k in range(w - i)) / (w - i) / v
        if rho <= 0.36787944117144233:
            return i
    return min(cap, 3)


def default_m(w, tau, max_m):
    base = 2 if w < 20 else 3 if w < 50 else 4 if w < 100 else 5 if w < 200 else 6
    m = max(2, min(max_m, base))
    while True:
        p = w - (m - 1) * tau
        if (m - 1) * tau >= w or p <= 4:
            if m < 3:
                return 2
        elif m < 3 or p * m <= 10000:
            return m
        m -= 1


def bound(w, m0, tau0):
    if w < 10:
        return 2, 1
    h = max(1, min(tau0, w // 5))
    g, f = max(2, min(m0, 10)), h
    for _ in range(20):
        p = w - (g - 1) * f
        if (g - 1) * f >= w or p < 5:
            if f >= 2:
                f -= 1
            elif g <= 2:
                return 2, 1
            else:
                g, f = g - 1, h
        elif p * g <= 10000:
            return g, f
        elif g >= 3:
            g -= 1
        elif f >= 2:
            f -= 1
        else:
            return 2, 1
    return 2, 1


def result(method, m, tau, p, w, fit=None):
    slope, d, icept, r2 = fit if fit else (NAN, [], NAN, NAN)
    return {"lyapunov_exponent": slope, "divergence_sequence": d, "optimal_m": m,
            "optimal_tau": tau, "method_used": method, "intercept": icept, "r_squared": r2,
            "phase_space_size": p, "data_length": w}


def estimate(z, m, tau, max_t, method):
    w = len(z)
    p = w - (m - 1) * tau
    pts = [[z[i + c * tau] for c in range(m)] for i in range(p)]

    def d2(i, j):
        s = 0.0
        for u, v in zip(pts[i], pts[j]):
            s += (u - v) * (u - v)
        return s

    nn = []
    for i in range(p):
        if p <= 200:
            best, bd, cands = 0, math.inf, range(p)
        else:
            half = min(p // 10, 100)
            best, bd = (1 if i == 0 else i - 1), math.inf
            cands = range(max(0, i - half), min(p, i + half))
        for j in cands:
            if j != i:
                d = d2(i, j)
                if d < bd:
                    best, bd = j, d
        nn.append(best)
    div = []
    for t in range(1, min(p // 2, max_t)):
        dists = [d2(i + t, nn[i] + t) for i in range(p - t) if nn[i] + t < p]
        vals = [0.5 * math.log(d) for d in dists if d > 1e-24]
        if not vals:
            break
        s = 0.0
        for v in vals:
            s += v
        div.append(s / len(vals))
    if len(div) < 2:
        return result(method, m, tau, p, w)
    L = len(div)
    xs = range(1, L + 1)
    sx = sy = sxy = sxx = 0.0
    for x, y in zip(xs, div):
        sx, sy, sxy, sxx = sx + x, sy + y, sxy + x * y, sxx + x * x
    slope = (L * sxy - sx * sy) / (L * sxx - sx * sx)
    icept = (sy - slope * sx) / L
    sst = sum((y - sy / L) ** 2 for y in div)
    sse = sum((y - (slope * x + icept)) ** 2 for x, y in zip(xs, div))
    r2 = 1 - sse / sst if sst > 0 else 0.0
    return result(method, m, tau, p, w, (slope, div, icept, r2))


def ref_lyapunov(data, method="auto", m=None, tau=None, max_t=30, max_tau=20, max_m=10,
                 mi_bins=20):
    x = [float(v) for v in data]
    w = len(x)
    z = rescale(x)
    cap = lag_cap(w, max_tau)
    if method == "manual":
        m0, tau0 = m, tau
    elif method == "mutual_info":
        tau0 = tau_mi(z, cap, mi_bins)
        m0 = default_m(w, tau0, max_m)
    elif method == "autocorrelation":
        tau0 = tau_ac(z, cap)
        m0 = default_m(w, tau0, max_m)
    else:
        a, b = tau_mi(z, cap, mi_bins), tau_ac(z, cap)
        tau0 = tau if tau is not None else (a + b) // 2
        m0 = m if m is not None else default_m(w, tau0, max_m)
    mm, tt = bound(w, m0, tau0)
    p = w - (mm - 1) * tt
    if (mm - 1) * tt >= w or mm * p > 1_000_000:
        p = 0
    if p >= 5:
        return estimate(z, mm, tt, max_t, method)
    if w >= 6 and 2 * (w - 1) <= 1_000_000:
        return estimate(z, 2, 1, max_t, method)
    return result(method, mm, tt, 0, w)


def logistic(n, r=3.9, x0=0.4):
    x = np.empty(n)
    x[0] = x0
    for i in range(1, n):
        x[i] = r * x[i - 1] * (1 - x[i - 1])
    return x


def series(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    if kind == "logistic":
        return logistic(n)
    if kind == "sine":
        return np.sin(2 * np.pi * t / 17.0) + 0.2 * rng.normal(size=n)
    if kind == "walk":
        return rng.normal(size=n).cumsum()
    if kind == "ties":  # few distinct values: many equal distances between points
        return rng.integers(0, 3, size=n).astype(float)
    if kind == "ar":
        x = np.zeros(n)
        for i in range(1, n):
            x[i] = 0.95 * x[i - 1] + rng.normal()
        return x
    raise ValueError(kind)


def check(got, expected):
    assert list(got) == list(expected)
    for key in ("optimal_m", "optimal_tau", "method_used", "phase_space_size", "data_length"):
        assert got[key] == expected[key], key
        assert type(got[key]) is type(expected[key]), key
    for key in ("lyapunov_exponent", "intercept", "r_squared"):
        if math.isnan(expected[key]):
            assert math.isnan(got[key]), key
        else:
            assert got[key] == pytest.approx(expected[key], rel=1e-9, abs=1e-12), key
    d = got["divergence_sequence"]
    assert isinstance(d, np.ndarray) and d.dtype == np.float64
    np.testing.assert_allclose(d, expected["divergence_sequence"], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kind", ["logistic", "sine", "walk", "ar", "ties"])
@pytest.mark.parametrize("n", [8, 30, 75, 150, 400, 700])
@pytest.mark.parametrize("method", ["auto", "mutual_info", "autocorrelation", "whatever"])
def test_matches_reference(kind, n, method):
    x = series(kind, n)
    check(lumora.calculate_lyapunov_exponent(x, method), ref_lyapunov(x, method))


@pytest.mark.parametrize("kwargs", [
    dict(method="manual", m=3, tau=2),
    dict(method="manual", m=20, tau=3),    # bounded to 10
    dict(method="manual", m=0, tau=0),
    dict(method="auto", m=4),
    dict(method="auto", tau=5),
    dict(method="auto", max_t=8, max_tau=5, max_m=3, mi_bins=7),
    dict(method="mutual_info", mi_bins=1),
    dict(method="mutual_info", max_tau=0),
    dict(method="autocorrelation", max_tau=0),
    dict(method="mutual_info", mi_bins=3000),   # more bins than pairs
])
@pytest.mark.parametrize("n", [60, 1000])
def test_parameter_selection_matches_reference(kwargs, n):
    x = series("ar", n, seed=3)
    check(lumora.calculate_lyapunov_exponent(x, **kwargs), ref_lyapunov(x, **kwargs))


def test_manual_dimension_is_bounded():
    got = lumora.calculate_lyapunov_exponent(logistic(1000), method="manual", m=20, tau=3)
    assert got["optimal_m"] == 10


def test_given_m_and_tau_are_ignored_by_the_estimators():
    x = series("sine", 300)
    for method in ("mutual_info", "autocorrelation"):
        plain = lumora.calculate_lyapunov_exponent(x, method)
        given = lumora.calculate_lyapunov_exponent(x, method, m=7, tau=9)
        assert (plain["optimal_m"], plain["optimal_tau"]) == (given["optimal_m"],
                                                               given["optimal_tau"])


@pytest.mark.parametrize("w", [0, 1, 5])
def test_five_values_or_fewer_are_insufficient(w):
    got = lumora.calculate_lyapunov_exponent(np.arange(w, dtype=float))
    check(got, result("auto", 2, 1, 0, w))


@pytest.mark.parametrize("w", [6, 9])
def test_six_to_nine_values_use_two_by_one(w):
    got = lumora.calculate_lyapunov_exponent(logistic(w))
    assert (got["optimal_m"], got["optimal_tau"], got["phase_space_size"]) == (2, 1, w - 1)


def test_series_too_long_to_embed_is_insufficient():
    x = np.random.default_rng(1).normal(size=500_002)
    got = lumora.calculate_lyapunov_exponent(x, "manual", m=2, tau=1)
    check(got, result("manual", 2, 1, 0, 500_002))


def test_constant_series_and_short_max_t():
    got = lumora.calculate_lyapunov_exponent(np.full(100, 3.0))
    expected = ref_lyapunov(np.full(100, 3.0))
    check(got, expected)
    assert expected["phase_space_size"] > 0 and len(expected["divergence_sequence"]) == 0
    for max_t in (0, 1, 2):
        got = lumora.calculate_lyapunov_exponent(logistic(300), max_t=max_t)
        assert math.isnan(got["lyapunov_exponent"]) and got["phase_space_size"] > 0


def test_nan_values_are_skipped_where_defined():
    x = series("sine", 250)
    x[[3, 40, 41, 200]] = np.nan
    check(lumora.calculate_lyapunov_exponent(x), ref_lyapunov(x))


def test_input_is_read_through_strides_and_not_modified():
    x = series("walk", 600)
    view = x[::-2]
    before = x.copy()
    check(lumora.calculate_lyapunov_exponent(view), ref_lyapunov(view.copy()))
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(method="manual"), ValueError, "^手动模式下必须指定m和tau参数$"),
    (dict(method="manual", m=3), ValueError, "^手动模式下必须指定m和tau参数$"),
    (dict(mi_bins=0), ValueError, "^mi_bins必须至少为1$"),
    (dict(method="mutual_info", mi_bins=0), ValueError, "^mi_bins必须至少为1$"),
    (dict(method=None), TypeError, None),
    (dict(max_t=-1), OverflowError, None),
    (dict(_fnn_rtol=None), TypeError, None),
    (dict(_fnn_atol="x"), TypeError, None),
])
def test_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        lumora.calculate_lyapunov_exponent(logistic(50), **kwargs)


def test_mi_bins_zero_is_accepted_where_no_histogram_is_built():
    x = logistic(80)
    for method in ("manual", "autocorrelation"):
        kw = dict(m=2, tau=1) if method == "manual" else {}
        assert (lumora.calculate_lyapunov_exponent(x, method, mi_bins=0, **kw)["optimal_m"]
                == lumora.calculate_lyapunov_exponent(x, method, **kw)["optimal_m"])


def test_tolerance_arguments_do_not_change_the_result():
    x = logistic(200)
    plain = lumora.calculate_lyapunov_exponent(x)
    tuned = lumora.calculate_lyapunov_exponent(x, _fnn_rtol=5.0, _fnn_atol=1)
    assert plain["lyapunov_exponent"] == tuned["lyapunov_exponent"]
