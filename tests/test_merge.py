"""fast_merge, fast_merge_mixed and fast_inner_join_dataframes: join orders, bit-pattern and
normalised keys, the argument checks, against pandas.merge and a plain-Python join written from
the definition."""
import datetime
import decimal
import struct

import numpy as np
import pandas as pd
import pytest

import lumora

HOWS = ["inner", "left", "right", "outer"]
NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", float(v)))[0]


def join_reference(left, right, left_keys, right_keys, how, key=bits):
    """Pairs (first row, second row) of a hash join: index over the right table (the left one
    for "right"), probe in order, matches ascending; outer appends unmatched right keys in
    order of first appearance."""
    if how == "right":
        probe, build, pk, bk = right, left, right_keys, left_keys
    else:
        probe, build, pk, bk = left, right, left_keys, right_keys
    index = {}
    for j, row in enumerate(build):
        index.setdefault(tuple(key(row[k]) for k in bk), []).append(j)
    pairs, matched = [], set()
    for i, row in enumerate(probe):
        k = tuple(key(row[c]) for c in pk)
        if k in index:
            pairs += [(i, j) for j in index[k]]
            matched.add(k)
        elif how != "inner":
            pairs.append((i, None))
    if how == "outer":
        for k, js in index.items():
            if k not in matched:
                pairs += [(None, j) for j in js]
    return pairs


def expected_rows(pairs, first, second, missing, first_width=None, second_width=None):
    fw = len(first[0]) if first_width is None and len(first) else (first_width or 0)
    sw = len(second[0]) if second_width is None and len(second) else (second_width or 0)
    rows = []
    for a, b in pairs:
        rows.append((list(first[a]) if a is not None else [missing] * fw)
                    + (list(second[b]) if b is not None else [missing] * sw))
    return rows


def as_bits(rows):
    return [[bits(v) for v in row] for row in rows]


def check_merge(left, right, lk, rk, how):
    (first_idx, second_idx), rows = lumora.fast_merge(left, right, lk, rk, how)
    pairs = join_reference(left.tolist(), right.tolist(), lk, rk, how)
    assert list(zip(first_idx, second_idx)) == pairs
    first, second = (right, left) if how == "right" else (left, right)
    expected = expected_rows(pairs, first.tolist(), second.tolist(), np.nan,
                             first.shape[1], second.shape[1])
    assert as_bits(rows) == as_bits(expected)
    assert all(type(v) is float for row in rows for v in row)


# Keys with duplicates on both sides, 0.0 beside -0.0, two NaN payloads, ±inf.
SPECIAL = np.array([0.0, -0.0, np.nan, NAN_PAYLOAD, np.inf, -np.inf, 1.0, 2.0, 3.0])


def random_table(rng, rows, cols, key_cols):
    t = rng.normal(size=(rows, cols))
    for c in key_cols:
        t[:, c] = rng.choice(SPECIAL, size=rows)
    return t


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("lk,rk", [([0], [1]), ([0, 2], [1, 0]), ([], [])])
def test_fast_merge_matches_reference(how, lk, rk):
    rng = np.random.default_rng(len(lk) * 10 + HOWS.index(how))
    left = random_table(rng, 40, 3, [0, 2])
    right = random_table(rng, 25, 2, [0, 1])
    check_merge(left, right, lk, rk, how)
    # Strided and reversed views read the same cells.
    check_merge(np.asfortranarray(left)[::-1], right[::2], lk, rk, how)


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("left_rows,right_rows", [(0, 5), (5, 0), (0, 0)])
def test_fast_merge_empty_tables(how, left_rows, right_rows):
    rng = np.random.default_rng(0)
    check_merge(random_table(rng, left_rows, 2, [0]), random_table(rng, right_rows, 3, [1]),
                [0], [1], how)


@pytest.mark.parametrize("how", ["inner", "left", "right"])
def test_fast_merge_order_matches_pandas(how):
    rng = np.random.default_rng(5)
    left = np.column_stack([rng.integers(0, 30, 300), rng.normal(size=300)]).astype(float)
    right = np.column_stack([rng.integers(10, 40, 80), rng.normal(size=80)]).astype(float)
    (first, second), _ = lumora.fast_merge(left, right, [0], [0], how)
    lf = pd.DataFrame({"k": left[:, 0], "li": np.arange(300)})
    rf = pd.DataFrame({"k": right[:, 0], "ri": np.arange(80)})
    merged = pd.merge(lf, rf, on="k", how=how)
    if how == "inner":
        # pandas before 2.2 groups inner-join rows by key; from 2.2 on they follow the left rows,
        # each left row's matches in right order, which a stable sort by left row restores.
        merged = merged.sort_values("li", kind="stable")
    li = [None if np.isnan(v) else int(v) for v in merged["li"]]
    ri = [None if np.isnan(v) else int(v) for v in merged["ri"]]
    if how == "right":
        assert list(zip(second, first)) == list(zip(li, ri))
    else:
        assert list(zip(first, second)) == list(zip(li, ri))


def test_outer_unmatched_right_keys_in_first_appearance_order():
    left = np.array([[1.0, 10.0]])
    right = np.array([[5.0, 1.0], [3.0, 2.0], [5.0, 3.0], [1.0, 4.0], [3.0, 5.0], [4.0, 6.0]])
    (li, ri), rows = lumora.fast_merge(left, right, [0], [0], "outer")
    assert li == [0, None, None, None, None, None]
    assert ri == [3, 0, 2, 1, 4, 5]
    assert rows[1][2:] == [5.0, 1.0] and np.isnan(rows[1][:2]).all()


def test_documented_joins():
    left = np.array([[1.0, 10.0], [2.0, 20.0], [1.0, 30.0]])
    right = np.array([[1.0, 100.0], [1.0, 200.0]])
    (li, ri), rows = lumora.fast_merge(left, right, [0], [0])
    assert (li, ri) == ([0, 0, 2, 2], [0, 1, 0, 1])
    assert rows == [[1, 10, 1, 100], [1, 10, 1, 200], [1, 30, 1, 100], [1, 30, 1, 200]]
    (li, ri), rows = lumora.fast_merge(left, right, [0], [0], "left")
    assert ri[2] is None and rows[2][:2] == [2.0, 20.0] and np.isnan(rows[2][2:]).all()
    (first, _), rows = lumora.fast_merge(left, right, [0], [0], "right")
    assert rows[0] == [1.0, 100.0, 1.0, 10.0] and first == [0, 0, 1, 1]
    assert lumora.fast_merge(np.array([[0.0]]), np.array([[-0.0]]), [0], [0])[1] == []


@pytest.mark.parametrize("lk,rk,how,message", [
    ([0, 1], [0], "bad", "左表和右表的连接键数量必须相同"),
    ([2], [9], "bad", "左表连接键索引超出范围"),
    ([1], [3], "bad", "右表连接键索引超出范围"),
    ([0], [0], "Inner", "不支持的连接类型: Inner"),
])
def test_fast_merge_checks_in_order(lk, rk, how, message):
    with pytest.raises(ValueError) as info:
        lumora.fast_merge(np.zeros((2, 2)), np.zeros((2, 3)), lk, rk, how)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs,error,prefix", [
    ({"left_keys": [-1]}, OverflowError, None),
    ({"left_keys": "0"}, TypeError, "argument 'left_keys': "),
    ({"right_keys": [0.0]}, TypeError, "argument 'right_keys': "),
    ({"left_data": np.zeros((2, 2), dtype=np.int64)}, TypeError, "argument 'left_data': "),
    ({"right_data": np.zeros(2)}, TypeError, "argument 'right_data': "),
])
def test_fast_merge_argument_errors(kwargs, error, prefix):
    args = dict(left_data=np.zeros((2, 2)), right_data=np.zeros((2, 2)), left_keys=[0],
                right_keys=[0])
    args.update(kwargs)
    with pytest.raises(error) as info:
        lumora.fast_merge(**args)
    if prefix:
        assert str(info.value).startswith(prefix)
    else:
        assert not str(info.value).startswith("argument")


# --- fast_merge_mixed -------------------------------------------------------------------------

def mixed_key(cell):
    """The normalised key of a cell, from the definition."""
    if isinstance(cell, str):
        return ("str", cell)
    try:
        return ("float", bits(float(cell)))
    except (TypeError, ValueError):
        pass
    name = type(cell).__qualname__
    if name == "Timestamp":
        return ("ts", cell.value)
    if "date" in name or "time" in name:
        return ("str", str(cell))
    raise AssertionError(name)


TS = pd.Timestamp("2024-01-02 09:30:00")
KEY_CASES = [
    (1, 1.0, True),
    (True, 1, True),
    (np.int64(3), 3.0, True),
    (np.float32(0.5), 0.5, True),
    (decimal.Decimal("1.5"), 1.5, True),
    ("1", 1, False),
    (0.0, -0.0, False),
    (float("nan"), float("nan"), True),
    ("2024-01-02", datetime.date(2024, 1, 2), True),
    (datetime.datetime(2024, 1, 2, 9, 30), str(datetime.datetime(2024, 1, 2, 9, 30)), True),
    (datetime.time(9, 30), "09:30:00", True),
    (np.datetime64("2024-01-02"), "2024-01-02", True),
    (TS, pd.Timestamp("2024-01-02T09:30:00"), True),
    (TS, pd.Timestamp("2024-01-02 09:30:00", tz="UTC"), True),
    (TS, str(TS), False),
    (TS, TS.value, False),
    ("平安", "平安", True),
]


@pytest.mark.parametrize("left_key,right_key,match", KEY_CASES)
def test_mixed_key_normalisation(left_key, right_key, match):
    (li, ri), rows = lumora.fast_merge_mixed([[left_key, "L"]], [["R", right_key]], [0], [1])
    assert (li, ri) == (([0], [0]) if match else ([], []))
    if match:
        assert rows[0][0] is left_key and rows[0][3] is right_key


def test_mixed_tables_of_every_form():
    rng = np.random.default_rng(2)
    pool = ["a", "b", 1, 2.0, TS, datetime.date(2024, 1, 2), "2024-01-02", np.int64(2)]
    left = [[pool[i], float(v)] for i, v in zip(rng.integers(0, 8, 30), range(30))]
    right = [[float(v), pool[i], "x"] for i, v in zip(rng.integers(0, 8, 20), range(20))]

    class Grid:
        """A matrix that is read through `shape` and (row, column) indexing only."""

        def __init__(self, rows):
            self.rows = rows
            self.shape = (len(rows), len(rows[0]))

        def __getitem__(self, at):
            r, c = at
            return self.rows[r][c]

    obj_array = np.empty((20, 3), dtype=object)
    for r, row in enumerate(right):
        for c, v in enumerate(row):
            obj_array[r, c] = v
    frame = pd.DataFrame(right, columns=["v", "k", "x"])
    for how in HOWS:
        pairs = join_reference(left, right, [0], [1], how, key=mixed_key)
        first, second = (right, left) if how == "right" else (left, right)
        expected = expected_rows(pairs, first, second, None)
        for table in (right, obj_array, Grid(right), frame):
            (fi, si), rows = lumora.fast_merge_mixed(left, table, [0], [1], how)
            assert list(zip(fi, si)) == pairs
            assert all(a is b or (a == b) for r1, r2 in zip(rows, expected)
                       for a, b in zip(r1, r2))
            assert [len(r) for r in rows] == [len(r) for r in expected]


def test_mixed_cells_are_the_input_objects_and_missing_width_is_the_first_row():
    key = object()  # not a key type, but never read as a key
    left = [["k", key, 1], ["z", 2]]
    right = [["k"]]
    (li, ri), rows = lumora.fast_merge_mixed(left, right, [0], [0], "outer")
    assert rows[0][1] is key and rows[0][3] == "k"
    assert rows[1] == ["z", 2, None]
    (fi, si), rows = lumora.fast_merge_mixed(left, [["y"]], [0], [0], "right")
    assert (fi, si) == ([0], [None]) and rows == [["y", None, None, None]]
    values = np.array([[1.5, 2.0]])
    (_, _), rows = lumora.fast_merge_mixed(values, values, [0], [0])
    assert rows == [[1.5, 2.0, 1.5, 2.0]] and type(rows[0][0]) is np.float64


class EmptyGrid:
    """A matrix of three columns and no rows, read through `shape` only."""
    shape = (0, 3)

    def __getitem__(self, at):
        raise AssertionError(at)


@pytest.mark.parametrize("empty,width", [
    (np.empty((0, 3), dtype=object), 3),
    (np.empty((0, 3)), 3),
    (pd.DataFrame(columns=["k", "a", "b"]), 3),
    (EmptyGrid(), 3),
    ([], 0),
])
def test_mixed_missing_cells_of_an_empty_table_follow_its_column_count(empty, width):
    # A matrix with no rows still has its columns; a list with no rows has none.
    row = [1, "a"]
    (li, ri), rows = lumora.fast_merge_mixed([row], empty, [0], [0], "left")
    assert (li, ri) == ([0], [None]) and rows == [row + [None] * width]
    (fi, si), rows = lumora.fast_merge_mixed(empty, [row], [0], [0], "right")
    assert (fi, si) == ([0], [None]) and rows == [row + [None] * width]
    (fi, si), rows = lumora.fast_merge_mixed(empty, [row], [0], [0], "outer")
    assert (fi, si) == ([None], [0]) and rows == [[None] * width + row]


class ClearsTables:
    """A key cell whose conversion empties the tables it sits in, dropping their cells."""

    def __init__(self, tables):
        self.tables = tables

    def __float__(self):
        for t in self.tables:
            if isinstance(t, list):
                t.clear()
            else:
                t[...] = None
        return 1.0


@pytest.mark.parametrize("as_array", [False, True])
def test_mixed_cells_survive_key_conversion_that_changes_the_tables(as_array):
    tables = []
    left = [[ClearsTables(tables), "payload " + str(i)] for i in range(3)]
    right = [[1.0, "right " + str(j)] for j in range(2)]
    if as_array:
        left, right = np.array(left, dtype=object), np.array(right, dtype=object)
    tables += [left, right]
    (li, ri), rows = lumora.fast_merge_mixed(left, right, [0], [0])
    assert (li, ri) == ([0, 0, 1, 1, 2, 2], [0, 1, 0, 1, 0, 1])
    assert [r[1:] for r in rows] == [["payload " + str(i), 1.0, "right " + str(j)]
                                     for i in range(3) for j in range(2)]
    assert all(type(r[0]) is ClearsTables and r[0].tables is tables for r in rows)


class NoShape:
    pass


class BadShape:
    shape = (2, -1)


class FlatShape:
    shape = (3,)


@pytest.mark.parametrize("left,right,lk,rk,error,message", [
    ([[1]], NoShape(), [0, 1], [0], ValueError, "左表和右表的连接键数量必须相同"),
    ([[1], (2,)], [[1]], [0], [0], ValueError, "数据必须是二维列表"),
    ([[1]], ([1],), [0], [0], ValueError, "无法获取数组形状"),
    ([[1]], NoShape(), [0], [0], ValueError, "无法获取数组形状"),
    ([[1]], FlatShape(), [0], [0], TypeError, "argument 'right_data': "),
    ([[1]], BadShape(), [0], [0], OverflowError, None),
    ([[1, 2]], [[1]], [2], [0], ValueError, "左表连接键索引超出范围"),
    ([[1, 2]], [[1]], [0], [1], ValueError, "右表连接键索引超出范围"),
    ([[1, 2], [3]], [[1]], [1], [0], ValueError, "左表连接键索引超出范围"),
    ([[1]], [[1]], [0], [0], ValueError, "不支持的连接类型: cross"),
    ([[[1]]], [[1]], [0], [0], TypeError, "不支持的键类型: list (尝试转换为字符串或时间戳失败)"),
    ([[1]], [[pd.NaT]], [0], [0], TypeError,
     "不支持的键类型: NaTType (尝试转换为字符串或时间戳失败)"),
    ([[1]], [[pd.Timedelta(1)]], [0], [0], TypeError,
     "不支持的键类型: Timedelta (尝试转换为字符串或时间戳失败)"),
])
def test_mixed_errors(left, right, lk, rk, error, message):
    how = "cross" if "cross" in (message or "") else "inner"
    with pytest.raises(error) as info:
        lumora.fast_merge_mixed(left, right, lk, rk, how)
    if message:  # the whole message, or the argument prefix of a conversion error
        assert str(info.value).startswith(message)


def test_mixed_key_columns_unchecked_on_empty_tables():
    assert lumora.fast_merge_mixed([], [[1]], [5], [0], "outer") == (([None], [0]), [[1]])


# --- fast_inner_join_dataframes ---------------------------------------------------------------

def test_inner_join_dataframes_matches_pandas():
    rng = np.random.default_rng(9)
    left = pd.DataFrame({"a": rng.integers(0, 6, 50).astype(float), "x": rng.normal(size=50),
                         "b": rng.integers(0, 3, 50).astype(float)})
    right = pd.DataFrame({"y": rng.normal(size=30), "rb": rng.integers(0, 3, 30).astype(float),
                          "ra": rng.integers(2, 8, 30).astype(float), "z": rng.normal(size=30)})
    got = lumora.fast_inner_join_dataframes(left, right, [0, 2], [2, 1])
    merged = pd.merge(left.reset_index(), right, left_on=["a", "b"], right_on=["ra", "rb"],
                      how="inner").sort_values("index", kind="stable")  # left-row order, as above
    expected = merged[["a", "x", "b", "y", "z"]].to_numpy().tolist()
    assert got == expected and len(got) > 0


def test_inner_join_dataframes_edges():
    left = pd.DataFrame({"k": [1.0, 0.0, 2.0], "v": [10.0, 20.0, 30.0]})
    right = pd.DataFrame({"k": [2.0, -0.0, 1.0, 2.0], "a": [5.0, 6.0, 7.0, 8.0],
                          "b": [0.5, 0.6, 0.7, 0.8]})
    assert lumora.fast_inner_join_dataframes(left, right, [0], [0]) == [
        [1.0, 10.0, 7.0, 0.7], [2.0, 30.0, 5.0, 0.5], [2.0, 30.0, 8.0, 0.8]]
    assert lumora.fast_inner_join_dataframes(left, right, [0, 1], [0]) == []
    assert lumora.fast_inner_join_dataframes(left.iloc[:0], right, [0], [0]) == []


@pytest.mark.parametrize("left,lk,error,match", [
    (pd.DataFrame({"k": ["a", "b"]}), [0], TypeError, "argument 'left_df': type mismatch"),
    (pd.DataFrame({"k": [1, 2]}), [0], TypeError, "argument 'left_df': type mismatch"),
    (pd.DataFrame(), [0], ValueError, "左表连接键索引超出范围"),
    (pd.DataFrame({"k": [1.0]}), [1], ValueError, "左表连接键索引超出范围"),
    (np.zeros((2, 2)), [0], AttributeError, "values"),
])
def test_inner_join_dataframes_errors(left, lk, error, match):
    right = pd.DataFrame({"k": [1.0, 2.0]})
    with pytest.raises(error, match=match):
        lumora.fast_inner_join_dataframes(left, right, lk, [0])
