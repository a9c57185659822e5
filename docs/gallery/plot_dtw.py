"""
DTW: a warping path, and a day against a template
=================================================

Left: the optimal alignment of two short price paths, found by a plain dynamic-programming pass
written here (which also yields the path); its total cost equals `lumora.dtw_distance`.
Right: `rolling_dtw_distance` compares, at every trade, the z-scored prices of the last
`minute_back` minutes with a z-scored template (a V-shaped dip and recovery); low values mark the
moments when the recent path looked most like the template.
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(3)
t = np.linspace(0, 1, 40)
a = np.sin(2 * np.pi * t) + 0.1 * rng.standard_normal(40)
b = np.sin(2 * np.pi * (t ** 1.6)) + 0.1 * rng.standard_normal(40)

# Full cost matrix with |a_i - b_j| costs, then a walk back along the cheapest predecessors.
cost = np.full((41, 41), np.inf)
cost[0, 0] = 0.0
for i in range(1, 41):
    for j in range(1, 41):
        cost[i, j] = abs(a[i - 1] - b[j - 1]) + min(cost[i - 1, j], cost[i, j - 1],
                                                     cost[i - 1, j - 1])
path, (i, j) = [], (40, 40)
while (i, j) != (0, 0):
    path.append((i - 1, j - 1))
    steps = [(i - 1, j - 1), (i - 1, j), (i, j - 1)]
    i, j = min(steps, key=lambda s: cost[s])
path = np.array(path[::-1])
assert np.isclose(cost[40, 40], lumora.dtw_distance(a, b))

# A trading day of one price every 3 seconds, with two V-shaped dips planted in a random walk.
n = 4800
exchtime = (9.5 * 3600 + 3.0 * np.arange(n)) * 1e9
price = 10 + np.cumsum(0.002 * rng.standard_normal(n))
for start in (1500, 3600):
    price[start:start + 100] -= 0.08 * np.sin(np.linspace(0, np.pi, 100))
template = -np.sin(np.linspace(0, np.pi, 30))
distance = lumora.rolling_dtw_distance(price, template, exchtime, 5.0)

fig = plt.figure(figsize=(12, 5), layout="constrained")
left, right = fig.subfigures(1, 2, width_ratios=[1, 1.6])
ax = left.subplots()
ax.imshow(np.abs(a[:, None] - b[None, :]), origin="lower", cmap="Greys")
ax.plot(path[:, 1], path[:, 0], color="crimson", lw=2, label="warping path")
ax.set_xlabel("index in series b")
ax.set_ylabel("index in series a")
ax.set_title(f"DTW alignment, cost {lumora.dtw_distance(a, b):.2f}")
ax.legend(loc="upper left")

top, bottom = right.subplots(2, 1, sharex=True)
hours = exchtime / 3.6e12
top.plot(hours, price, lw=0.8)
top.set_ylabel("price")
top.set_title("Price and its DTW distance to a V-shaped template (last 5 minutes)")
bottom.plot(hours, distance, color="darkorange", lw=0.8)
bottom.set_ylabel("DTW distance (z-scored)")
bottom.set_xlabel("time of day (hours)")
for start in (1500, 3600):
    for axis in (top, bottom):
        axis.axvspan(hours[start], hours[start + 99], color="green", alpha=0.15)
plt.show()
