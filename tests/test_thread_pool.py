"""The native thread pool, compiled from the source tree into a small check program (it has no
Python-facing function of its own), and the pool's behaviour under fork from Python."""
import os
import subprocess
import sys

import pytest

@pytest.fixture(scope="module")
def pool_check(compile_native):
    return compile_native("thread_pool_check", "src/kernels/common/thread_pool.cpp")


def test_pool_runs_joins_propagates_and_survives_fork(pool_check):
    out = subprocess.run([str(pool_check)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("setting,expected", [("3", 3), ("1", 1), ("zero", os.cpu_count())])
def test_thread_count_setting(pool_check, setting, expected):
    env = dict(os.environ, LUMORA_NUM_THREADS=setting)
    out = subprocess.run([str(pool_check), "size"], capture_output=True, text=True, env=env,
                         timeout=60)
    assert int(out.stdout) == expected


def _pooled_call(_):
    import numpy as np

    import lumora

    times = np.arange(3000, dtype=np.float64) * 1e8
    prices = 10.0 + np.sin(np.arange(3000) / 7.0)
    return lumora.super_find_half_extreme_time(times, prices, 2.0)


def test_forked_multiprocessing_children_can_use_the_pool_after_the_parent_did():
    import multiprocessing

    expected = _pooled_call(None)  # the parent's shared pool now has running threads
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as workers:
        results = workers.map_async(_pooled_call, range(4)).get(timeout=120)
    assert all(r == expected for r in results)


_NO_THREADS_SCRIPT = """
import resource
import numpy as np
import lumora

times = np.arange(3000, dtype=np.float64) * 1e8
prices = 10.0 + np.sin(np.arange(3000) / 7.0)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limits = resource.getrlimit(resource.RLIMIT_AS)
# Too little address space left for any thread stack: the shared pool cannot start.
resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), limits[1]))
try:
    lumora.super_find_half_extreme_time(times, prices, 2.0)
except RuntimeError as e:
    print(e)
resource.setrlimit(resource.RLIMIT_AS, limits)
print(len(lumora.super_find_half_extreme_time(times, prices, 2.0)))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs far more address space than the limit leaves")
def test_shared_pool_that_cannot_start_raises_runtime_error_and_is_retried():
    env = dict(os.environ, LUMORA_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", _NO_THREADS_SCRIPT], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first.startswith("Failed to create thread pool: ")
    assert second == "3000"
