"""Per-task overhead of run_pools_queue against multiprocessing.Pool.map.

20,000 trivial (date, code) tasks on 2 worker processes. Both sides pay for starting their
processes; run_pools_queue also stores every result in its backup file (a fresh file per run).
The runner's progress lines are sent to /dev/null while it is timed.
"""
import multiprocessing
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare, quiet_fds  # noqa: E402

import lumora  # noqa: E402

N_TASKS = 20_000
N_JOBS = 2


def trivial(date, code):
    return [float(date % 97), float(len(code))]


def trivial_star(task):
    return trivial(*task)


def main():
    os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
    args = [[20240102 + i // 5000, "%06d" % (i % 5000)] for i in range(N_TASKS)]
    tmp = tempfile.mkdtemp(prefix="bench-runner-")
    counter = [0]

    def lumora_run():
        counter[0] += 1
        path = os.path.join(tmp, "backup_%d.bin" % counter[0])
        with quiet_fds():
            lumora.run_pools_queue(trivial, args, N_JOBS, path, 2, return_results=False)
        os.remove(path)

    def pool_run():
        with multiprocessing.Pool(N_JOBS) as pool:
            pool.map(trivial_star, args)

    def pool_run_single():
        with multiprocessing.Pool(N_JOBS) as pool:
            pool.map(trivial_star, args, chunksize=1)

    # Pool.map ships tasks in chunks (2,500 here); the runner sends one task per message so that
    # a crash or restart loses at most the task in flight. chunksize=1 is the like-for-like peer.
    for label, peer in [("multiprocessing.Pool.map", pool_run),
                        ("Pool.map(chunksize=1)", pool_run_single)]:
        _, t_lumora, _, t_pool, ratio = compare(
            f"run_pools_queue {N_TASKS} tasks, {N_JOBS} jobs", lumora_run, peer, label, repeat=3)
        print(f"per task: lumora {t_lumora / N_TASKS * 1e6:.1f} us, "
              f"{label} {t_pool / N_TASKS * 1e6:.1f} us (ratio {ratio:.2f})")
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
