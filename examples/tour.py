"""A tour of lumora on a synthetic trading day: builds tick data and runs the functions that the
installed module provides, printing readable results. Functions that this build does not have
are skipped with a note."""
import os
import time
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

import lumora

Day = tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.int32]]


def synthetic_day(n: int = 200_000, seed: int = 7) -> Day:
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


def section(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def run(name: str, call: Callable[[], object]) -> object:
    """Times call() (which calls lumora.<name>) and prints a summary of its result."""
    if not hasattr(lumora, name):
        print(f"{name:<44} (not in this build)")
        return None
    start = time.perf_counter()
    result = call()
    elapsed = (time.perf_counter() - start) * 1e3
    print(f"{name:<44} {summarise(result):<52} {elapsed:8.2f} ms")
    return result


def summarise(result: object) -> str:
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


def main() -> None:
    times, price, volume, flags = synthetic_day()
    seconds = (times - times[0]) / 1e9
    print(f"lumora tour: {len(times):,} synthetic trades, price {price.min():.2f}..{price.max():.2f}")
    print(f"registered functions: {len(lumora.__all__)}")

    section("Module")
    run("sum_as_string", lambda: lumora.sum_as_string(2, 3))
    run("test_function", lambda: lumora.test_function())

    section("Trend measures")
    run("trend", lambda: lumora.trend(price.tolist()))
    run("trend_fast", lambda: lumora.trend_fast(price))
    per_minute = price[: (len(price) // 500) * 500].reshape(-1, 500)
    run("trend_2d", lambda: lumora.trend_2d(per_minute, 1))

    section("Series statistics")
    run("rolling_window_stat",
        lambda: lumora.rolling_window_stat(seconds, price, 60.0, "mean", True))
    run("rolling_volatility", lambda: lumora.rolling_volatility(price, 100, 10))
    run("ols", lambda: lumora.ols(np.column_stack([volume, seconds]), price))

    section("Trade flow (exchange times in nanoseconds)")
    times_ns = times.astype(np.float64)
    run("find_follow_volume_sum_same_price",
        lambda: lumora.find_follow_volume_sum_same_price(times_ns, price, volume))
    run("mark_follow_groups", lambda: lumora.mark_follow_groups(times_ns, price, volume))
    run("find_half_extreme_time", lambda: lumora.find_half_extreme_time(times_ns, price))
    run("super_find_half_extreme_time",
        lambda: lumora.super_find_half_extreme_time(times_ns, price))
    run("find_half_energy_time", lambda: lumora.find_half_energy_time(times_ns, price))
    orders = np.arange(len(times), dtype=np.int64) // 3
    run("order_contamination",
        lambda: lumora.order_contamination(times, orders, volume.astype(np.int64)))

    section("Entropy")
    run("calculate_entropy_1d", lambda: lumora.calculate_entropy_1d(price))
    run("calculate_binned_entropy_1d", lambda: lumora.calculate_binned_entropy_1d(price, 20))
    run("calculate_shannon_entropy_change",
        lambda: lumora.calculate_shannon_entropy_change(times_ns, orders, volume, price, 60.0))

    section("Order flow: neighbourhoods, gap features, peaks")
    ask = np.where(flags == 83, orders + 1, 0).astype(np.int64)
    bid = np.where(flags == 66, orders + 1, 0).astype(np.int64)
    run("order_neighborhood_analysis",
        lambda: lumora.order_neighborhood_analysis(ask, bid, volume, times)[0])
    by_volume = np.argsort(volume, kind="stable")  # the gap features compare runs of equal volume
    run("calculate_trade_time_gap_and_price_percentile_ultra_sorted",
        lambda: lumora.calculate_trade_time_gap_and_price_percentile_ultra_sorted(
            volume[by_volume], times_ns[by_volume], price[by_volume], flags[by_volume])[0])
    run("trade_peak_analysis",
        lambda: lumora.trade_peak_analysis(times, volume, flags, 0.99, 0.9, 30.0, True, False)[0])
    run("calculate_large_order_nearby_small_order_time_gap",
        lambda: lumora.calculate_large_order_nearby_small_order_time_gap(
            volume, times_ns, 0.9, 0.1, 5))

    section("Similarity and dynamics")
    minute_close = per_minute[:, -1]
    run("dtw_distance", lambda: lumora.dtw_distance(minute_close[:200], minute_close[200:], 20))
    run("transfer_entropy",
        lambda: lumora.transfer_entropy(np.diff(minute_close).tolist(),
                                        np.diff(per_minute[:, 0]).tolist(), 1, 3))
    run("calculate_lyapunov_exponent",
        lambda: lumora.calculate_lyapunov_exponent(np.diff(price[:5000]))["lyapunov_exponent"])

    section("Matrix statistics and tables")
    rng = np.random.default_rng(11)
    panel = 10.0 + np.cumsum(rng.normal(size=(237, 300)), axis=0)  # 237 minute bars, 300 stocks
    panel[rng.random(panel.shape) < 0.05] = np.nan
    run("fast_correlation_matrix", lambda: lumora.fast_correlation_matrix(panel, min_periods=100))
    run("matrix_eigenvalue_analysis_modified_ultra",
        lambda: lumora.matrix_eigenvalue_analysis_modified_ultra(np.nan_to_num(panel, nan=10.0)))
    run("rank_axis1", lambda: lumora.rank_axis1(panel))
    dates = np.repeat(np.arange(20260101, 20260111, dtype=np.int64), 300)
    run("factor_grouping", lambda: lumora.factor_grouping(dates, rng.normal(size=dates.size), 5))
    left = np.column_stack([np.arange(1000.0) % 300, rng.normal(size=1000)])
    right = np.column_stack([np.arange(300.0), rng.normal(size=300)])
    run("fast_merge", lambda: lumora.fast_merge(left, right, [0], [0])[1][0])

    section("Price tree and text")
    if hasattr(lumora, "PriceTree"):
        tree = lumora.PriceTree()
        start = time.perf_counter()
        tree.build_tree(times, price, volume)
        elapsed = (time.perf_counter() - start) * 1e3
        print(f"{'PriceTree.build_tree':<44} {tree.total_nodes} nodes, depth {tree.max_depth}, "
              f"balance {tree.avg_balance_factor:.3f}{'':<8} {elapsed:8.2f} ms")
    run("jaccard_similarity",
        lambda: lumora.jaccard_similarity("bank shares fell on rate fears",
                                          "bank shares rose on rate hopes"))
    run("min_word_edit_distance",
        lambda: lumora.min_word_edit_distance("bank shares fell on rate fears",
                                              "bank shares rose on rate hopes"))

    section("Task runner and backup file")
    if hasattr(lumora, "run_pools_queue"):
        tour_task_runner()
    else:
        print("run_pools_queue                              (not in this build)")


def daily_factors(date: int, code: str) -> list[float]:
    """A research function as users write them: one (date, code) task in, a list of factors out."""
    # The workers run this function's own source text, not this module: whatever it uses is
    # imported inside it (a module-level import would be missing there, and every task would
    # be stored as NaNs).
    import math

    seed = (date * 31 + sum(map(ord, code))) % 1000
    return [seed / 1000.0, math.sin(seed), float(len(code))]


def tour_task_runner() -> None:
    import tempfile

    tasks = [[20261201 + d, f"{c:06d}"] for d in range(5) for c in range(1, 201)]
    with tempfile.TemporaryDirectory() as folder:
        backup = os.path.join(folder, "factors.bin")
        start = time.perf_counter()
        result = lumora.run_pools_queue(daily_factors, tasks, 2, backup, 3)
        elapsed = time.perf_counter() - start
        print()
        print(f"run_pools_queue: {len(tasks)} tasks on 2 workers in {elapsed:.2f} s; "
              f"returned {type(result).__name__} of shape {getattr(result, 'shape', None)}")
        again = lumora.run_pools_queue(daily_factors, tasks, 2, backup, 3, return_results=False)
        print(f"second run with the same tasks returns {again} (everything was resumed)")
        column = lumora.query_backup_factor_only(backup, 1)
        print(f"query_backup_factor_only(column 1): {summarise(column)}")


if __name__ == "__main__":
    main()
