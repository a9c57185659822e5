"""
Correlation matrix of a few hundred stocks
==========================================

`fast_correlation_matrix` on a year of daily returns of 300 synthetic stocks in six sectors, with
5% of the returns missing (suspended days): each pair uses the days both traded, as
`DataFrame.corr` does. Stocks are sorted by sector, so the sectors show as blocks.
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(5)
days, stocks, sectors = 250, 300, 6
sector = np.sort(rng.integers(0, sectors, stocks))
market = rng.standard_normal(days)
sector_moves = rng.standard_normal((days, sectors))
returns = 0.01 * (0.5 * market[:, None] + 0.8 * sector_moves[:, sector]
                  + rng.standard_normal((days, stocks)))
returns[rng.random(returns.shape) < 0.05] = np.nan

corr = lumora.fast_correlation_matrix(returns, min_periods=60)

fig, ax = plt.subplots(figsize=(7.5, 6.5), layout="constrained")
image = ax.imshow(corr, cmap="RdBu_r", vmin=-1, vmax=1, interpolation="nearest")
edges = np.flatnonzero(np.diff(sector)) + 0.5
for edge in edges:
    ax.axhline(edge, color="black", lw=0.4)
    ax.axvline(edge, color="black", lw=0.4)
ax.set_xlabel("stock (sorted by sector)")
ax.set_ylabel("stock (sorted by sector)")
ax.set_title(f"Pairwise Pearson correlation, {stocks} stocks x {days} days, 5% missing")
fig.colorbar(image, ax=ax, label="correlation", shrink=0.85)
plt.show()
