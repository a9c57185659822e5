"""lumora_dask.run_pools_queue on a LocalCluster against lumora.run_pools_queue on one machine.

20,000 tasks of 1 ms of CPU each, on 2 worker processes either way: a LocalCluster of 2
single-threaded workers (started once, before timing, as a user's cluster would be) against the
local runner with n_jobs=2. Both store every result in a fresh backup file per run. Progress
lines go to /dev/null while timed.

Besides the wall times, the CPU seconds that each run costs all its processes are printed (the
client, scheduler and nannies of the LocalCluster live in this process): on a shared machine
they show the overhead more steadily than wall times do. On a machine whose cores are
oversubscribed, the operating system also favours processes that sleep between tasks (the local
runner's workers wait on a pipe after every task) over threads that compute a whole chunk without
a pause, so wall times there overstate the difference.
"""
import logging
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare, quiet_fds  # noqa: E402

import lumora  # noqa: E402

N_TASKS = 20_000
N_WORKERS = 2


def one_ms(date, code):
    import time
    end = time.perf_counter() + 0.001
    while time.perf_counter() < end:
        pass
    return [float(date % 97), float(len(code))]


def main():
    from distributed import Client, LocalCluster

    import lumora_dask

    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    args = [[20240102 + i // 5000, "%06d" % (i % 5000)] for i in range(N_TASKS)]
    tmp = tempfile.mkdtemp(prefix="bench-dask-runner-")
    counter = [0]

    def fresh_path():
        counter[0] += 1
        return os.path.join(tmp, "backup_%d.bin" % counter[0])

    with LocalCluster(n_workers=N_WORKERS, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        import psutil

        workers = [psutil.Process(pid) for pid in client.run(os.getpid).values()]
        cpu = {"dask": [], "local": []}

        def cpu_seconds():
            # This process, its reaped children (the local runner's workers) and the Dask workers.
            t = os.times()
            own = t.user + t.system + t.children_user + t.children_system
            return own + sum(sum(w.cpu_times()[:2]) for w in workers)

        def dask_run():
            path = fresh_path()
            before = cpu_seconds()
            with quiet_fds(python_streams=True):
                lumora_dask.run_pools_queue(client, one_ms, args, path, 2, return_results=False)
            cpu["dask"].append(cpu_seconds() - before)
            os.remove(path)

        def local_run():
            path = fresh_path()
            before = cpu_seconds()
            with quiet_fds(python_streams=True):
                lumora.run_pools_queue(one_ms, args, N_WORKERS, path, 2, return_results=False)
            cpu["local"].append(cpu_seconds() - before)
            os.remove(path)

        _, t_dask, _, t_local, _ = compare(
            f"lumora_dask {N_TASKS} x 1 ms, LocalCluster({N_WORKERS})", dask_run, local_run,
            f"run_pools_queue(n_jobs={N_WORKERS})", repeat=3)
        c_dask, c_local = statistics.median(cpu["dask"]), statistics.median(cpu["local"])
        print(f"lumora_dask / run_pools_queue wall time: {t_dask / t_local:.2f}; "
              f"CPU seconds of all processes: {c_dask:.1f} against {c_local:.1f} "
              f"({c_dask / c_local:.2f})")
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
