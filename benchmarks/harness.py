"""Timing helpers shared by the benchmark scripts: median of repeated runs and a ratio table."""
import statistics
import time

_rows = []


def median_time(fn, repeat=5, warmup=1):
    """Median wall time of `fn()` in seconds over `repeat` runs after `warmup` untimed runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def compare(name, lumora_fn, peer_fn, peer_name="peer", repeat=5, warmup=1):
    """Times lumora and its peer on the same data and records/prints one row.

    The ratio is peer time / lumora time: above 1 means lumora is faster.
    """
    t_lumora = median_time(lumora_fn, repeat, warmup)
    t_peer = median_time(peer_fn, repeat, warmup) if peer_fn is not None else float("nan")
    ratio = t_peer / t_lumora if t_lumora > 0 else float("inf")
    row = (name, t_lumora, peer_name, t_peer, ratio)
    _rows.append(row)
    print(f"{name:<48} lumora {t_lumora * 1e3:10.3f} ms   {peer_name:<28} {t_peer * 1e3:10.3f} ms   "
          f"speed-up x{ratio:7.2f}", flush=True)
    return row


def timed(name, fn, repeat=5, warmup=1):
    """Times lumora alone (no peer) and prints one row."""
    t = median_time(fn, repeat, warmup)
    print(f"{name:<48} lumora {t * 1e3:10.3f} ms", flush=True)
    return t


def rows():
    return list(_rows)
