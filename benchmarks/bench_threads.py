"""Two Python threads calling lumora at once against the same calls one after the other: native
work runs with the interpreter lock released, so on two cores the pair should take well under the
sequential time."""
import threading

import numpy as np

import lumora
from harness import median_time


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=10_000_000).cumsum()
    times = np.cumsum(rng.integers(0, 3, size=1_000_000)).astype(np.float64)
    values = rng.normal(size=times.size)

    # Balance the two workloads so that neither thread idles while the other finishes.
    one_trend = median_time(lambda: lumora.trend_fast(x), repeat=5)
    one_window = median_time(lambda: lumora.rolling_window_stat(times, values, 60.0, "mean", True),
                             repeat=3)
    trend_calls = max(1, round(one_window * 4 / one_trend))

    def trend_work():
        for _ in range(trend_calls):
            lumora.trend_fast(x)

    def window_work():
        for _ in range(4):
            lumora.rolling_window_stat(times, values, 60.0, "mean", True)

    def sequential():
        trend_work()
        window_work()

    def concurrent():
        threads = [threading.Thread(target=trend_work), threading.Thread(target=window_work)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_seq = median_time(sequential, repeat=3)
    t_par = median_time(concurrent, repeat=3)
    print(f"{'trend_fast 1e7 x' + str(trend_calls) + ' | rolling_window_stat 1e6 x4':<48} "
          f"one thread {t_seq * 1e3:10.1f} ms   two threads {t_par * 1e3:10.1f} ms   "
          f"ratio {t_par / t_seq:5.2f} (target <= 0.6)", flush=True)


if __name__ == "__main__":
    main()
