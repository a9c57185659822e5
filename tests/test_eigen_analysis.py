"""Eigenvalues of per-column difference matrices: the antisymmetric matrix (magnitudes), the
modified matrix (signed values), and the tiered variant with its statistics block."""
import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import lumora
from ordered_sums import left_sum

nan = float("nan")
ANTISYMMETRIC = [lumora.matrix_eigenvalue_analysis, lumora.matrix_eigenvalue_analysis_optimized]


def antisymmetric(x):
    return x[:, None] - x[None, :]


def modified(x):
    """x_i - x_j above the diagonal, |x_i - x_j| below, 0 on it."""
    d = x[:, None] - x[None, :]
    upper = np.arange(len(x))[:, None] < np.arange(len(x))[None, :]
    return np.where(upper, d, np.abs(d))


def signed(z):
    if abs(z.imag) < 1e-10:
        return 0.0 if not math.isfinite(z.real) or abs(z.real) >= 1e15 else z.real
    h = math.hypot(z.real, z.imag)
    return 0.0 if not math.isfinite(h) or h >= 1e15 else h


def signed_sorted(eigenvalues):
    return np.array(sorted((signed(z) for z in eigenvalues), key=lambda v: -abs(v)))


def assert_matches_eigvals(got, matrix):
    """`got` holds the signed eigenvalues of `matrix` ordered by magnitude, within 1e-9 of the
    largest where rounding allows it. The small eigenvalues of these non-normal matrices form
    ill-conditioned clusters near zero (a nearly defective pair moves by about the square root of
    a perturbation), so they are compared within 20 times the spread that rounding alone causes:
    NumPy on the matrix against NumPy on its transpose, on a permuted copy and on copies perturbed
    by about one unit in the last place of the largest element. The large eigenvalues, well
    separated, must agree with their signs."""
    want = signed_sorted(np.linalg.eigvals(matrix))
    scale = np.abs(want).max()
    assert np.all(np.diff(np.abs(got)) <= 1e-12 * scale)
    rng = np.random.default_rng(len(matrix))
    perm = rng.permutation(len(matrix))
    ulp = np.spacing(np.abs(matrix).max())
    nearby = [matrix.T.copy(), matrix[perm][:, perm]]
    nearby += [matrix + ulp * rng.standard_normal(matrix.shape) for _ in range(4)]
    magnitudes = np.sort(np.abs(want))
    noise = max(np.abs(magnitudes - np.sort(np.abs(signed_sorted(np.linalg.eigvals(m))))).max()
                for m in nearby)
    tol = max(20 * noise, 1e-9 * scale)
    np.testing.assert_allclose(np.sort(np.abs(got)), np.sort(np.abs(want)), rtol=0, atol=tol)
    large = np.abs(want) > 1e3 * tol
    np.testing.assert_allclose(got[large], want[large], rtol=0, atol=tol)


def columns(rows, cols, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    return 10.0 + np.cumsum(rng.standard_normal((rows, cols)), axis=0) * scale


# --- antisymmetric difference matrix --------------------------------------------------------


@pytest.mark.parametrize("fn", ANTISYMMETRIC, ids=lambda f: f.__name__)
def test_antisymmetric_magnitudes_match_the_general_routine(fn):
    data = columns(237, 5, seed=1)
    data[:, 1] *= 1e-6  # small spread
    got = fn(data)
    assert got.shape == (237, 5)
    for j in range(5):
        want = np.sort(np.abs(np.linalg.eigvals(antisymmetric(data[:, j]))))[::-1]
        pair = want[0]
        np.testing.assert_allclose(got[:2, j], want[:2], rtol=1e-10)
        assert np.all(got[2:, j] == 0.0) and np.all(want[2:] <= 1e-10 * pair)
        x = data[:, j]
        assert got[0, j] == pytest.approx(math.sqrt(237 * np.sum((x - x.mean()) ** 2)), rel=1e-13)


@pytest.mark.parametrize("fn", ANTISYMMETRIC, ids=lambda f: f.__name__)
def test_antisymmetric_special_columns_and_row_check(fn):
    data = columns(237, 4, seed=2)
    data[:, 1] = 3.0
    data[5, 2] = nan
    data[9, 3] = math.inf
    got = fn(data)
    assert np.all(got[:, 1] == 0.0)
    assert np.isnan(got[:, 2:]).all()
    assert np.array_equal(got[:, 0], lumora.matrix_eigenvalue_analysis(data)[:, 0])
    assert fn(np.empty((237, 0))).shape == (237, 0)
    with pytest.raises(ValueError, match="^输入矩阵必须有237行，但得到了236行$"):
        fn(np.ones((236, 2)))


# --- modified difference matrix -------------------------------------------------------------


@pytest.mark.parametrize("rows", [2, 7, 45, 237])
def test_modified_matches_numpy_eigvals(rows):
    data = columns(rows, 4, seed=rows)
    got = lumora.matrix_eigenvalue_analysis_modified(data)
    assert got.shape == (rows, 4)
    for j in range(4):
        assert_matches_eigvals(got[:, j], modified(data[:, j]))


def test_modified_special_columns_and_empty_input():
    data = columns(30, 5, seed=3)
    data[:, 1] = 2.5
    data[:, 2] = 2.5 + np.arange(30) * 1e-17  # spread below 1e-15: constant
    data[4, 3] = nan
    data[0, 4] = -math.inf
    got = lumora.matrix_eigenvalue_analysis_modified(data)
    assert np.all(got[:, 1:3] == 0.0)
    assert np.isnan(got[:, 3:]).all()
    assert_matches_eigvals(got[:, 0], modified(data[:, 0]))
    for shape in [(0, 3), (4, 0)]:
        with pytest.raises(ValueError, match=rf"^输入矩阵不能为空，得到形状\({shape[0]}, {shape[1]}\)$"):
            lumora.matrix_eigenvalue_analysis_modified(np.empty(shape))


def _thread_cpu_seconds():
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (int(fields[11]) + int(fields[12])) / ticks
    return out


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_modified_keeps_each_eigenvalue_computation_on_one_thread():
    # SciPy's BLAS runs matrix products on threads of its own; the eigenvalue routine must not
    # enter them, or every thread of our pool would start more. Threads that existed before the
    # call (the BLAS's among them) must stay idle while it runs.
    data = columns(237, 16, seed=4)
    lumora.matrix_eigenvalue_analysis_modified(data[:, :1])  # SciPy loaded
    time.sleep(0.3)  # let any BLAS thread that spins after earlier work go to sleep
    main = str(os.getpid())
    before = _thread_cpu_seconds()
    start = time.process_time()
    lumora.matrix_eigenvalue_analysis_modified(data)
    total = time.process_time() - start
    after = _thread_cpu_seconds()
    others = sum(after[t] - before[t] for t in before if t != main and t in after)
    assert others < 0.25 * total


# --- tiered variant -------------------------------------------------------------------------


def stats_block(total, success, nan_inf=0, skipped=0, other=0):
    def line(label, count):
        return f"{label}: {count} ({count / total * 100:.1f}%)\n"

    text = "\n=== 矩阵特征值计算统计 ===\n" + f"总列数: {total}\n" + line("成功计算", success)
    text += "过滤原因统计:\n"
    if nan_inf:
        text += line("  - 包含NaN/Inf值", nan_inf)
    if skipped:
        text += line("  - 计算超时或跳过", skipped)
    if other:
        text += line("  - 其他错误", other)
    return text + line("总过滤列数", nan_inf + skipped + other) + "========================\n\n"


def test_ultra_skips_tall_columns_and_prints_the_statistics_block(capfd):
    got = lumora.matrix_eigenvalue_analysis_modified_ultra(columns(300, 3, seed=5), True)
    assert got.shape == (300, 3) and np.isnan(got).all()
    out, err = capfd.readouterr()
    assert out == stats_block(3, success=0, skipped=3) and err == ""
    lumora.matrix_eigenvalue_analysis_modified_ultra(columns(300, 3, seed=5))
    assert capfd.readouterr().out == ""


def test_ultra_counts_nan_columns_and_zero_columns(capfd):
    data = columns(12, 6, seed=6, scale=1e-3)
    data[3, 1] = nan
    data[:, 2] = [1.0] * 6 + [2.0] * 6  # two distinct steps
    data[:, 3] = [1.0, 1.0, 2.0, 2.0, 3.0, 3.0] * 2  # several steps
    data[:, 4] = 7.0
    got = lumora.matrix_eigenvalue_analysis_modified_ultra(data, print_stats=True)
    assert capfd.readouterr().out == stats_block(6, success=5, nan_inf=1)
    assert np.isnan(got[:, 1]).all()
    assert np.all(got[:, 2] == 0.0) and np.all(got[:, 4] == 0.0)
    for j in (0, 3, 5):
        assert_matches_eigvals(got[:, j], modified(data[:, j]))


# A column on which a QR iteration stopped by a stable trace (the trace never changes under a
# similarity) reads its values off a matrix far from triangular.
EARLY_STOP = [0.000338, -0.000202, -0.001462, -0.003356, -0.003338, -0.004148, -0.00502, -0.005242,
              -0.005294, -0.007571]


@pytest.mark.parametrize("rows", [10, 30, 40, 60, 80, 100])
def test_ultra_small_tier_gives_every_column_its_eigenvalues(rows, capfd):
    data = columns(rows, 8, seed=100 + rows)
    if rows == 10:
        data[:, 0] = EARLY_STOP
    got = lumora.matrix_eigenvalue_analysis_modified_ultra(data, print_stats=True)
    assert capfd.readouterr().out == stats_block(8, success=8)
    assert not np.isnan(got).any()
    # The tier runs the general routine, so it agrees with the modified function exactly.
    assert np.array_equal(got, lumora.matrix_eigenvalue_analysis_modified(data))
    for j in range(8):
        assert_matches_eigvals(got[:, j], modified(data[:, j]))


BURNER = "import time\nstop = time.monotonic() + 60\nwhile time.monotonic() < stop:\n    pass\n"


def test_ultra_values_do_not_depend_on_load():
    data = np.hstack([columns(100, 6, seed=7), columns(100, 6, seed=8)[::-1]])
    small = columns(30, 12, seed=9)
    quiet = [lumora.matrix_eigenvalue_analysis_modified_ultra(d) for d in (data, small)]
    # Every processor busy with other processes (each stops by itself after a minute at most).
    burners = [subprocess.Popen([sys.executable, "-c", BURNER]) for _ in range(2 * (os.cpu_count() or 1))]
    try:
        time.sleep(0.2)
        for _ in range(3):
            busy = [lumora.matrix_eigenvalue_analysis_modified_ultra(d) for d in (data, small)]
            for a, b in zip(quiet, busy):
                assert not np.isnan(b).any()
                assert np.array_equal(a, b)
    finally:
        for p in burners:
            p.kill()
        for p in burners:
            p.wait()


def formula(x):
    m = len(x)
    mean = left_sum(x) / m
    sigma = math.sqrt(left_sum((v - mean) * (v - mean) for v in x) / m)
    rng = max(x) - min(x)
    out = [math.sqrt(sigma) * rng]
    for k in range(1, m):
        b = 1 - k / (m - 1)
        if k < m // 4:
            v = b ** 1.5 * rng * math.sqrt(sigma) * 0.5
        elif k < m // 2:
            v = b * sigma * 0.3
        else:
            v = b * b * sigma * 0.1
        out.append(-v if k < m // 2 and k % 2 else v)
    return np.array(out)


@pytest.mark.parametrize("rows", [101, 150, 200])
def test_ultra_formula_tier(rows):
    data = columns(rows, 37, seed=rows)
    got = lumora.matrix_eigenvalue_analysis_modified_ultra(data)
    for j in range(37):  # columns land in their own place whatever the chunking
        np.testing.assert_array_equal(got[:, j], formula([float(v) for v in data[:, j]]))
    assert got[1, 0] < 0


@pytest.mark.parametrize("rows", [201, 237, 250])
def test_ultra_sample_tier(rows):
    data = columns(rows, 3, seed=rows)
    got = lumora.matrix_eigenvalue_analysis_modified_ultra(data)
    s = (rows - 15) // 2
    for j in range(3):
        x = data[:, j]
        sample = np.concatenate([x[:15], x[s : s + 15], x[rows - 15 :]])
        picks = np.minimum(44, np.arange(rows) * 45 // rows)
        assert np.array_equal(picks, np.repeat(np.arange(45), np.bincount(picks)))
        values = got[:, j][np.r_[0, np.flatnonzero(np.diff(picks)) + 1]]  # one per sample value
        assert np.array_equal(got[:, j], values[picks])
        assert_matches_eigvals(values, modified(sample))


def test_ultra_argument_checks():
    for shape in [(0, 2), (5, 0)]:
        with pytest.raises(ValueError, match=rf"^输入矩阵不能为空，得到形状\({shape[0]}, {shape[1]}\)$"):
            lumora.matrix_eigenvalue_analysis_modified_ultra(np.empty(shape))
    for flag in (None, 1, np.True_):
        with pytest.raises(TypeError, match="^argument 'print_stats': "):
            lumora.matrix_eigenvalue_analysis_modified_ultra(np.ones((3, 1)), flag)
