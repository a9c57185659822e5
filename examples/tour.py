"""A tour of lumora on a synthetic trading day: builds tick data and runs the functions that the
installed module provides, printing readable results. Functions that this build does not have
are skipped with a note."""
import time

import numpy as np

import lumora


def synthetic_day(n=200_000, seed=7):
    """Ascending nanosecond exchange times over a 4-hour session, a random-walk price in ticks of
    0.01, lot-sized volumes with bursts of repeated trades, and B/S flags."""
    rng = np.random.default_rng(seed)
    start = np.datetime64("2026-12-11T09:30:00", "ns").astype(np.int64)
    gaps = rng.exponential(4 * 3600 * 1e9 / n, size=n).astype(np.int64)
    times = start + np.cumsum(gaps)
    price = np.round(10.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], size=n, p=[0.3, 0.4, 0.3])), 2)
    volume = rng.choice([100, 200, 300, 500, 1000, 5000], size=n).astype(np.float64)
    burst = rng.random(n) < 0.2
    volume[1:][burst[1:]] = volume[:-1][burst[1:]]  # repeated trades
    flags = rng.choice([66, 83], size=n).astype(np.int32)
    return times, price, volume, flags


def section(title):
    print()
    print(title)
    print("-" * len(title))


def run(name, fn):
    if not hasattr(lumora, name):
        print(f"{name:<44} (not in this build)")
        return None
    start = time.perf_counter()
    result = fn(getattr(lumora, name))
    elapsed = (time.perf_counter() - start) * 1e3
    print(f"{name:<44} {summarise(result):<52} {elapsed:8.2f} ms")
    return result


def summarise(result):
    if isinstance(result, np.ndarray):
        finite = result[np.isfinite(result)] if result.dtype.kind == "f" else result
        if finite.size == 0:
            return f"array{result.shape} (no finite values)"
        return f"array{result.shape} mean={finite.mean():.6g} min={finite.min():.6g} max={finite.max():.6g}"
    if isinstance(result, (list, tuple)):
        shown = ", ".join(f"{v:.4f}" if isinstance(v, float) else summarise(v) for v in list(result)[:4])
        more = ", ..." if len(result) > 4 else ""
        return f"{type(result).__name__}[{len(result)}]: {shown}{more}"
    if isinstance(result, float):
        return f"{result:.6f}"
    return repr(result)[:52]


def main():
    times, price, volume, flags = synthetic_day()
    seconds = (times - times[0]) / 1e9
    print(f"lumora tour: {len(times):,} synthetic trades, price {price.min():.2f}..{price.max():.2f}")
    print(f"registered functions: {len(lumora.__all__)}")

    section("Module")
    run("sum_as_string", lambda f: f(2, 3))
    run("test_function", lambda f: f())

    section("Trend measures")
    run("trend", lambda f: f(price.tolist()))
    run("trend_fast", lambda f: f(price))
    per_minute = price[: (len(price) // 500) * 500].reshape(-1, 500)
    run("trend_2d", lambda f: f(per_minute, 1))

    section("Series statistics")
    run("rolling_window_stat", lambda f: f(seconds, price, 60.0, "mean", True))
    run("rolling_volatility", lambda f: f(price, 100, 10))
    run("ols", lambda f: f(np.column_stack([volume, seconds]), price))

    section("Trade flow")
    run("find_follow_volume_sum_same_price", lambda f: f(seconds, price, volume))
    run("find_half_extreme_time", lambda f: f(seconds[:20_000], price[:20_000]))
    run("order_contamination",
        lambda f: f(times, np.arange(len(times), dtype=np.int64) // 3, volume.astype(np.int64)))

    section("Entropy")
    run("calculate_entropy_1d", lambda f: f(price))
    run("calculate_binned_entropy_1d", lambda f: f(price, 20))


if __name__ == "__main__":
    main()
