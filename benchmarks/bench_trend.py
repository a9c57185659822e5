"""Trend measures against the NumPy routes a user would write instead."""
import numpy as np

import lumora
from harness import compare


def numpy_trend(x):
    return np.corrcoef(x, np.arange(1, len(x) + 1, dtype=np.float64))[0, 1]


def numpy_trend_rows(m):
    pos = np.arange(1, m.shape[1] + 1, dtype=np.float64)
    dv = m - m.mean(axis=1, keepdims=True)
    dp = pos - pos.mean()
    return (dv @ dp) / (np.sqrt((dp * dp).sum()) * np.sqrt((dv * dv).sum(axis=1)))


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=10_000_000).cumsum()
    compare("trend_fast 1e7", lambda: lumora.trend_fast(x), lambda: numpy_trend(x), "numpy.corrcoef")
    compare("trend 1e7 (array)", lambda: lumora.trend(x), lambda: numpy_trend(x), "numpy.corrcoef",
            repeat=3)
    m = rng.normal(size=(5000, 237)).cumsum(axis=1)
    compare("trend_2d 5000x237 axis=1", lambda: lumora.trend_2d(m, 1), lambda: numpy_trend_rows(m),
            "numpy row-wise")


if __name__ == "__main__":
    main()
