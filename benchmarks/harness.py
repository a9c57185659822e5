"""Helpers shared by the benchmark scripts: median of repeated runs, a ratio table, silenced
output for the task runners and a synthetic trading day."""
import contextlib
import os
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


@contextlib.contextmanager
def quiet_fds(python_streams=False):
    """Sends file descriptors 1 and 2 to /dev/null (the runner's progress lines and its worker
    processes write there directly); with `python_streams`, sys.stdout and sys.stderr as well."""
    saved = [os.dup(1), os.dup(2)]
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
        os.dup2(null.fileno(), 2)
    try:
        with contextlib.ExitStack() as stack:
            if python_streams:
                text = stack.enter_context(open(os.devnull, "w"))
                stack.enter_context(contextlib.redirect_stdout(text))
                stack.enter_context(contextlib.redirect_stderr(text))
            yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)


def trading_day(n=1_000_000, seed=0):
    """Four hours of trades: ascending nanosecond times, order numbers that trade a few times
    close together, round-lot volumes and a tick-size price walk."""
    import numpy as np

    rng = np.random.default_rng(seed)
    exchtime = (9.5 * 3600 + np.sort(rng.uniform(0, 4 * 3600, n))) * 1e9
    order = (np.arange(n) // 3 + rng.integers(0, 50, n)).astype(np.int64) + 10_000_000
    volume = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0, 5000.0], n)
    steps = rng.choice([-0.01, 0.0, 0.01], n, p=[0.2, 0.6, 0.2])
    price = np.round(10.0 + np.cumsum(steps), 2)
    return exchtime, order, volume, price


# --- target rows: lumora time / peer time beside a stated target ---------------------------------

# Row names picked on the command line (run_all.py passes script names, which pick nothing here).
_selected = [a for a in __import__("sys").argv[1:] if not a.startswith("bench_")]


def wanted(key):
    """Whether the row named `key` was picked on the command line (every row when none was)."""
    return not _selected or any(s in key for s in _selected)


def target_row(key, label, lumora_fn, peer_fn, peer_label, target, repeat=5, warmup=1,
               widths=(52, 40)):
    """Times both sides and prints lumora time / peer time with the target beside it."""
    if not wanted(key):
        return None
    t_lumora = median_time(lumora_fn, repeat, warmup)
    t_peer = median_time(peer_fn, repeat, warmup)
    ratio = t_lumora / t_peer
    goal = f"target {target}" if target else "no target"
    print(f"{label:<{widths[0]}} lumora {t_lumora * 1e3:9.2f} ms   {peer_label:<{widths[1]}} "
          f"{t_peer * 1e3:9.2f} ms   ratio {ratio:5.2f}  ({goal})", flush=True)
    return ratio
