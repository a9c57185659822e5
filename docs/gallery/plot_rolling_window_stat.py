"""
Forward-window bands
====================

`rolling_window_stat` computes, for every trade, a statistic of the values in the time window that
starts at that trade and looks forward. Here the forward 5-minute mean and standard deviation of
the price draw a band of mean +/- 2 standard deviations: what the next five minutes held, aligned
with the moment they start (a label for a prediction model, not a signal).
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(9)
n = 3000
seconds = 9.5 * 3600 + np.sort(rng.uniform(0, 2 * 3600, n))
price = 15 + np.cumsum(0.004 * rng.standard_normal(n))

mean = lumora.rolling_window_stat(seconds, price, 300.0, "mean", True)
std = lumora.rolling_window_stat(seconds, price, 300.0, "std", True)
count = lumora.rolling_window_stat(seconds, price, 300.0, "count", True)

hours = seconds / 3600
fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 6), sharex=True, layout="constrained",
                                  height_ratios=[2, 1])
top.plot(hours, price, color="0.35", lw=0.6, label="price")
top.plot(hours, mean, color="tab:blue", lw=1.2, label="forward 5-minute mean")
top.fill_between(hours, mean - 2 * std, mean + 2 * std, color="tab:blue", alpha=0.2,
                 label="mean +/- 2 std")
top.set_ylabel("price")
top.set_title("rolling_window_stat: statistics of the next 5 minutes at every trade")
top.legend(loc="upper left")
bottom.plot(hours, count, color="tab:green", lw=0.8)
bottom.set_ylabel("trades in window")
bottom.set_xlabel("time of day (hours)")
plt.show()
