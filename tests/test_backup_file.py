"""The backup file and its eight queries.

Files are written here by an independent writer built on `struct` (version 2, version 1 and the
legacy batch stream); the native writer, which has no Python-facing function of its own, is
driven through a small command-line tool compiled from the source tree and compared byte for
byte with the same writer.
"""
import math
import re
import struct
import subprocess

import numpy as np
import pytest

import lumora

MASK64 = (1 << 64) - 1
MASK32 = (1 << 32) - 1
NAN = float("nan")


# --- independent writer and reader -------------------------------------------------------------

def code_hash(code: bytes) -> int:
    h = 0
    for b in code:
        h = (h * 31 + b) & MASK64
    return h


def as_bytes(code):
    return code.encode() if isinstance(code, str) else code


def record(date, code, ts, facs, slots=None):
    """One record; `slots` pads the factor area (version-1 records have 256 slots)."""
    code = as_bytes(code)
    cut = code[:32]
    h = code_hash(code)
    bits = [struct.unpack("<Q", struct.pack("<d", f))[0] for f in facs]
    words = [date & MASK32, (date & MASK64) >> 32, h & MASK32, h >> 32, ts & MASK32, len(facs), len(cut)]
    for b in bits:
        words += [b & MASK32, b >> 32]
    body = struct.pack("<qQqII", date, h, ts, len(facs), len(cut)) + cut.ljust(32, b"\0")
    body += b"".join(struct.pack("<Q", b) for b in bits)
    if slots is not None:
        body += b"\0" * 8 * (slots - len(facs))
    return body + struct.pack("<I", sum(words) & MASK32)


def header(count, n, version=2, record_size=None):
    size = 68 + 8 * n if record_size is None else record_size
    return b"LMBACKUP" + struct.pack("<IQII", version, count, size, n) + b"\0" * 36


def v2_bytes(rows, n, **kw):
    return header(len(rows), n, **kw) + b"".join(record(*r) for r in rows)


def write(path, data):
    path.write_bytes(data)
    return str(path)


def legacy_batch(rows):
    out = struct.pack("<Q", len(rows))
    for date, code, ts, facs in rows:
        code = as_bytes(code)
        out += struct.pack("<qQ", date, len(code)) + code + struct.pack("<qQ", ts, len(facs))
        out += struct.pack(f"<{len(facs)}d", *facs)
    return out


def prefixed(batch):
    return struct.pack("<Q", len(batch)) + batch


# Rows of the main fixture: (date, code, timestamp, factors) with n = 3.
ROWS = [
    (20240102, "000001", 1_700_000_000_000, [1.0, 2.0, 3.0]),
    (20240102, "600000.SH", 1_700_000_000_001, [4.0, NAN, -6.5]),
    (20240103, "000002", 1_700_000_000_002, [7.0, 8.0, 9.0]),
    (-1, "", -5, [0.0, -0.0, math.inf]),
    (20240103, "X" * 40, 12, [1e300, -1e-300, 5.0]),
    (20240104, "股票代码", 13, [10.0, 11.0, 12.0]),
]
N = 3


def code_text(code):
    return as_bytes(code)[:32].decode("utf-8", "replace")


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.fixture
def v2_file(tmp_path):
    return write(tmp_path / "v2.bin", v2_bytes(ROWS, N))


# --- the native writer ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tool(compile_native):
    return compile_native("backup_file_tool", "src/kernels/runner/backup_file.cpp",
                          "src/kernels/common/utf8.cpp", "src/kernels/common/platform.cpp")


def fbits(f):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", f))[0]


def append(tool, path, rows, n):
    lines = "".join(
        f"{d} {ts} {as_bytes(c).hex() or '-'} {' '.join(fbits(f) for f in facs)}\n"
        for d, c, ts, facs in rows)
    out = subprocess.run([str(tool), "append", str(path), str(n)], input=lines.encode(),
                         capture_output=True, timeout=60)
    text = out.stdout.decode().strip()
    return text if text != "ok" else None


def read_all(tool, path, codes_only=False):
    out = subprocess.run([str(tool), "read", str(path)] + (["codes"] if codes_only else []),
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stdout
    rows = []
    for line in out.stdout.decode().splitlines():
        d, ts, code, *facs = line.split(" ")
        code = b"" if code == "-" else bytes.fromhex(code)
        rows.append((int(d), code.decode(), int(ts),
                     [struct.unpack("<d", struct.pack("<Q", int(f, 16)))[0] for f in facs]))
    return rows


def test_append_writes_exact_bytes_and_extends_in_place(tool, tmp_path):
    path = tmp_path / "b.bin"
    first = [(20240102, "000001", 1, [1.0, NAN]), (-7, "X" * 40, -2, [-0.0, math.inf]),
             (20240103, "股" * 12, 3, [2.5, 1e-310])]  # 36 bytes: cut inside a character
    assert append(tool, path, first, 2) is None
    data = path.read_bytes()
    assert len(data) == 64 + 3 * 84
    assert data == v2_bytes(first, 2)
    assert data[:64] == b"LMBACKUP" + struct.pack("<IQII", 2, 3, 84, 2) + b"\0" * 36

    second = [(1, "abc", 4, [5.0, 6.0]), (2, "", 5, [7.0, 8.0])]
    assert append(tool, path, second, 2) is None
    data2 = path.read_bytes()
    assert data2 == v2_bytes(first + second, 2)
    assert data2[64:316] == data[64:316]

    rec = 64 + 3 * 84
    assert struct.unpack_from("<Q", data2, rec + 8)[0] == 96354  # hash of "abc"
    assert struct.unpack_from("<Q", data2, rec + 84 + 8)[0] == 0  # hash of ""
    assert struct.unpack_from("<Q", data2, 64 + 84 + 8)[0] == code_hash(b"X" * 40)
    assert struct.unpack_from("<I", data2, 64 + 84 + 28)[0] == 32


def test_append_empty_batch_creates_nothing(tool, tmp_path):
    assert append(tool, tmp_path / "none.bin", [], 2) is None
    assert not (tmp_path / "none.bin").exists()


@pytest.mark.parametrize("existing,rows,n,message", [
    (v2_bytes(ROWS[:2], 3), ROWS[2:3], 2, "Factor count mismatch: file has 3, expected 2"),
    (v2_bytes([(1, "a", 1, [1.0, 2.0])], 2), [(2, "b", 2, [1.0, 2.0]), (3, "c", 3, [1.0, 2.0, 3.0])],
     2, "Record size mismatch: got 92, expected 84"),
    # Not ours: a legacy stream and a version-1 file whose bytes 24..27 happen to equal n.
    (prefixed(legacy_batch([(1, "a", 1, [1.0, 2.0])] * 3)), [(2, "b", 2, [1.0, 2.0])], 2,
     "Not a version-2 backup file"),
    (header(1, 2, version=1, record_size=2116) + record(1, "a", 1, [1.0, 2.0], slots=256),
     [(2, "b", 2, [1.0, 2.0])], 2, "Not a version-2 backup file"),
    # A legacy stream short enough to pass for a file without a header still holds a result.
    (prefixed(legacy_batch([(1, "a", 1, [1.0])])), [(2, "b", 2, [1.0, 2.0])], 2,
     "Not a version-2 backup file"),
])
def test_append_failure_leaves_file_unchanged(tool, tmp_path, existing, rows, n, message):
    path = tmp_path / "b.bin"
    path.write_bytes(existing)
    assert append(tool, path, rows, n).startswith("error: " + message)
    assert path.read_bytes() == existing


def test_append_recreates_file_shorter_than_header(tool, tmp_path):
    path = tmp_path / "short.bin"
    path.write_bytes(b"0123456789")
    assert append(tool, path, ROWS[:1], 3) is None
    assert path.read_bytes() == v2_bytes(ROWS[:1], 3)


def test_append_overwrites_uncounted_tail(tool, tmp_path):
    # A crash after the records of a batch were written but before its count was: the tail is
    # not counted, readers ignore it and the next append replaces it.
    path = tmp_path / "tail.bin"
    path.write_bytes(v2_bytes(ROWS[:2], 3) + record(*ROWS[2]) + b"\x55" * 30)
    assert lumora.query_backup(str(path)).shape == (2, 6)
    assert append(tool, path, ROWS[3:4], 3) is None
    assert path.read_bytes() == v2_bytes(ROWS[:2] + ROWS[3:4], 3)


def test_append_never_counts_missing_records(tool, tmp_path):
    # The header claims 4 records but only 2 are in the file: the new ones follow the complete
    # records and the count covers exactly what is there.
    path = tmp_path / "cut.bin"
    path.write_bytes(header(4, 3) + record(*ROWS[0]) + record(*ROWS[1]) + b"\1" * 10)
    assert append(tool, path, ROWS[2:3], 3) is None
    assert path.read_bytes() == v2_bytes(ROWS[:3], 3)


def test_read_all_results(tool, tmp_path):
    # Version 2, including a file cut inside its last record: only complete records.
    v2 = write(tmp_path / "v2.bin", v2_bytes(ROWS, N))
    got = read_all(tool, v2)
    assert [(d, c, t) for d, c, t, _ in got] == [(d, code_text(c), t) for d, c, t, _ in ROWS]
    same([f for *_, f in got], [f for *_, f in ROWS])
    assert all(f == [] for *_, f in read_all(tool, v2, codes_only=True))
    cut = write(tmp_path / "cut.bin", v2_bytes(ROWS, N)[:-1])
    assert len(read_all(tool, cut)) == len(ROWS) - 1
    # Legacy stream, empty file, missing file.
    legacy = write(tmp_path / "legacy.bin", prefixed(legacy_batch(ROWS[:2])) + b"\xff" * 20)
    assert [(d, c) for d, c, *_ in read_all(tool, legacy)] == [(d, c) for d, c, *_ in ROWS[:2]]
    assert read_all(tool, write(tmp_path / "empty.bin", b"")) == []
    assert read_all(tool, tmp_path / "missing.bin") == []


# --- query_backup --------------------------------------------------------------------------------

NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\Z")


def code_number(code):
    """The code as a number: a plain decimal, or inf / infinity / nan in any case."""
    text = code_text(code)
    if NUMBER.match(text) or text.lstrip("+-").lower() in ("inf", "infinity", "nan"):
        return float(text)
    return None


def expected_matrix(rows, n, v1=False):
    out = []
    for date, code, ts, facs in rows:
        num = code_number(code)
        if num is None:
            num = float(code_hash(as_bytes(code))) if v1 else NAN
        vals = list(facs[:n]) + [NAN] * (n - len(facs[:n]))
        out.append([float(date), num, float(ts)] + vals)
    return np.array(out, dtype=float).reshape(len(rows), n + 3)


def test_query_backup_matrix(v2_file):
    got = lumora.query_backup(v2_file)
    assert got.dtype == np.float64 and got.shape == (len(ROWS), N + 3)
    same(got, expected_matrix(ROWS, N))
    assert got[0, 1] == 1.0 and math.isnan(got[1, 1])


CODES = ["000001", "1e3", "+.5", "5.", "-0", "INF", "-Infinity", "nan", "1e400", "1e-400",
         ".", "", " 1", "1 ", "1_0", "1e", "e5", "0x10", "++1", "infinit", "nan(1)", "1.5.2"]


def test_query_backup_code_as_number(tmp_path):
    rows = [(i, c, 0, [0.0]) for i, c in enumerate(CODES)]
    got = lumora.query_backup(write(tmp_path / "codes.bin", v2_bytes(rows, 1)))[:, 1]
    same(got, [NAN if code_number(c) is None else code_number(c) for c in CODES])
    assert got[0] == 1.0 and got[8] == math.inf and np.isnan(got[10:]).all()


def test_query_backup_version1(tmp_path):
    # 256 slots per record; each record's own count says how many hold values; n = 3.
    rows = [(20240102, "000001", 5, [1.0, 2.0, 3.0]), (20240103, "600000.SH", 6, [4.0]),
            (20240104, "abc", 7, [5.0, 6.0, 7.0, 8.0])]
    data = header(len(rows), 3, version=1, record_size=2116)
    data += b"".join(record(*r, slots=256) for r in rows)
    got = lumora.query_backup(write(tmp_path / "v1.bin", data))
    same(got, expected_matrix(rows, 3, v1=True))
    assert got[1, 1] == float(code_hash(b"600000.SH"))


def test_query_backup_legacy_dict(tmp_path):
    rows = [(20240102, "000001", 1, [1.0, 2.0]), (20240103, "abc", 2, [3.0, 4.0]),
            (20240104, "x", 3, [5.0, 6.0])]
    data = prefixed(legacy_batch(rows[:2])) + prefixed(legacy_batch(rows[2:])) + b"\xff" * 37
    got = lumora.query_backup(write(tmp_path / "legacy.bin", data))
    assert list(got) == ["date", "code", "timestamp", "factors"]
    same(got["date"], [r[0] for r in rows])
    same(got["code"], np.array([r[1] for r in rows]))
    assert got["code"].dtype == np.array([r[1] for r in rows]).dtype
    same(got["timestamp"], [1, 2, 3])
    same(got["factors"], [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])


def test_legacy_unprefixed_batch_is_found_after_garbage(tmp_path):
    # The prefixed pass stops at the garbage; the scan then tries every 64 bytes.
    first = [(1, "a", 1, [1.0])]
    second = [(2, "bb", 2, [2.0]), (3, "ccc", 3, [3.0])]
    data = prefixed(legacy_batch(first)) + b"\xff" * 128 + legacy_batch(second)
    got = lumora.query_backup_fast(write(tmp_path / "l.bin", data))
    same(got["date"], [1, 2, 3])
    same(got["factors"], [[1.0], [2.0], [3.0]])


def test_query_backup_missing_and_empty(tmp_path):
    assert lumora.query_backup(str(tmp_path / "missing.bin")) is None
    with pytest.raises(ValueError, match="^No records found in backup file$"):
        lumora.query_backup(write(tmp_path / "zero.bin", header(0, 2)))


# --- query_backup_fast ---------------------------------------------------------------------------

def expected_fast(rows, n, dates=None, codes=None):
    keep = [r for r in rows if (dates is None or r[0] in dates)
            and (codes is None or code_text(r[1]) in codes)]
    out = {"date": np.array([r[0] for r in keep]), "code": np.array([code_text(r[1]) for r in keep]),
           "timestamp": np.array([r[2] for r in keep]),
           "factors": np.array([f for r in keep for f in r[3]], dtype=float)}
    if keep and n:
        out["factors"] = out["factors"].reshape(len(keep), n)
    return out


def assert_same_dict(got, want):
    assert list(got) == list(want)
    for key in want:
        assert got[key].dtype == want[key].dtype, key
        assert got[key].shape == want[key].shape, key
        same(got[key], want[key])


@pytest.mark.parametrize("dates,codes", [
    (None, None), ([], None), (None, []), ([20240103], None), ([20240102, 20240104, 7], None),
    (None, ["000001", "X" * 32, "股票代码", "missing"]), ([20240102], ["600000.SH", "000002"]),
])
def test_query_backup_fast_filters(v2_file, dates, codes):
    got = lumora.query_backup_fast(v2_file, dates=dates, codes=codes)
    assert_same_dict(got, expected_fast(ROWS, N, dates, codes))


@pytest.fixture
def big_file(tmp_path):
    rng = np.random.default_rng(7)
    k, n = 30_000, 4
    dt = np.dtype([("date", "<i8"), ("hash", "<u8"), ("ts", "<i8"), ("nf", "<u4"), ("cl", "<u4"),
                   ("code", "S32"), ("f", "<f8", (n,)), ("sum", "<u4")])
    recs = np.zeros(k, dt)
    recs["date"] = rng.integers(20240101, 20240111, k)
    recs["ts"] = np.arange(k)
    codes = np.array([f"{i:06d}" for i in rng.integers(0, 500, k)])
    recs["code"] = codes.astype("S32")
    recs["cl"] = 6
    recs["nf"] = n
    recs["f"] = rng.normal(size=(k, n))
    path = write(tmp_path / "big.bin", header(k, n) + recs.tobytes())
    return path, recs, codes


def test_query_backup_fast_thread_counts_agree(big_file):
    path, recs, codes = big_file
    results = [lumora.query_backup_fast(path, num_threads=t, codes=list(codes[:50]))
               for t in (None, 0, 1, 3)]
    keep = np.isin(codes, codes[:50])
    same(results[0]["date"], recs["date"][keep])
    same(results[0]["factors"], recs["f"][keep])
    for r in results[1:]:
        assert_same_dict(r, results[0])
    full = lumora.query_backup_fast(path, num_threads=2)
    same(full["code"], codes)
    same(full["timestamp"], np.arange(len(recs)))


def test_query_backup_fast_caps_the_thread_count(big_file):
    # A typo such as 2**32 - 1 gets the capped pool (as LUMORA_NUM_THREADS is capped) rather
    # than trying to start billions of threads.
    path, _, _ = big_file
    assert_same_dict(lumora.query_backup_fast(path, num_threads=2**32 - 1),
                     lumora.query_backup_fast(path, num_threads=1))


def test_fast_zero_records_and_missing(tmp_path):
    assert lumora.query_backup_fast(write(tmp_path / "zero.bin", header(0, 2))) == {}
    with pytest.raises(FileNotFoundError, match="^Backup file not found$"):
        lumora.query_backup_fast(str(tmp_path / "missing.bin"))


def test_codes_with_invalid_utf8_are_replaced(tmp_path):
    raw = [b"\xe8\x82\xa1\xe7\xa5", b"\xff\xfe", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf",
           b"a\x80b", b"\xe0\x80\xaf", b"\xf0\x9f\x98x", b"\xf0\x9f\x98\x80", "股".encode() * 11]
    rows = [(i, c, 0, [float(i)]) for i, c in enumerate(raw)]
    path = write(tmp_path / "utf8.bin", v2_bytes(rows, 1))
    texts = [c[:32].decode("utf-8", "replace") for c in raw]
    got = lumora.query_backup_fast(path)
    same(got["code"], np.array(texts))
    assert got["code"].dtype == np.array(texts).dtype
    picked = lumora.query_backup_factor_only_with_filter(path, 0, codes=[texts[0], texts[-1]])
    same(picked, [0.0, 9.0])


# --- column readers ------------------------------------------------------------------------------

def column(rows, j, keep=lambda r: True):
    return np.array([r[3][j] for r in rows if keep(r)], dtype=float)


@pytest.mark.parametrize("j", [0, 2])
def test_column_readers_agree_with_rows(v2_file, j):
    col = column(ROWS, j)
    one = lumora.query_backup_single_column(v2_file, j)
    assert list(one) == ["date", "code", "factor"]
    same(one["factor"], col)
    same(one["date"], [r[0] for r in ROWS])
    same(one["code"], np.array([code_text(r[1]) for r in ROWS]))
    same(lumora.query_backup_factor_only(v2_file, j), col)
    same(lumora.query_backup_factor_only_ultra_fast(v2_file, j), col)

    keep = lambda r: r[0] == 20240103 and r[1] != "000002"  # noqa: E731
    flt = lumora.query_backup_single_column_with_filter(v2_file, j, dates=[20240103],
                                                        codes=["X" * 32, "000001"])
    same(flt["factor"], column(ROWS, j, keep))
    same(flt["code"], np.array(["X" * 32]))
    same(lumora.query_backup_factor_only_with_filter(v2_file, j, dates=[20240103],
                                                     codes=["X" * 32, "000001"]),
         column(ROWS, j, keep))


def test_columns_range(v2_file):
    got = lumora.query_backup_columns_range_with_filter(v2_file, 1, 2)
    assert list(got) == ["date", "code", "factors"]
    same(got["factors"], np.array([r[3][1:3] for r in ROWS]))
    assert got["factors"].shape == (len(ROWS), 2)
    one = lumora.query_backup_columns_range_with_filter(v2_file, 0, 0, dates=[20240104])
    same(one["factors"], [[10.0]])
    none = lumora.query_backup_columns_range_with_filter(v2_file, 0, 2, dates=[])
    assert none["factors"].shape == (0,) and none["date"].shape == (0,)


def test_ultra_fast_reads_big_file(big_file):
    path, recs, _ = big_file
    same(lumora.query_backup_factor_only_ultra_fast(path, 3), recs["f"][:, 3])
    same(lumora.query_backup_factor_only(path, 3), recs["f"][:, 3])


ZERO_RESULTS = [
    (lambda p: lumora.query_backup_single_column(p, 99), {"date", "code", "factor"}),
    (lambda p: lumora.query_backup_single_column_with_filter(p, 99), {"date", "code", "factor"}),
    (lambda p: lumora.query_backup_columns_range_with_filter(p, 98, 99), {"date", "code", "factors"}),
    (lambda p: lumora.query_backup_factor_only(p, 99), None),
    (lambda p: lumora.query_backup_factor_only_with_filter(p, 99), None),
    (lambda p: lumora.query_backup_factor_only_ultra_fast(p, 99), None),
]


@pytest.mark.parametrize("call,keys", ZERO_RESULTS)
def test_column_readers_on_zero_records(tmp_path, call, keys):
    got = call(write(tmp_path / "zero.bin", header(0, 2)))
    arrays = [got] if keys is None else [got[k] for k in keys]
    assert keys is None or set(got) == keys
    assert all(a.shape == (0,) and a.dtype == np.float64 for a in arrays)


# --- errors ----------------------------------------------------------------------------------------

EN = ["query_backup", "query_backup_fast"]
CN = ["query_backup_single_column", "query_backup_single_column_with_filter",
      "query_backup_columns_range_with_filter", "query_backup_factor_only",
      "query_backup_factor_only_with_filter", "query_backup_factor_only_ultra_fast"]


def call(name, path):
    args = {"query_backup_columns_range_with_filter": (0, 1)}.get(
        name, () if name in EN else (1,))
    return getattr(lumora, name)(path, *args)


@pytest.mark.parametrize("name", EN + CN)
def test_layout_errors(tmp_path, name):
    english = name in EN
    truncated = write(tmp_path / "t.bin", v2_bytes(ROWS, N)[:-1])
    with pytest.raises(ValueError, match="^Backup file appears to be truncated$" if english
                       else "^备份文件似乎被截断了$"):
        call(name, truncated)
    if name != "query_backup":  # query_backup takes the size from the factor count
        bad = write(tmp_path / "s.bin", v2_bytes(ROWS, N, record_size=99))
        msg = ("Record size mismatch: header says 99, calculated 92. File may be corrupt."
               if english else "记录大小不匹配: 文件头显示 99, 计算得到 92. 文件可能损坏.")
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            call(name, bad)
    missing = str(tmp_path / "missing.bin")
    if name == "query_backup":
        assert call(name, missing) is None
    else:
        with pytest.raises(FileNotFoundError, match="^Backup file not found$" if english
                           else "^备份文件不存在$"):
            call(name, missing)
    with pytest.raises(ValueError, match="^Backup file is empty$" if english else "^备份文件为空$"):
        call(name, write(tmp_path / "e.bin", b""))
    with pytest.raises(ValueError, match="^No valid results found in backup file$" if english
                       else "^备份文件中没有找到有效结果$"):
        call(name, write(tmp_path / "ten.bin", b"\xff" * 10))


@pytest.mark.parametrize("name", EN + CN)
def test_open_failure_is_oserror(tmp_path, name):
    # A directory opens but cannot be mapped or read.
    (tmp_path / "dir.bin").mkdir()
    with pytest.raises(OSError) as info:
        call(name, str(tmp_path / "dir.bin"))
    assert not isinstance(info.value, FileNotFoundError)


@pytest.mark.parametrize("suffix", ["\0.old", "/inside"])
@pytest.mark.parametrize("name", EN + CN)
def test_paths_naming_no_file_are_missing(v2_file, name, suffix):
    # Both paths start with an existing backup file, which must not be read in their place.
    path = v2_file + suffix
    if name == "query_backup":
        assert call(name, path) is None
    else:
        with pytest.raises(FileNotFoundError):
            call(name, path)


@pytest.mark.parametrize("fn,args,message", [
    ("query_backup_single_column", (3,), "列索引 3 超出范围，因子列数为 3"),
    ("query_backup_single_column_with_filter", (7,), "列索引 7 超出范围，因子列数为 3"),
    ("query_backup_factor_only", (3,), "列索引 3 超出范围，因子列数为 3"),
    ("query_backup_factor_only_with_filter", (3,), "列索引 3 超出范围，因子列数为 3"),
    ("query_backup_factor_only_ultra_fast", (3,), "列索引 3 超出范围，因子列数为 3"),
    ("query_backup_columns_range_with_filter", (3, 4), "起始列索引 3 超出范围，因子列数为 3"),
    ("query_backup_columns_range_with_filter", (1, 3), "结束列索引 3 超出范围，因子列数为 3"),
    ("query_backup_columns_range_with_filter", (1, 0), "column_start must be <= column_end"),
])
def test_column_index_errors(v2_file, fn, args, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        getattr(lumora, fn)(v2_file, *args)


def test_range_order_checked_before_the_file(tmp_path):
    with pytest.raises(ValueError, match="^column_start must be <= column_end$"):
        lumora.query_backup_columns_range_with_filter(str(tmp_path / "missing.bin"), 1, 0)


@pytest.mark.parametrize("kwargs,exc", [
    ({"num_threads": -1}, OverflowError), ({"dates": [1.5]}, TypeError), ({"codes": "abc"}, TypeError),
    ({"codes": [1]}, TypeError), ({"dates": 5}, TypeError),
])
def test_fast_argument_errors(v2_file, kwargs, exc):
    with pytest.raises(exc):
        lumora.query_backup_fast(v2_file, **kwargs)


# --- legacy files through the column readers -------------------------------------------------------

LEGACY_ROWS = [(20240102, "000001", 1, [1.0, 2.0, 3.0]), (20240102, "abc", 2, [4.0]),
               (20240103, "000002", 3, [5.0, 6.0])]


@pytest.fixture
def legacy_file(tmp_path):
    return write(tmp_path / "legacy.bin", prefixed(legacy_batch(LEGACY_ROWS)))


def test_legacy_column_readers(legacy_file):
    got = lumora.query_backup_single_column(legacy_file, 1)
    same(got["factor"], [2.0, NAN, 6.0])
    same(got["code"], np.array(["000001", "abc", "000002"]))
    # No range check here: every result is short of column 9.
    same(lumora.query_backup_single_column_with_filter(legacy_file, 9, dates=[20240103])["factor"],
         [NAN])
    # Results without a factor at column_start are dropped; ranges end at each result's last factor.
    rng = lumora.query_backup_columns_range_with_filter(legacy_file, 1, 1)
    same(rng["date"], [20240102, 20240103])
    same(rng["factors"], [[2.0], [6.0]])
    rng = lumora.query_backup_columns_range_with_filter(legacy_file, 1, 5, dates=[20240103])
    same(rng["factors"], [[6.0]])
    # Rows [2, 3] and [6]: the shorter is padded with NaN, as the column readers read it.
    same(lumora.query_backup_columns_range_with_filter(legacy_file, 1, 2)["factors"],
         [[2.0, 3.0], [6.0, NAN]])
    # The factor-only readers take the first result's factor count as the width.
    for fn in (lumora.query_backup_factor_only, lumora.query_backup_factor_only_ultra_fast):
        same(fn(legacy_file, 1), [2.0, NAN, 6.0])
        with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
            fn(legacy_file, 3)
    same(lumora.query_backup_factor_only_with_filter(legacy_file, 0, codes=["abc"]), [4.0])


def padded(factor_lists):
    """Rows padded with NaN to the longest, as float64 (flat and empty when there is no row)."""
    width = max((len(f) for f in factor_lists), default=0)
    if not factor_lists:
        return np.array([], dtype=float)
    return np.array([list(f) + [NAN] * (width - len(f)) for f in factor_lists], dtype=float)


@pytest.mark.parametrize("dates", [None, [20240102], [20240103], [20240103, 20240104], [20240104]])
def test_legacy_results_of_different_factor_counts_read_padded(tmp_path, dates):
    # Batches written by runs of different factor counts: every reader returns float64 rows as
    # wide as the widest row it returns, a missing factor read as NaN, and the columns agree
    # with the single-column readers.
    rows = LEGACY_ROWS + [(20240104, "000003", 4, [7.0, 8.0, 9.0, 10.0]), (20240104, "x", 5, [])]
    path = write(tmp_path / "mixed.bin", prefixed(legacy_batch(rows[:2])) +
                 prefixed(legacy_batch(rows[2:])))
    keep = [r for r in rows if dates is None or r[0] in dates]
    want = padded([r[3] for r in keep])
    for got in (lumora.query_backup(path) if dates is None else None,
                lumora.query_backup_fast(path, dates=dates)):
        if got is None:
            continue
        same(got["date"], [r[0] for r in keep])
        assert got["factors"].dtype == np.float64 and got["factors"].shape == want.shape
        same(got["factors"], want)
        for j in range(want.shape[1]):
            same(got["factors"][:, j],
                 lumora.query_backup_single_column_with_filter(path, j, dates=dates)["factor"])
    for start, end in [(0, 1), (1, 5), (2, 2), (3, 9)]:
        ranged = [r for r in keep if start < len(r[3])]
        got = lumora.query_backup_columns_range_with_filter(path, start, end, dates=dates)
        same(got["date"], [r[0] for r in ranged])
        assert got["factors"].dtype == np.float64
        same(got["factors"], padded([r[3][start:end + 1] for r in ranged]))


def test_damaged_files_never_crash(tmp_path):
    # Every cut of a legacy stream yields the batches that are still whole (or no result at all),
    # and random bytes, with or without the magic in front, give a result or a ValueError.
    rows = [(1, "a", 1, [1.0, 2.0]), (2, "bb", 2, [3.0, 4.0]), (3, "股", 3, [5.0, 6.0])]
    first, second = prefixed(legacy_batch(rows[:2])), prefixed(legacy_batch(rows[2:]))
    stream = first + second
    for cut in range(len(stream) + 1):
        path = write(tmp_path / "cut.bin", stream[:cut])
        whole = 0 if cut < len(first) else 2 if cut < len(stream) else 3
        if whole == 0:
            with pytest.raises(ValueError, match="^(Backup file is empty|No valid results found"
                                                 " in backup file)$"):
                lumora.query_backup_fast(path)
        else:
            same(lumora.query_backup_fast(path)["date"], [r[0] for r in rows[:whole]])
    rng = np.random.default_rng(3)
    for size in (1, 63, 64, 65, 200, 1000):
        for prefix in (b"", b"LMBACKUP", header(3, 2)[:28]):
            data = prefix + rng.integers(0, 256, size, dtype=np.uint8).tobytes()
            path = write(tmp_path / "rand.bin", data)
            for fn in (lumora.query_backup, lumora.query_backup_fast,
                       lambda p: lumora.query_backup_factor_only_ultra_fast(p, 0),
                       lambda p: lumora.query_backup_columns_range_with_filter(p, 0, 1)):
                try:
                    fn(path)
                except ValueError:
                    pass
