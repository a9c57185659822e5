"""Forward time-window statistics and sampled rolling volatility against the pandas / NumPy routes
a user would take instead (forward windows via FixedForwardWindowIndexer or a reversed series)."""
import numpy as np
import pandas as pd

import lumora
from harness import compare

N = 1_000_000
ROWS = 100  # rows per forward window


def main():
    rng = np.random.default_rng(0)
    times = np.arange(N, dtype=np.float64)  # one row per time unit: window ROWS - 1 holds ROWS rows
    values = rng.normal(size=N).cumsum()
    window = float(ROWS - 1)
    series = pd.Series(values)
    forward = pd.api.indexers.FixedForwardWindowIndexer(window_size=ROWS)
    reversed_series = series[::-1].reset_index(drop=True)

    for stat in ("mean", "std", "median"):
        compare(f"rolling_window_stat {stat} 1e6 x{ROWS}",
                lambda stat=stat: lumora.rolling_window_stat(times, values, window, stat, True),
                lambda stat=stat: getattr(series.rolling(forward, min_periods=1), stat)(),
                "pandas forward rolling", repeat=3)
    # Rank of each row within its forward window = rank of the last row of a backward window
    # over the reversed series.
    compare(f"rolling_window_stat rank 1e6 x{ROWS}",
            lambda: lumora.rolling_window_stat(times, values, window, "rank", True),
            lambda: reversed_series.rolling(ROWS, min_periods=2).rank()[::-1],
            "pandas reversed rolling rank", repeat=3)
    compare(f"rolling_window_stat skew 1e6 x{ROWS}",
            lambda: lumora.rolling_window_stat(times, values, window, "skew", True),
            lambda: reversed_series.rolling(ROWS, min_periods=3).skew()[::-1],
            "pandas reversed rolling skew", repeat=3)

    # Price-like data: ticks every 100 ms in nanoseconds, prices near 3000 on a 0.01 grid that
    # mostly stay put (the spread statistics sum relative to a row of the window here).
    tick_times = 34_200e9 + np.arange(N) * 1e8
    ticks = np.round(3000.0 + 0.01 * rng.choice([-1, 0, 1], N, p=[0.2, 0.6, 0.2]).cumsum(), 2)
    tick_series = pd.Series(ticks)
    compare(f"rolling_window_stat std 1e6 x{ROWS} prices, ns times",
            lambda: lumora.rolling_window_stat(tick_times, ticks, (ROWS - 1) * 1e8, "std", True),
            lambda: tick_series.rolling(forward, min_periods=1).std(),
            "pandas forward rolling std", repeat=3)

    prices = 100.0 * np.exp(rng.normal(0.0, 1e-3, size=N).cumsum())
    log_prices = pd.Series(np.log(prices))
    compare("rolling_volatility 1e6 lookback 61 interval 1",
            lambda: lumora.rolling_volatility(prices, 61, 1),
            lambda: log_prices.diff().rolling(60).std(ddof=0),
            "pandas rolling std", repeat=3)

    def numpy_sampled(lookback=100, interval=5):
        returns = np.log(prices[interval:] / prices[:-interval])
        span = (lookback - 1) // interval * interval
        windows = np.lib.stride_tricks.sliding_window_view(returns, span)[:, ::interval]
        return windows.std(axis=1)

    compare("rolling_volatility 1e6 lookback 100 interval 5",
            lambda: lumora.rolling_volatility(prices, 100, 5), numpy_sampled,
            "numpy sliding windows", repeat=3)


if __name__ == "__main__":
    main()
