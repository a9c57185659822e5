"""Retreat-advance, order neighbourhoods and time-gap/price-percentile features on a synthetic
trading day of 10^6 trade records and about 10^5 orders: each function's time on the day's first
quarter (2.5e5 records) and on the whole day (growth should stay near linear, at most x5 for x4
rows), order_neighborhood_analysis with 1 and 2 threads, and a NumPy version of each feature a
user would otherwise write, on a slice, for scale. Prints figures only."""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare, median_time  # noqa: E402

import lumora  # noqa: E402

SESSION = 4 * 3600.0
START_NS = 34_200 * 10**9


def trading_day(n=1_000_000, seed=0):
    """Trade records of one stock, in time order: aggressive orders sweep a few resting orders of
    the other side (recent ones more often), so an order fills ~20 records on average; order
    numbers rise with entry time and are sparse (a market-wide sequence). Prices walk on a 0.01
    grid, volumes are round lots. Returns a dict of arrays and the order book."""
    rng = np.random.default_rng(seed)
    n_orders = n // 10
    entry = np.sort(rng.uniform(0, SESSION, size=n_orders))
    numbers = 10**7 + np.cumsum(rng.integers(1, 80, size=n_orders))
    buy = rng.random(n_orders) < 0.5
    # each record: an aggressor (orders in entry order, a geometric number of records each)
    fills = rng.geometric(0.2, size=n_orders)
    aggressor = np.repeat(np.arange(n_orders), fills)[:n]
    aggressor = np.concatenate([aggressor, rng.integers(0, n_orders, size=n - len(aggressor))])
    aggressor.sort()
    seconds = entry[aggressor] + rng.choice([0.0, 0.001, 0.003], size=n)
    # the resting order: a recent order of the other side entered before the aggressor
    buys, sells = np.flatnonzero(buy), np.flatnonzero(~buy)
    passive = np.empty(n, dtype=np.int64)
    for side_orders, mask in ((sells, buy[aggressor]), (buys, ~buy[aggressor])):
        at = np.searchsorted(side_orders, aggressor[mask]) - 1 - rng.geometric(0.05, mask.sum())
        passive[mask] = side_orders[np.clip(at, 0, len(side_orders) - 1)]
    aggressive_buy = buy[aggressor]
    bid = np.where(aggressive_buy, numbers[aggressor], numbers[passive]).astype(np.int64)
    ask = np.where(aggressive_buy, numbers[passive], numbers[aggressor]).astype(np.int64)
    flag = np.where(aggressive_buy, 66, 83).astype(np.int32)

    step = rng.choice([-1, 0, 1], size=n_orders, p=[0.25, 0.5, 0.25])
    mid = 10.0 + 0.01 * np.cumsum(step)
    price = np.round(mid[aggressor] + np.where(aggressive_buy, 0.01, 0.0), 2)
    lots = rng.choice([1, 2, 3, 5, 10, 20, 50], size=n, p=[0.3, 0.2, 0.15, 0.15, 0.1, 0.07, 0.03])
    volume = lots * 100.0
    exchtime = START_NS + np.round(seconds * 1e9).astype(np.int64)

    snaps = np.arange(0.0, SESSION, 3.0)
    level = mid[np.clip(np.searchsorted(entry, snaps) - 1, 0, n_orders - 1)]
    book_t = np.repeat(START_NS + snaps * 1e9, 10)
    book_p = np.round(np.repeat(level, 10) + np.tile(np.arange(-5, 5) * 0.01, len(snaps)), 2)
    book_v = np.round(rng.lognormal(8, 1, size=len(book_t)) / 100) * 100
    book_v[rng.random(len(book_t)) < 0.01] *= 50
    return dict(exchtime=exchtime, price=price, volume=volume, flag=flag, ask=ask, bid=bid,
                book_t=book_t, book_p=book_p, book_v=book_v)


def first_rows(day, n):
    """The day's first n records, and the book up to the last of them."""
    out = {k: v[:n] for k, v in day.items() if not k.startswith("book")}
    last = out["exchtime"][-1]
    keep = day["book_t"] <= last
    out.update({k: day[k][keep] for k in ("book_t", "book_p", "book_v")})
    return out


def as_lists(d):
    return [np.asarray(a, dtype=np.float64).tolist() for a in
            (d["exchtime"], d["price"], d["volume"], d["flag"], d["book_t"], d["book_p"],
             d["book_v"])]


def cpu_time(fn, repeat=5):
    """Least CPU time of the process over `repeat` runs after one untimed run: on a shared
    machine it shows a single-threaded call's own cost when the wall time does not."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return min(times)


def by_volume(d):
    order = np.argsort(d["volume"], kind="stable")
    return d["volume"][order], d["exchtime"][order].astype(np.float64), d["price"][order], \
        d["flag"][order]


CALLS = {
    # the first version compares raw times with fixed spans of 1/60 and 1/15: in hours those are
    # 1 and 4 minutes, so the day is given in hours
    "analyze_retreat_advance": lambda d: lumora.analyze_retreat_advance(
        d["exchtime"] / 3.6e12, d["price"], d["volume"], d["flag"].astype(np.float64),
        d["book_t"] / 3.6e12, d["book_p"], d["book_v"]),
    # float sequences: lists, converted item by item as the call's own work
    "analyze_retreat_advance_v2": lambda d: lumora.analyze_retreat_advance_v2(*d["lists"]),
    "order_neighborhood_analysis": lambda d: lumora.order_neighborhood_analysis(
        d["ask"], d["bid"], d["volume"], d["exchtime"], num_threads=1),
    "calculate_trade_time_gap_and_price_percentile_ultra_sorted": lambda d: (
        lumora.calculate_trade_time_gap_and_price_percentile_ultra_sorted(*d["sorted"])),
    "calculate_order_time_gap_and_price_percentile_ultra_sorted": lambda d: (
        lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted(
            d["volume"], d["exchtime"].astype(np.float64), d["price"], d["flag"], d["ask"],
            d["bid"])),
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2": lambda d: (
        lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2(
            d["volume"], d["exchtime"].astype(np.float64), d["price"], d["flag"], d["ask"],
            d["bid"])),
}


# --- what a user would write with NumPy, for scale ----------------------------------------------

def numpy_gap_features(volume, exchtime, price, min_count=100):
    """Per record: sort the gaps to the other records of its volume run, prefix means, and the
    price position among the candidates, vectorised per record."""
    secs = exchtime / 1e9
    out = np.full((len(volume), 22), np.nan)
    bounds = np.flatnonzero(np.r_[True, volume[1:] != volume[:-1], True])
    for a, b in zip(bounds[:-1], bounds[1:]):
        if b - a <= min_count:
            continue
        for u in range(a, b):
            others = np.r_[a:u, u + 1:b]
            gaps = np.sort(np.abs(secs[others] - secs[u]))
            n = len(gaps)
            sums = np.cumsum(gaps)
            ks = np.minimum(n, np.maximum(1, np.ceil(np.array(
                [.01, .02, .03, .04, .05, .1, .2, .3, .4, .5]) * n))).astype(int)
            out[u, 0] = gaps[0]
            out[u, 1:11] = sums[ks - 1] / ks
            out[u, 11] = sums[-1] / n
            prices = np.sort(price[others])
            pk = np.minimum(n, np.maximum(1, np.ceil(np.arange(1, 10) / 10 * n))).astype(int)
            below = np.searchsorted(prices, price[u], "left")
            out[u, 12:21] = np.minimum(pk, below) / pk
            out[u, 21] = below / n
    return out


def numpy_neighborhood(ask, bid, volume, exchtime, r=1000):
    """Per order: the orders within ±r numbers, split by side, ratios and sums (no correlations)."""
    numbers = np.concatenate([ask, bid])
    sides = np.r_[np.ones(len(ask), bool), np.zeros(len(bid), bool)]
    vols = np.concatenate([volume, volume])
    times = np.concatenate([exchtime, exchtime])
    keep = numbers != 0
    uniq, first, inverse = np.unique(numbers[keep], return_index=True, return_inverse=True)
    vol = np.bincount(inverse, vols[keep]).astype(np.float32)
    t = np.full(len(uniq), np.iinfo(np.int64).min)
    np.maximum.at(t, inverse, times[keep])
    side = sides[keep][first]
    lo = np.searchsorted(uniq, uniq - r, "left")
    hi = np.searchsorted(uniq, uniq + r, "right")
    out = np.zeros((len(uniq), 6))
    for i in range(len(uniq)):
        j = np.r_[lo[i]:i, i + 1:hi[i]]
        same = side[j] == side[i]
        d = np.abs(t[j] - t[i]).astype(np.float64)
        out[i] = [vol[j][same].sum(), vol[j][~same].sum(), same.sum(), (~same).sum(),
                  d[same].sum(), d[~same].sum()]
    return out


def main():
    t0 = time.perf_counter()
    day = trading_day()
    print(f"synthetic day: {len(day['volume'])} records, "
          f"{len(np.unique(np.r_[day['ask'], day['bid']]))} orders, {len(day['book_t'])} book rows "
          f"(built in {time.perf_counter() - t0:.1f} s)", flush=True)
    sizes = {n: first_rows(day, n) for n in (250_000, 1_000_000)}
    for d in sizes.values():
        d["sorted"] = by_volume(d)
        d["lists"] = as_lists(d)

    print("\nper call, median of 3, on the day's first 2.5e5 records and on the whole day:")
    print("median wall time, then the least CPU time of the process (the calls run on one thread)")
    for name, call in CALLS.items():
        wall = [median_time(lambda d=d: call(d), repeat=3, warmup=1) for d in sizes.values()]
        cpu = [cpu_time(lambda d=d: call(d)) for d in sizes.values()]
        print(f"{name:<62} wall {wall[0] * 1e3:8.1f} {wall[1] * 1e3:8.1f} ms x{wall[1] / wall[0]:.2f}"
              f"   cpu {cpu[0] * 1e3:8.1f} {cpu[1] * 1e3:8.1f} ms x{cpu[1] / cpu[0]:.2f}", flush=True)

    whole = sizes[1_000_000]
    print("\norder_neighborhood_analysis on the whole day by thread count (wall, cpu)")
    for fixed_range in (1000, 20000):
        for threads in (1, 2):
            run = lambda: lumora.order_neighborhood_analysis(  # noqa: E731
                whole["ask"], whole["bid"], whole["volume"], whole["exchtime"], "fixed",
                fixed_range, 10.0, threads)
            wall = median_time(run, repeat=3, warmup=1)
            cpu = cpu_time(run)
            print(f"  fixed_range={fixed_range:<6} num_threads={threads}: wall {wall * 1e3:8.1f} ms"
                  f"   cpu {cpu * 1e3:8.1f} ms", flush=True)

    print("\nagainst NumPy written per unit, on slices")
    part = first_rows(day, 20_000)
    v, e, p, f = by_volume(part)
    compare("trade gap/percentile features (2e4 records)",
            lambda: lumora.calculate_trade_time_gap_and_price_percentile_ultra_sorted(v, e, p, f),
            lambda: numpy_gap_features(v, e, p), "NumPy per record", repeat=1, warmup=0)
    part = first_rows(day, 100_000)
    compare("order neighbourhoods (1e5 records)",
            lambda: lumora.order_neighborhood_analysis(part["ask"], part["bid"], part["volume"],
                                                       part["exchtime"], num_threads=1),
            lambda: numpy_neighborhood(part["ask"], part["bid"], part["volume"],
                                       part["exchtime"]),
            "NumPy per order (fewer columns)", repeat=1, warmup=0)


if __name__ == "__main__":
    main()
