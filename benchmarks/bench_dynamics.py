"""Time-series similarity and dynamics against what users run today: dtaidistance for DTW, nolds for
the largest Lyapunov exponent, and a NumPy/scipy.stats route for transfer entropy."""
import math
import subprocess
import sys
import warnings

import numpy as np
from scipy import stats

import lumora
from harness import compare, timed


# DTW -------------------------------------------------------------------------------------------

def bench_dtw():
    from dtaidistance import dtw

    rng = np.random.default_rng(0)
    for n in (1000, 5000):
        a, b = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
        for r in (None, n // 10):
            # dtaidistance's window w allows |i - j| < w (equal lengths), so radius r is window
            # r + 1; inner_dist="euclidean" sums |a - b| like lumora.
            kw = {} if r is None else {"window": r + 1}
            ours = lumora.dtw_distance(a, b, r)
            theirs = dtw.distance_fast(a, b, inner_dist="euclidean", **kw)
            assert math.isclose(ours, theirs, rel_tol=1e-12), (ours, theirs)
            label = f"{n} x {n}" + ("" if r is None else f", radius {r}")
            reps = 3 if n > 1000 else 7
            peer = (lambda kw=kw: dtw.distance_fast(a, b, inner_dist="euclidean", **kw))
            compare(f"dtw_distance {label}", lambda r=r: lumora.dtw_distance(a, b, r), peer,
                    "dtaidistance.distance_fast", repeat=reps)
            compare(f"fast_dtw_distance {label}", lambda r=r: lumora.fast_dtw_distance(a, b, r),
                    peer, "dtaidistance.distance_fast", repeat=reps)
            compare(f"super_dtw_distance {label}",
                    lambda r=r: lumora.super_dtw_distance(a, b, r), peer,
                    "dtaidistance.distance_fast", repeat=reps)
    # A template slid over a trading day of 1-second prices, 5-minute windows.
    n = 20_000
    son = rng.normal(size=n).cumsum()
    times = np.arange(n, dtype=np.float64) * 1e9
    dragon = np.sin(np.linspace(0, 3 * np.pi, 60))
    timed("rolling_dtw_distance 20k points, 5 min, template 60",
          lambda: lumora.rolling_dtw_distance(son, dragon, times, 5.0), repeat=3)


# Lyapunov exponent -------------------------------------------------------------------------------

def logistic(n):
    x = np.empty(n)
    x[0] = 0.4
    for i in range(1, n):
        x[i] = 3.9 * x[i - 1] * (1 - x[i - 1])
    return x - x.mean()  # zero mean, so that nolds finds its lag from the autocorrelation


_series = {}


def run_lyapunov(which, n):
    # The series is built once per length, outside the timed calls.
    x = _series.get(n)
    if x is None:
        x = _series[n] = logistic(n)
    if which == "lumora":
        return lumora.calculate_lyapunov_exponent(x)["lyapunov_exponent"]
    import nolds
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return nolds.lyap_r(x, fit="poly")


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_memory_mb(which, n):
    """Extra peak resident memory of one call, measured in a fresh process."""
    out = subprocess.run([sys.executable, __file__, "--memory", which, str(n)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def bench_lyapunov():
    try:
        import nolds  # noqa: F401
    except Exception as exc:  # nolds 0.6.3 fails to import on Python < 3.12
        print(f"calculate_lyapunov_exponent: nolds unavailable ({exc})")
        return
    for n in (1000, 5000, 10_000):
        reps = 5 if n == 1000 else 1
        compare(f"calculate_lyapunov_exponent {n}", lambda n=n: run_lyapunov("lumora", n),
                lambda n=n: run_lyapunov("nolds", n), "nolds.lyap_r", repeat=reps,
                warmup=1 if n == 1000 else 0)
        print(f"{'':<48} peak memory: lumora {peak_memory_mb('lumora', n):8.1f} MB   "
              f"nolds.lyap_r {peak_memory_mb('nolds', n):8.1f} MB", flush=True)


# Transfer entropy --------------------------------------------------------------------------------

def numpy_transfer_entropy(x, y, k, c):
    """The closed form Σ J/N log2(J² / (M(a) M(b))) on ordinal-rank classes."""
    n = len(x)

    def classes(v):
        q = len(v) // c
        if q == 0:
            return np.full(len(v), c)
        ranks = stats.rankdata(v, method="ordinal") - 1  # ties in position order
        return np.minimum(ranks // q, c - 1) + 1

    X, Y = classes(x), classes(y)
    if k >= n:
        return 0.0
    a, b = X[: n - k], Y[k:n]
    pairs, J = np.unique(a * (c + 1) + b, return_counts=True)
    M = np.bincount(b, minlength=c + 1)
    with np.errstate(divide="ignore"):
        ratio = J.astype(float) ** 2 / (M[pairs // (c + 1)] * M[pairs % (c + 1)])
        return float(np.sum(J / (n - k) * np.log2(ratio)))


def bench_transfer_entropy():
    rng = np.random.default_rng(1)
    for n in (10_000, 100_000):
        x = rng.normal(size=n)
        y = np.roll(x, 1) + rng.normal(size=n)
        for c in (3, 10):
            ours, theirs = lumora.transfer_entropy(x, y, 1, c), numpy_transfer_entropy(x, y, 1, c)
            assert math.isclose(ours, theirs, rel_tol=1e-9), (ours, theirs)
            compare(f"transfer_entropy {n}, c={c}", lambda: lumora.transfer_entropy(x, y, 1, c),
                    lambda: numpy_transfer_entropy(x, y, 1, c), "numpy + scipy.stats.rankdata")


def main():
    bench_dtw()
    bench_transfer_entropy()
    bench_lyapunov()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        which, n = sys.argv[2], int(sys.argv[3])
        _series[n] = logistic(n)  # data and imports count in the baseline
        if which == "nolds":
            import nolds  # noqa: F401
        # Reset the peak resident size (VmHWM) to the current one, run, and report the rise.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = vm_kib("VmRSS")
        run_lyapunov(which, n)
        print((vm_kib("VmHWM") - before) / 1024.0)
    else:
        main()
