"""Correlation matrices and difference-matrix eigenvalues against the pandas and NumPy routes a
user would take instead."""
import time

import numpy as np
import pandas as pd

import lumora
from harness import compare, median_time


def modified_stack(data):
    """The modified difference matrices of every column, stacked for numpy.linalg.eigvals."""
    d = data.T[:, :, None] - data.T[:, None, :]
    upper = np.triu(np.ones(d.shape[1:], dtype=bool), 1)
    return np.where(upper, d, np.abs(d))


def signed_sorted(ev):
    values = np.where(np.abs(ev.imag) < 1e-10, ev.real, np.abs(ev))
    values = np.where(np.isfinite(values) & (np.abs(values) < 1e15), values, 0.0)
    order = np.argsort(-np.abs(values), axis=-1, kind="stable")
    return np.take_along_axis(values, order, axis=-1)


def per_column(name, cols, lumora_fn, peer_cols, peer_fn, peer_name, repeat=3):
    t_l = median_time(lumora_fn, repeat) / cols
    t_p = median_time(peer_fn, repeat) / peer_cols
    print(f"{name:<48} lumora {t_l * 1e3:10.4f} ms/col {peer_name:<24} {t_p * 1e3:10.4f} ms/col"
          f"   speed-up x{t_p / t_l:7.2f}", flush=True)


def per_column_one_thread(name, data, peer_cols, repeat=5):
    """Lumora's processor time per column (all pool threads added up: the time one thread would
    take) and its wall time per column, against numpy.linalg.eigvals on one column at a time."""
    fn = lumora.matrix_eigenvalue_analysis_modified_ultra
    cols = data.shape[1]
    fn(data)
    cpu = []
    for _ in range(repeat):
        start = time.process_time()
        fn(data)
        cpu.append(time.process_time() - start)
    t_cpu = sorted(cpu)[repeat // 2] / cols
    t_wall = median_time(lambda: fn(data), repeat) / cols
    stack = modified_stack(data[:, :peer_cols])

    def peer():
        for m in stack:
            signed_sorted(np.linalg.eigvals(m))

    t_p = median_time(peer, repeat) / peer_cols
    print(f"{name:<48} lumora {t_cpu * 1e3:8.4f} ms/col one thread ({t_wall * 1e3:.4f} wall)   "
          f"numpy.linalg.eigvals {t_p * 1e3:8.4f} ms/col   speed-up x{t_p / t_cpu:7.2f}", flush=True)


def main():
    rng = np.random.default_rng(0)

    data = rng.normal(size=(2500, 500))
    data[rng.random(data.shape) < 0.1] = np.nan
    frame = pd.DataFrame(data)
    for fn in (lumora.fast_correlation_matrix, lumora.fast_correlation_matrix_v2):
        compare(f"{fn.__name__} 2500x500 10% NaN", lambda: fn(data), lambda: frame.corr(),
                "DataFrame.corr", repeat=3)

    df1 = pd.DataFrame(rng.normal(size=(2500, 3000)))
    df2 = pd.DataFrame(df1.to_numpy() * 0.5 + rng.normal(size=(2500, 3000)))
    a, b = df1.to_numpy(), df2.to_numpy()
    compare("dataframe_corrwith 2500x3000", lambda: lumora.dataframe_corrwith(a, b),
            lambda: df1.corrwith(df2), "DataFrame.corrwith", repeat=3)

    prices = 10.0 + np.cumsum(rng.normal(size=2000)) * 0.01
    volumes = rng.integers(1, 100, size=2000).astype(np.float64)
    print(f"{'local_correlation 2000 points, window 20':<48} lumora "
          f"{median_time(lambda: lumora.local_correlation(prices, volumes, 20), 3) * 1e3:10.3f} ms",
          flush=True)

    # Eigenvalue family, 237 rows (a trading day of minute bars) x 5000 columns; the peers (and
    # the general-eigenvalue function) run on slices of the columns and are compared per column.
    minutes = 10.0 + np.cumsum(rng.normal(size=(237, 5000)), axis=0) * 0.01
    part = minutes[:, :200]
    few = minutes[:, :20]
    d_stack = few.T[:, :, None] - few.T[:, None, :]
    for fn in (lumora.matrix_eigenvalue_analysis, lumora.matrix_eigenvalue_analysis_optimized):
        per_column(f"{fn.__name__} 237x5000", 5000, lambda: fn(minutes), 20,
                   lambda: np.sort(np.abs(np.linalg.eigvals(d_stack)), axis=-1),
                   "numpy.linalg.eigvals")
    m_stack = modified_stack(few)
    per_column("matrix_eigenvalue_analysis_modified 237x200", 200,
               lambda: lumora.matrix_eigenvalue_analysis_modified(part), 20,
               lambda: signed_sorted(np.linalg.eigvals(m_stack)), "numpy.linalg.eigvals")
    sample = np.concatenate([minutes[:15, :200], minutes[111:126, :200], minutes[222:, :200]])
    s_stack = modified_stack(sample)
    per_column("matrix_eigenvalue_analysis_modified_ultra 237x5000", 5000,
               lambda: lumora.matrix_eigenvalue_analysis_modified_ultra(minutes), 200,
               lambda: signed_sorted(np.linalg.eigvals(s_stack)), "numpy (45-point samples)")
    # The eigenvalue tier of the ultra function (up to 100 rows), per column.
    for rows in (30, 100):
        walks = 10.0 + np.cumsum(rng.normal(size=(rows, 400)), axis=0)
        per_column_one_thread(f"matrix_eigenvalue_analysis_modified_ultra {rows}x400", walks, 40)


if __name__ == "__main__":
    main()
