"""Sampled rolling dispersion of log returns, and the range loops."""
import math

import numpy as np
import pytest

import lumora

nan = float("nan")
EPS = 2.220446049250313e-16


# --- plain-Python references written from the definitions -----------------------------------


def log_ratio(b, a):
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.log(np.float64(b) / np.float64(a)))


def window_returns(x, i, lookback, interval):
    samples = [x[j] for j in range(i - lookback + 1, i + 1, interval)]
    return samples, [log_ratio(b, a) for a, b in zip(samples, samples[1:])]


def volatility(r):
    mu = sum(r) / len(r)
    var = sum((v - mu) ** 2 for v in r) / len(r)
    return math.sqrt(var) if var > 0 else 0.0


def cv(r):
    mu = sum(r) / len(r)
    if abs(mu) < EPS:
        return nan
    var = sum((v - mu) ** 2 for v in r) / len(r)
    return math.sqrt(var) / abs(mu) if var > 0 else 0.0


def qcv(r):
    s, c = sorted(r), len(r)
    med = s[c // 2] if c % 2 else (s[c // 2 - 1] + s[c // 2]) * 0.5
    if abs(med) < EPS:
        return nan
    if c % 4:
        q1, q3 = s[c // 4], s[3 * c // 4]
    else:
        q1 = (s[c // 4 - 1] + s[c // 4]) * 0.5
        q3 = (s[3 * c // 4 - 1] + s[3 * c // 4]) * 0.5
    iqr = q3 - q1
    return iqr / abs(med) if iqr >= 0 else nan


MEASURES = {
    "rolling_volatility": (volatility, 2, 0.0),
    "rolling_cv": (cv, 2, 0.0),
    "rolling_qcv": (qcv, 3, nan),  # a single sample has no median: NaN
}


def reference(name, x, lookback, interval, min_periods=None):
    measure, default_min, single = MEASURES[name]
    p = max(default_min if min_periods is None else min_periods, 1)
    out = []
    for i in range(len(x)):
        if lookback == 0 or i < lookback - 1:
            out.append(nan)
            continue
        samples, r = window_returns(x, i, lookback, interval)
        if len(samples) < p:
            out.append(nan)
        elif len(samples) == 1:
            out.append(single)
        else:
            out.append(measure(r))
    return np.array(out)


@pytest.fixture(scope="module")
def prices():
    rng = np.random.default_rng(21)
    return 10.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, size=150)))


# --- rolling measures -----------------------------------------------------------------------


@pytest.mark.parametrize("name", list(MEASURES))
@pytest.mark.parametrize(
    "lookback,interval,min_periods",
    [(5, 2, None), (5, 3, None), (20, 1, None), (21, 4, None), (30, 7, 5), (30, 7, 6), (1, 1, 1),
     (1, 1, 0), (1, 1, None), (0, 1, None), (151, 1, None), (150, 1, None), (9, 2, 0)],
)
def test_matches_reference(prices, name, lookback, interval, min_periods):
    fn = getattr(lumora, name)
    kwargs = {} if min_periods is None else {"min_periods": min_periods}
    got = fn(prices, lookback, interval, **kwargs)
    want = reference(name, prices.tolist(), lookback, interval, min_periods)
    assert got.dtype == np.float64 and got.shape == prices.shape
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-15, equal_nan=True)


def test_window_samples_oldest_point_first():
    # lookback 5, interval 2: position 4 uses x[0], x[2], x[4].
    x = np.array([1.0, 50.0, 2.0, 50.0, 8.0, 1.0])
    got = lumora.rolling_volatility(x, 5, 2)
    assert np.isnan(got[:4]).all()
    r = [math.log(2.0), math.log(4.0)]
    assert got[4] == pytest.approx(volatility(r))
    # interval 3: samples i-4 and i-1, one return, zero variance.
    assert lumora.rolling_volatility(x, 5, 3)[4:].tolist() == [0.0, 0.0]
    assert lumora.rolling_cv(x, 5, 3)[4:].tolist() == [0.0, 0.0]


def test_constant_zero_and_nan_prices():
    const = np.full(10, 3.0)
    assert lumora.rolling_volatility(const, 4, 1)[3:].tolist() == [0.0] * 7
    assert np.isnan(lumora.rolling_cv(const, 4, 1)).all()
    assert np.isnan(lumora.rolling_qcv(const, 4, 1)).all()
    x = np.array([1.0, 1.2, 0.0, 1.1, 1.3, 1.4, 1.2, 1.5])
    vol, cvs = lumora.rolling_volatility(x, 3, 1), lumora.rolling_cv(x, 3, 1)
    assert vol[2:5].tolist() == [0.0] * 3 and cvs[2:5].tolist() == [0.0] * 3  # windows with the 0
    assert vol[5] > 0 and cvs[5] > 0
    x[6] = nan
    assert lumora.rolling_volatility(x, 3, 1)[6:].tolist() == [0.0, 0.0]


def test_qcv_with_nan_and_infinite_returns():
    # NaN returns must not upset the sort; windows of positive finite prices stay exact.
    rng = np.random.default_rng(4)
    x = np.exp(rng.normal(size=400))
    x[rng.random(400) < 0.1] = nan
    x[rng.random(400) < 0.05] = 0.0
    got = lumora.rolling_qcv(x, 17, 1)
    clean = [i for i in range(16, 400) if (x[i - 16:i + 1] > 0).all()]
    assert len(clean) > 10
    want = reference("rolling_qcv", x.tolist(), 17, 1)
    np.testing.assert_allclose(got[clean], want[clean], rtol=1e-10)


def test_views_empty_and_arguments():
    x = np.exp(np.linspace(0.0, 1.0, 40) ** 2)
    np.testing.assert_array_equal(lumora.rolling_cv(x[::-2], 6, 2), lumora.rolling_cv(x[::-2].copy(), 6, 2))
    for fn in (lumora.rolling_volatility, lumora.rolling_cv, lumora.rolling_qcv):
        assert fn(np.array([]), 3, 1).shape == (0,)
        np.testing.assert_array_equal(fn(x, 6, 2, None), fn(x, 6, 2))
        with pytest.raises(ValueError):
            fn(x, 6, 0)
        with pytest.raises(OverflowError):
            fn(x, -1, 1)
        with pytest.raises(TypeError, match="^argument 'lookback': "):
            fn(x, 2.5, 1)
    with pytest.raises(TypeError, match="^argument 'prices': "):
        lumora.rolling_volatility(x.tolist(), 3, 1)


# --- range loops ------------------------------------------------------------------------------


def brute_range(s, i, keep):
    j = i - 1
    while j >= 0 and keep(s[j], s[i]):
        j -= 1
    return i - j


RULES = {
    ("max", True): lambda earlier, v: earlier <= v,
    ("max", False): lambda earlier, v: earlier < v,
    ("min", True): lambda earlier, v: earlier >= v,
    ("min", False): lambda earlier, v: earlier > v,
}


@pytest.mark.parametrize("kind,allow_equal", list(RULES))
def test_range_loops_match_brute_force(kind, allow_equal):
    rng = np.random.default_rng(8)
    s = rng.integers(0, 6, size=200).astype(float).tolist()  # many ties
    fn = lumora.max_range_loop if kind == "max" else lumora.min_range_loop
    got = fn(s, allow_equal=allow_equal)
    assert got == [brute_range(s, i, RULES[(kind, allow_equal)]) for i in range(len(s))]
    assert all(type(v) is int for v in got)


@pytest.mark.parametrize(
    "fn,s,kwargs,expected",
    [
        ("max_range_loop", [1.0, 2.0, 3.0, 2.0, 1.0], {"allow_equal": False}, [1, 2, 3, 1, 1]),
        ("min_range_loop", [1.0, 2.0, 3.0, 2.0, 1.0], {"allow_equal": False}, [1, 1, 1, 2, 4]),
        ("min_range_loop", [1.0, 2.0, 3.0, 2.0, 1.0], {}, [1, 1, 1, 3, 5]),
        ("max_range_loop", [2.0, 2.0, 2.0], {}, [1, 2, 3]),
        ("max_range_loop", [2.0, 2.0, 2.0], {"allow_equal": False}, [1, 1, 1]),
        # A NaN pops the whole stack, and the next value pops the NaN.
        ("max_range_loop", [5.0, nan, 1.0], {}, [1, 2, 3]),
        ("min_range_loop", [1.0, 3.0, nan, 2.0], {}, [1, 1, 3, 4]),
        ("max_range_loop", (3, 1, 2), {}, [1, 1, 2]),
        ("max_range_loop", np.array([1, 2], dtype=np.int32), {}, [1, 2]),
        ("min_range_loop", [], {}, []),
    ],
)
def test_range_loop_cases(fn, s, kwargs, expected):
    assert getattr(lumora, fn)(s, **kwargs) == expected


def test_range_loop_arguments():
    with pytest.raises(TypeError, match="^argument 'allow_equal': "):
        lumora.max_range_loop([1.0], allow_equal=None)
    with pytest.raises(TypeError, match="^argument 's': "):
        lumora.min_range_loop("123")
