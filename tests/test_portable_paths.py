"""The portable fallbacks of the platform-specific fast paths.

With _LUMORA_PORTABLE_PATHS=1 in its environment, a process takes the fallback of every fast path
(src/kernels/common/platform.hpp): the baseline builds of the vector loops instead of the AVX2
builds, a polled waitpid instead of a pidfd, pipe and fcntl instead of pipe2. These are the paths
of an ARM or macOS build. A child interpreter runs with the fallbacks forced and must give the
same results, bit for bit, as this process.
"""
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumora

HERE = os.path.dirname(os.path.abspath(__file__))

# Calls that reach every vector loop with a fast path, at sizes that fill the vectors many times
# over and leave a tail: every sample call of the boundary sweep, plus larger inputs.
CALLS = textwrap.dedent("""
    import pickle, sys
    import numpy as np
    import lumora
    from sample_arguments import SAMPLES

    out = {"paths": lumora._native_paths()}
    for name, builder in sorted(SAMPLES.items()):
        args, kwargs = builder(np.random.default_rng(7))
        try:
            out[name] = getattr(lumora, name)(*args, **kwargs)
        except Exception as e:
            out[name] = repr(e)
    rng = np.random.default_rng(11)
    walk = rng.normal(size=10_007).cumsum()
    times = np.arange(walk.size, dtype=np.float64) * 0.25
    out["trend_long"] = lumora.trend_fast(walk)
    out["trend_2d_long"] = lumora.trend_2d(rng.normal(size=(5, 4_099)).cumsum(axis=1), 1)
    for stat in ("mean", "std"):
        out["window_" + stat] = lumora.rolling_window_stat(times, walk, 40.0, stat, True)
    out["binned_long"] = lumora.calculate_binned_entropy_1d(walk, 37)
    panel = rng.normal(size=(2_003, 19))
    panel[rng.random(panel.shape) < 0.05] = np.nan
    out["corrwith"] = lumora.dataframe_corrwith(panel[:, :11], panel[:, 8:])
    sys.stdout.buffer.write(pickle.dumps(out))
""")


def run_child(forced):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    env.pop("_LUMORA_PORTABLE_PATHS", None)
    if forced:
        env["_LUMORA_PORTABLE_PATHS"] = "1"
    done = subprocess.run([sys.executable, "-c", CALLS], env=env, capture_output=True, check=True)
    return pickle.loads(done.stdout)


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and (
            a.tobytes() == b.tobytes() if a.dtype != object else all(map(same, a.ravel(), b.ravel())))
    if isinstance(a, float):
        return isinstance(b, float) and np.float64(a).tobytes() == np.float64(b).tobytes()
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def test_forced_fallbacks_give_the_same_results_bit_for_bit():
    fast, portable = run_child(False), run_child(True)
    assert portable.pop("paths") == {"avx2": False, "pidfd": False}
    assert fast.pop("paths")["pidfd"] is sys.platform.startswith("linux")
    different = [name for name in fast if not same(fast[name], portable[name])]
    assert different == []


def test_the_fast_paths_are_taken_where_the_machine_has_them():
    paths = lumora._native_paths()
    if os.environ.get("_LUMORA_PORTABLE_PATHS") == "1":
        pytest.skip("fallbacks forced for the whole run")
    with open("/proc/cpuinfo") if os.path.exists("/proc/cpuinfo") else open(os.devnull) as f:
        flags = f.read()
    assert paths["avx2"] is (" avx2" in flags and os.uname().machine == "x86_64")


RUNNER = textwrap.dedent("""
    import sys
    import lumora

    def factors(date, code):
        return [float(date % 97), float(len(code))]

    tasks = [[20240100 + i, "C%03d" % i] for i in range(40)]
    first = lumora.run_pools_queue(factors, tasks, 2, sys.argv[1], 2)
    again = lumora.run_pools_queue(factors, tasks[:10] + [[20250101, "NEW"]], 2, sys.argv[1], 2)
    print("paths:", lumora._native_paths()["pidfd"], first.shape, again.shape)
""")


@pytest.mark.parametrize("forced", [False, True], ids=["fast", "portable"])
def test_task_runner_starts_feeds_and_stops_its_workers(tmp_path, forced):
    env = dict(os.environ)
    env.pop("_LUMORA_PORTABLE_PATHS", None)
    if forced:
        env["_LUMORA_PORTABLE_PATHS"] = "1"
    script = tmp_path / "run.py"  # a file, so that the workers can read the task function
    script.write_text(RUNNER)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "backup.bin")], env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    pidfd = "False" if forced or not sys.platform.startswith("linux") else "True"
    assert done.stdout.splitlines()[-1] == f"paths: {pidfd} (40, 5) (41, 5)"
