"""A small valid call for every public function, for the generic boundary sweep.

SAMPLES maps a function name to a builder `rng -> (args, kwargs)` whose array arguments are plain
contiguous NumPy arrays of a few dozen rows; the sweep derives reversed, strided, unaligned,
read-only, empty, one-element, all-NaN and infinite variants from them. NO_SAMPLE names the
functions the sweep leaves to their own tests, with the reason.
"""
import numpy as np

SAMPLES = {}
NO_SAMPLE = {
    "run_pools_queue": "starts worker processes; its arguments hold no arrays (runner tests)",
}

N = 40


def sample(name):
    def register(builder):
        SAMPLES[name] = builder
        return builder

    return register


def _walk(rng, n=N, start=10.0):
    return start + np.cumsum(rng.choice([-0.01, 0.0, 0.01], size=n))


def _times_ns(rng, n=N):
    return np.cumsum(rng.integers(0, 400_000_000, size=n)).astype(np.float64) + 9.3e12


def _trades(rng, n=N):
    """Nanosecond times, prices on a tick grid, volumes, and 66/83 side flags."""
    return (_times_ns(rng, n), _walk(rng, n), rng.integers(1, 50, size=n).astype(np.float64) * 100,
            rng.choice([66, 83], size=n).astype(np.int64))


def _orders(rng, n=N):
    """Nanosecond int64 times, order numbers that repeat, int64 volumes."""
    times = np.cumsum(rng.integers(0, 300_000_000, size=n)).astype(np.int64) + 9_300_000_000_000
    return times, rng.integers(1, 8, size=n).astype(np.int64), rng.integers(1, 900, size=n).astype(np.int64)


sample("sum_as_string")(lambda rng: ((2, 3), {}))
sample("test_function")(lambda rng: ((), {}))


@sample("ols")
def _(rng):
    x = rng.normal(size=(N, 2))
    return (x, x @ [1.5, -2.0] + rng.normal(size=N)), {"calculate_r2": True}


@sample("ols_predict")
def _(rng):
    x = rng.normal(size=(N, 2))
    return (x, x @ [1.5, -2.0] + rng.normal(size=N), rng.normal(size=(7, 2))), {}


@sample("ols_residuals")
def _(rng):
    x = rng.normal(size=(N, 2))
    return (x, x @ [1.5, -2.0] + rng.normal(size=N)), {}


for _name in ("min_range_loop", "max_range_loop"):
    sample(_name)(lambda rng: ((rng.integers(0, 5, size=N).astype(np.float64),), {"allow_equal": False}))

for _name in ("rolling_volatility", "rolling_cv", "rolling_qcv"):
    sample(_name)(lambda rng: ((_walk(rng), 6, 2), {}))

sample("identify_segments")(lambda rng: ((rng.integers(0, 3, size=N).astype(np.float64),), {}))
sample("trend")(lambda rng: ((_walk(rng),), {}))
sample("trend_fast")(lambda rng: ((_walk(rng),), {}))
sample("trend_2d")(lambda rng: ((rng.normal(size=(9, 7)).cumsum(axis=1), 1), {}))
sample("find_max_range_product")(lambda rng: ((rng.uniform(0, 5, size=N),), {}))
sample("find_local_peaks_within_window")(lambda rng: ((_times_ns(rng), _walk(rng), 2.0), {}))
sample("rolling_window_stat")(lambda rng: ((np.arange(N, dtype=np.float64) * 0.5, _walk(rng), 3.0, "std", True), {}))
sample("compute_max_eigenvalue")(lambda rng: ((rng.normal(size=(6, 6)),), {}))


@sample("find_follow_volume_sum_same_price")
def _(rng):
    t, p, v, _ = _trades(rng)
    return (t / 1e9, p, v), {"time_window": 1.0, "filter_ratio": 0.1, "timeout_seconds": 30.0}


@sample("find_follow_volume_sum_same_price_and_flag")
def _(rng):
    t, p, v, f = _trades(rng)
    return (t / 1e9, p, v, f), {"time_window": 1.0}


@sample("mark_follow_groups")
def _(rng):
    t, p, v, _ = _trades(rng)
    return (t / 1e9, p, v), {"time_window": 1.0}


@sample("mark_follow_groups_with_flag")
def _(rng):
    t, p, v, f = _trades(rng)
    return (t / 1e9, p, v, f), {"time_window": 1.0}


for _name in ("find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
              "super_find_half_extreme_time"):
    sample(_name)(lambda rng: ((_times_ns(rng) / 1e9, _walk(rng)), {"time_window": 3.0, "timeout_seconds": 30.0}))


@sample("calculate_large_order_nearby_small_order_time_gap")
def _(rng):
    t, _, v, f = _trades(rng)
    t[5:9] = t[5]  # a burst at one nanosecond
    return (v, t, 0.8, 0.3, 2), {"exclude_same_time": True, "flags": f, "flag_filter": "diff"}


def _entropy_trades(rng):
    times, orders, volumes = _orders(rng)
    return times.astype(np.float64), orders, volumes.astype(np.float64), _walk(rng)


for _name in ("calculate_shannon_entropy_change", "calculate_shannon_entropy_change_at_low"):
    sample(_name)(lambda rng: (_entropy_trades(rng) + (1.0,), {}))

sample("calculate_base_entropy")(lambda rng: (_entropy_trades(rng)[:3] + (5,), {}))
sample("calculate_window_entropy")(lambda rng: (_entropy_trades(rng)[:3] + (5, 1.0), {}))

for _name in ("brachistochrone_curve", "brachistochrone_curve_v2"):
    sample(_name)(lambda rng: ((0.0, 0.0, 5.0, -3.0, np.sort(rng.uniform(-1, 6, size=N))), {"timeout_seconds": 30.0}))

for _name in ("dtw_distance", "fast_dtw_distance"):
    sample(_name)(lambda rng: ((rng.normal(size=N).cumsum(), rng.normal(size=N - 7).cumsum()),
                               {"radius": 9, "timeout_seconds": 30.0}))
sample("super_dtw_distance")(lambda rng: ((rng.normal(size=N).cumsum(), rng.normal(size=N - 7).cumsum()),
                                          {"radius": 9, "early_termination_threshold": 1e6}))
sample("transfer_entropy")(lambda rng: ((rng.normal(size=N), rng.normal(size=N + 3), 1, 3), {}))
sample("rolling_dtw_distance")(lambda rng: ((_walk(rng), rng.normal(size=8), _times_ns(rng), 0.05), {}))
sample("calculate_lyapunov_exponent")(lambda rng: ((np.sin(np.arange(N) / 3.0) + 0.1 * rng.normal(size=N),), {}))

sample("segment_and_correlate")(lambda rng: ((rng.normal(size=N), rng.normal(size=N), 3), {}))


def _no_backup_file(rng):
    return ("/nonexistent-lumora-dir/backup.bin",), {}


sample("query_backup")(_no_backup_file)
sample("query_backup_fast")(lambda rng: (("/nonexistent-lumora-dir/backup.bin",), {"dates": [1], "codes": ["a"]}))
for _name in ("query_backup_single_column", "query_backup_factor_only",
              "query_backup_factor_only_ultra_fast"):
    sample(_name)(lambda rng: (("/nonexistent-lumora-dir/backup.bin", 0), {}))
for _name in ("query_backup_single_column_with_filter", "query_backup_factor_only_with_filter"):
    sample(_name)(lambda rng: (("/nonexistent-lumora-dir/backup.bin", 0), {"dates": [1]}))
sample("query_backup_columns_range_with_filter")(lambda rng: (("/nonexistent-lumora-dir/backup.bin", 0, 1), {}))

for _name in ("order_contamination", "order_contamination_parallel"):
    sample(_name)(lambda rng: (_orders(rng), {"top_percentile": 20.0}))


@sample("trade_peak_analysis")
def _(rng):
    t, _, v, _ = _trades(rng)
    flags = rng.choice([66, 83], size=N).astype(np.int32)
    return (t.astype(np.int64), v, flags, 0.1, 0.5, 3.0, False, True), {}


@sample("price_volume_orderbook_correlation")
def _(rng):
    t, p, v, _ = _trades(rng)
    t = t[0] + (t - t[0]) * 30  # a few minutes, so that per_minute cuts several windows
    books = []
    for side in (1, -1):  # book records at the traded levels, a few ticks either side
        books += [np.sort(rng.uniform(t[0], t[-1], size=N)),
                  np.round(p[rng.integers(0, N, size=N)] + side * 0.01 * rng.integers(0, 2, size=N), 2),
                  rng.uniform(1e3, 9e3, size=N)]
    return (t, p, v, *books), {"mode": "per_minute"}


sample("rank_axis1")(lambda rng: ((np.round(rng.normal(size=(9, 7)), 1),), {"method": "dense", "na_option": "bottom"}))


def _keyed_table(rng, rows, cols):
    """A float table whose column 0 holds small integer keys (duplicates on both sides)."""
    t = rng.normal(size=(rows, cols))
    t[:, 0] = rng.integers(0, 6, size=rows)
    return t


sample("fast_merge")(lambda rng: ((_keyed_table(rng, N, 3), _keyed_table(rng, 20, 2), [0], [0]), {"how": "outer"}))
sample("fast_merge_mixed")(lambda rng: ((_keyed_table(rng, N, 3), _keyed_table(rng, 20, 2), [0], [0]), {"how": "left"}))


@sample("fast_inner_join_dataframes")
def _(rng):
    import pandas as pd
    return (pd.DataFrame(_keyed_table(rng, N, 3)), pd.DataFrame(_keyed_table(rng, 20, 3)), [0], [0]), {}


def _dates(rng, n=N):
    return np.sort(rng.integers(20240101, 20240105, size=n)).astype(np.int64)


sample("factor_grouping")(lambda rng: ((_dates(rng), rng.normal(size=N)), {"groups_num": 3}))
sample("factor_correlation_by_date")(lambda rng: ((_dates(rng), rng.normal(size=N), rng.normal(size=N)), {}))

sample("calculate_entropy_1d")(lambda rng: ((np.round(rng.normal(size=N), 1),), {}))
sample("calculate_entropy_2d")(lambda rng: ((np.round(rng.normal(size=(8, 5)), 1),), {"axis": 0}))
sample("calculate_entropy_discrete_1d")(lambda rng: ((rng.integers(0, 5, size=N),), {}))
sample("calculate_entropy_discrete_2d")(lambda rng: ((rng.integers(0, 5, size=(8, 5)),), {"axis": 1}))
sample("calculate_binned_entropy_1d")(lambda rng: ((rng.normal(size=N), 5), {"bin_method": "equal_frequency"}))
sample("calculate_binned_entropy_2d")(lambda rng: ((rng.normal(size=(8, 5)), 4), {"axis": 0}))

_SENTENCES = ["The market opened higher.", "Demand for chips rose, bank shares fell!",
              "营收 增长\u3000市场\u00a0预期", "", "the the THE 2024"]


@sample("vectorize_sentences")
def _(rng):
    a, b = rng.choice(_SENTENCES, 2)
    return (str(a), str(b)), {}


sample("vectorize_sentences_list")(lambda rng: ((list(_SENTENCES),), {}))
sample("jaccard_similarity")(lambda rng: ((_SENTENCES[0], _SENTENCES[1]), {}))
sample("min_word_edit_distance")(lambda rng: ((_SENTENCES[1], _SENTENCES[4]), {}))

def _nan_sprinkled(rng, rows, cols):
    data = 10.0 + np.cumsum(rng.normal(size=(rows, cols)), axis=0)
    data[rng.random(data.shape) < 0.1] = np.nan
    return data


for _name in ("fast_correlation_matrix", "fast_correlation_matrix_v2"):
    sample(_name)(lambda rng: ((_nan_sprinkled(rng, N, 6),), {"min_periods": 3, "max_workers": 2}))
sample("dataframe_corrwith")(lambda rng: ((_nan_sprinkled(rng, N, 5), _nan_sprinkled(rng, N, 4)), {}))
sample("local_correlation")(lambda rng: ((_walk(rng), rng.integers(1, 50, size=N).astype(np.float64), 4), {}))
for _name in ("matrix_eigenvalue_analysis", "matrix_eigenvalue_analysis_optimized"):
    sample(_name)(lambda rng: ((10.0 + np.cumsum(rng.normal(size=(237, 3)), axis=0),), {}))
sample("matrix_eigenvalue_analysis_modified")(lambda rng: ((10.0 + np.cumsum(rng.normal(size=(30, 3)), axis=0),), {}))
# 210 rows: the sampled tier, deterministic (the iterated tier of up to 100 rows has a time limit).
sample("matrix_eigenvalue_analysis_modified_ultra")(lambda rng: ((10.0 + np.cumsum(rng.normal(size=(210, 3)), axis=0),), {}))

def _retreat_day(rng, n=N):
    """Trades around a few local highs and lows, and an order book holding resting orders at the
    traded prices (some large), in nanoseconds."""
    times, prices, volumes, flags = _trades(rng, n)
    book_volumes = rng.integers(1, 20, size=n).astype(np.float64) * 100
    book_volumes[rng.random(n) < 0.2] = 1e6
    return times, prices, volumes, flags.astype(np.float64), times.copy(), prices.copy(), book_volumes


@sample("analyze_retreat_advance")
def _(rng):
    day = _retreat_day(rng)
    hours = [day[0] / 3.6e12, *day[1:4], day[4] / 3.6e12, *day[5:]]
    return tuple(hours), {"volume_percentile": 50.0}


sample("analyze_retreat_advance_v2")(lambda rng: (_retreat_day(rng), {"volume_percentile": 50.0, "dedup_time_seconds": 1.0}))


@sample("order_neighborhood_analysis")
def _(rng):
    ask = rng.integers(100, 130, size=N).astype(np.int64)
    bid = rng.integers(120, 150, size=N).astype(np.int64)
    ask[rng.random(N) < 0.2] = 0
    times = np.cumsum(rng.integers(0, 300_000_000, size=N)).astype(np.int64) + 9_300_000_000_000
    return (ask, bid, rng.integers(1, 9, size=N).astype(np.float64) * 100, times), {"fixed_range": 6, "num_threads": 2}


def _gap_trades(rng, n=N):
    """Records sorted by volume (a few round lots), nanosecond times, tick prices, 66/83 flags, and
    the ask and bid order numbers they fill."""
    times, prices, _, flags = _trades(rng, n)
    volumes = np.sort(rng.choice([100.0, 200.0, 300.0], size=n))
    ask = rng.integers(1, 12, size=n).astype(np.int64)
    bid = rng.integers(20, 32, size=n).astype(np.int64)
    return volumes, times, prices, flags.astype(np.int32), ask, bid


sample("calculate_trade_time_gap_and_price_percentile_ultra_sorted")(lambda rng: (_gap_trades(rng)[:4], {"min_count": 3, "use_flag": "same"}))
for _name in ("calculate_order_time_gap_and_price_percentile_ultra_sorted",
              "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2"):
    sample(_name)(lambda rng: (_gap_trades(rng), {"min_count": 2}))
