"""Least-squares regression against NumPy, plus the segment utilities against the NumPy or
plain-Python code a user would otherwise write."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare  # noqa: E402

import lumora  # noqa: E402


def numpy_ols(x, y):
    design = np.column_stack([np.ones(len(x)), x])
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    resid = y - design @ beta
    r2 = 1.0 - resid @ resid / np.sum((y - y.mean()) ** 2)
    return np.append(beta, r2)


def numpy_residuals(x, y):
    keep = ~(np.isnan(y) | np.isnan(x).any(axis=1))
    design = np.column_stack([np.ones(keep.sum()), x[keep]])
    beta = np.linalg.lstsq(design, y[keep], rcond=None)[0]
    out = np.full(len(y), np.nan)
    out[keep] = y[keep] - design @ beta
    return out


def numpy_segments(arr):
    labels = np.ones(len(arr), dtype=np.int32)
    labels[1:] += np.cumsum(arr[1:] != arr[:-1], dtype=np.int32)
    return labels


def main():
    rng = np.random.default_rng(0)
    n, k = 10**6, 5
    x = rng.normal(size=(n, k))
    y = 0.5 + x @ rng.normal(size=k) + rng.normal(size=n)
    compare("ols 1e6 x 5 (with R2)", lambda: lumora.ols(x, y), lambda: numpy_ols(x, y),
            "numpy.linalg.lstsq")
    compare("ols 1e6 x 5 (coefficients only)", lambda: lumora.ols(x, y, False),
            lambda: np.linalg.lstsq(np.column_stack([np.ones(n), x]), y, rcond=None)[0],
            "numpy.linalg.lstsq")
    x_nan = x.copy()
    x_nan[rng.integers(0, n, size=n // 100), 2] = np.nan
    compare("ols_residuals 1e6 x 5 (1% NaN rows)", lambda: lumora.ols_residuals(x_nan, y),
            lambda: numpy_residuals(x_nan, y), "numpy mask + lstsq")

    arr = rng.integers(0, 4, size=10**6).astype(float)
    compare("identify_segments 1e6", lambda: lumora.identify_segments(arr),
            lambda: numpy_segments(arr), "numpy diff + cumsum")


if __name__ == "__main__":
    main()
