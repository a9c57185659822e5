"""
Order-volume entropy at new highs
=================================

At every new running high of the day's price, `calculate_shannon_entropy_change` measures how much
the entropy of the volume-per-order distribution grows once the next `window_seconds` of trades are
added. A large rise means the volume that follows the high is spread over many new orders; a small
one, that a few orders keep dominating.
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
price = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n, p=[0.25, 0.45, 0.30])), 2)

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
bottom.stem(hours[highs], change[highs], linefmt="tab:blue", markerfmt="o", basefmt="0.7")
bottom.set_ylabel("entropy change (nats)")
bottom.set_xlabel("time of day (hours)")
plt.show()
