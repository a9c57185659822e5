"""Trade-flow analytics on a synthetic trading day: time of every function at 2.5e5, 5e5 and 1e6
ticks (growth should stay near linear), the parallel half-extreme search against the fast one,
parallel order contamination against the sequential one, and a plain-Python loop on a slice for
scale. Prints figures only."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare, median_time  # noqa: E402

import lumora  # noqa: E402

SIZES = [250_000, 500_000, 1_000_000]


def trading_day(n, seed=0):
    """n ticks over a 4-hour session: bursts of 1-8 trades (often the same price and volume,
    0-50 ms apart) separated by exponential gaps; nanosecond times ascending."""
    rng = np.random.default_rng(seed)
    sizes = rng.geometric(0.35, size=n)
    sizes = sizes[: np.searchsorted(np.cumsum(sizes), n) + 1]
    bursts = len(sizes)
    burst_of_row = np.repeat(np.arange(bursts), sizes)[:n]
    start = np.cumsum(rng.exponential(4 * 3600 / bursts, size=bursts))
    inner = rng.choice([0.0, 0.001, 0.01, 0.05], size=n, p=[0.3, 0.3, 0.3, 0.1])
    first = np.r_[True, burst_of_row[1:] != burst_of_row[:-1]]
    inner[first] = 0.0
    offsets = np.cumsum(inner) - np.maximum.accumulate(np.where(first, np.cumsum(inner), 0.0))
    times = np.round((34_200 + start[burst_of_row] + offsets) * 1e9)
    times = np.maximum.accumulate(times)

    price = 10.0 + 0.01 * np.cumsum(rng.choice([-1, 0, 1], size=bursts, p=[0.3, 0.4, 0.3]))
    prices = price[burst_of_row] + 0.01 * (rng.random(n) < 0.15)
    lots = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0], size=bursts)
    volumes = np.where(rng.random(n) < 0.2, rng.choice([100.0, 200.0], size=n), lots[burst_of_row])
    flags = np.where(rng.random(bursts) < 0.5, 66, 83)[burst_of_row].astype(np.int64)

    # Orders: each burst is one aggressive order; a fifth of the rows have no order (0).
    orders = (burst_of_row + 1).astype(np.int64)
    orders[rng.random(n) < 0.2] = 0
    int_volumes = volumes.astype(np.int64)
    return times, prices, volumes, flags, times.astype(np.int64), orders, int_volumes


FUNCTIONS = [
    ("find_follow_volume_sum_same_price", lambda d: lumora.find_follow_volume_sum_same_price(
        d[0], d[1], d[2], 0.1, True, 0.1)),
    ("find_follow_volume_sum_same_price_and_flag",
     lambda d: lumora.find_follow_volume_sum_same_price_and_flag(d[0], d[1], d[2], d[3])),
    ("mark_follow_groups", lambda d: lumora.mark_follow_groups(d[0], d[1], d[2])),
    ("mark_follow_groups_with_flag",
     lambda d: lumora.mark_follow_groups_with_flag(d[0], d[1], d[2], d[3])),
    ("find_half_energy_time", lambda d: lumora.find_half_energy_time(d[0], d[1])),
    ("find_half_extreme_time", lambda d: lumora.find_half_extreme_time(d[0], d[1])),
    ("fast_find_half_extreme_time", lambda d: lumora.fast_find_half_extreme_time(d[0], d[1])),
    ("super_find_half_extreme_time", lambda d: lumora.super_find_half_extreme_time(d[0], d[1])),
    ("order_contamination", lambda d: lumora.order_contamination(d[4], d[5], d[6])),
    ("order_contamination_parallel",
     lambda d: lumora.order_contamination_parallel(d[4], d[5], d[6])),
]


def python_follow_groups(times, prices, volumes, tw=0.1):
    """What an analyst would write without lumora: the grouping loop in plain Python."""
    secs = (times / 1e9).tolist()
    p, v = prices.tolist(), volumes.tolist()
    n = len(secs)
    groups = [0] * n
    counter = 0
    for i in range(n):
        if groups[i]:
            continue
        opened = False
        for j in range(i, n):
            if j > i and secs[j] - secs[i] > tw:
                break
            if abs(p[j] - p[i]) < 1e-10 and abs(v[j] - v[i]) < 1e-10:
                if not opened:
                    counter += 1
                    opened = True
                groups[j] = counter
    return groups


def main():
    # Smaller sizes are the first rows of the full day, so the tick density (and with it every
    # window's population) stays that of a real day and only the row count changes.
    full = trading_day(SIZES[-1])
    days = {n: tuple(a[:n] for a in full) for n in SIZES}
    print(f"ticks per day: {', '.join(f'{n:,}' for n in SIZES)}; shared pool threads: "
          f"{os.environ.get('LUMORA_NUM_THREADS', os.cpu_count())}")
    print(f"{'function':<46}" + "".join(f"{n:>14,}" for n in SIZES) + "   growth 1e6/2.5e5")
    times = {}
    for name, fn in FUNCTIONS:
        row = [median_time(lambda: fn(days[n]), repeat=3) for n in SIZES]
        times[name] = row
        print(f"{name:<46}" + "".join(f"{t * 1e3:11.1f} ms" for t in row) +
              f"   x{row[-1] / row[0]:5.2f} (linear x4.00)", flush=True)

    big = SIZES[-1]
    print()
    print(f"super vs fast half-extreme at {big:,}: fast {times['fast_find_half_extreme_time'][-1] * 1e3:.1f} ms, "
          f"super {times['super_find_half_extreme_time'][-1] * 1e3:.1f} ms, speed-up "
          f"x{times['fast_find_half_extreme_time'][-1] / times['super_find_half_extreme_time'][-1]:.2f}")
    print(f"parallel vs sequential contamination at {big:,}: sequential "
          f"{times['order_contamination'][-1] * 1e3:.1f} ms, parallel "
          f"{times['order_contamination_parallel'][-1] * 1e3:.1f} ms, speed-up "
          f"x{times['order_contamination'][-1] / times['order_contamination_parallel'][-1]:.2f}")

    # Plain Python on a slice, for scale (a full day in Python takes too long to wait for).
    sl = 50_000
    d = days[big]
    print()
    compare(f"mark_follow_groups ({sl:,} ticks)",
            lambda: lumora.mark_follow_groups(d[0][:sl], d[1][:sl], d[2][:sl]),
            lambda: python_follow_groups(d[0][:sl], d[1][:sl], d[2][:sl]),
            peer_name="plain Python loop", repeat=3)


if __name__ == "__main__":
    main()
