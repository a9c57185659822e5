"""Native work runs with the interpreter lock released: the caller's other Python threads keep
running during a long call, and calls from several threads give the results of sequential ones."""
import sys
import threading

import numpy as np
import pytest

import lumora


class Counter(threading.Thread):
    """Counts in pure Python until stopped: it can only advance while it holds the lock."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.count += 1


def steps_during(call):
    counter = Counter()
    counter.start()
    while counter.count == 0:
        pass
    old = sys.getswitchinterval()
    sys.setswitchinterval(1.0)  # the counter gets no turn unless this thread gives up the lock
    try:
        before = counter.count
        call()
        during = counter.count - before
    finally:
        sys.setswitchinterval(old)
        counter.stop.set()
        counter.join()
    return during


def test_another_thread_runs_while_a_long_computation_runs():
    rng = np.random.default_rng(1)
    times = np.arange(400_000, dtype=np.float64)
    values = rng.normal(size=times.size)
    assert steps_during(lambda: lumora.rolling_window_stat(times, values, 300.0, "median", True)) > 1000


def test_concurrent_calls_give_the_sequential_results():
    rng = np.random.default_rng(2)
    times = np.cumsum(rng.integers(0, 3, size=50_000)).astype(np.float64)
    values = rng.normal(size=times.size)
    stats = ["mean", "std", "median", "rank", "skew", "max"]
    expected = {s: lumora.rolling_window_stat(times, values, 20.0, s, True) for s in stats}
    got = {}

    def work(stat):
        got[stat] = lumora.rolling_window_stat(times, values, 20.0, stat, True)

    threads = [threading.Thread(target=work, args=(s,)) for s in stats]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in stats:
        np.testing.assert_array_equal(got[s], expected[s])


@pytest.mark.parametrize("threads", [4])
def test_shared_pool_serves_several_calling_threads(threads):
    # Functions that use the shared pool may be entered from several Python threads at once.
    rng = np.random.default_rng(3)
    t = np.linspace(0.0, 5000.0, 20_000)
    p = 10.0 + np.cumsum(rng.normal(scale=0.01, size=t.size))
    expected = lumora.super_find_half_extreme_time(t, p, 5.0)
    results = [None] * threads

    def work(i):
        results[i] = lumora.super_find_half_extreme_time(t, p, 5.0)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for r in results:
        assert r == expected
