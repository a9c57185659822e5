"""
Order-volume entropy at new highs
=================================

At every new running high of the day's price, `calculate_shannon_entropy_change` measures how much
the entropy of the volume-per-order distribution grows once the next `window_seconds` of trades are
added. A large rise means the volume that follows the high is spread over many new orders; a small
one, that a few orders keep dominating. The base distribution holds every trade since the open,
so the same minute of trading moves it less as the day goes on: the lower panel uses a symmetric
logarithmic scale.
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(2)
n = 6000
seconds = 9.5 * 3600 + np.sort(rng.uniform(0, 4 * 3600, n))
exchtime = seconds * 1e9
order = (np.arange(n) // 4 + rng.integers(0, 30, n)).astype(np.int64)
volume = rng.choice([100.0, 200.0, 500.0, 1000.0, 5000.0], n)
price = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n, p=[0.27, 0.43, 0.30])), 2)

change = lumora.calculate_shannon_entropy_change(exchtime, order, volume, price, 60.0)
highs = ~np.isnan(change)
hours = seconds / 3600

fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 6), sharex=True, layout="constrained",
                                  height_ratios=[1.3, 1])
top.plot(hours, price, color="0.4", lw=0.7, label="price")
top.scatter(hours[highs], price[highs], color="crimson", s=12, zorder=3, label="new running high")
top.set_ylabel("price")
top.legend(loc="upper left")
top.set_title("Entropy change of volume per order over the 60 s after each new high")
bottom.vlines(hours[highs], 0, change[highs], color="tab:blue", lw=0.8)
bottom.scatter(hours[highs], change[highs], color="tab:blue", s=12, zorder=3)
bottom.axhline(0, color="0.6", lw=0.8)
bottom.set_yscale("symlog", linthresh=1e-3)
bottom.set_ylim(bottom=min(0.0, 1.5 * np.nanmin(change)))
bottom.set_ylabel("entropy change (nats, symlog)")
bottom.set_xlabel("time of day (hours)")
plt.show()
