"""
Most and least similar windows of a price series
================================================

`local_correlation` takes the window of the last `window_size` prices at every point and finds,
later and earlier in the series, the non-overlapping window most correlated with it and the one
least correlated. Here the windows found for one point are marked on the price path.
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(11)
n, w = 600, 30
steps = 0.02 * rng.standard_normal(n) + 0.03 * np.sin(np.arange(n) / 12.0)
prices = 20 + np.cumsum(steps)
volumes = rng.integers(1, 50, n) * 100.0

values, names = lumora.local_correlation(prices, volumes, w)
c = 300
later_max, later_min = c + int(values[c, 0]), c + int(values[c, 2])
earlier_max, earlier_min = c - int(values[c, 6]), c - int(values[c, 8])

fig, ax = plt.subplots(figsize=(11, 4.8), layout="constrained")
ax.plot(prices, color="0.3", lw=1)


def mark(end, color, label):
    ax.axvspan(end - w + 1, end, color=color, alpha=0.25, label=label)


mark(c, "tab:blue", f"current window (ends at row {c})")
mark(later_max, "tab:green", f"most similar, later (+{int(values[c, 0])} rows)")
mark(earlier_max, "tab:olive", f"most similar, earlier (-{int(values[c, 6])} rows)")
mark(later_min, "tab:red", f"least similar, later (+{int(values[c, 2])} rows)")
mark(earlier_min, "tab:pink", f"least similar, earlier (-{int(values[c, 8])} rows)")
ax.set_xlabel("row (trade number)")
ax.set_ylabel("price")
ax.set_title(f"local_correlation, window {w}: volume traded until the most similar later window "
             f"= {values[c, 1]:,.0f}")
ax.legend(loc="upper left", fontsize=8, ncols=2)
plt.show()
