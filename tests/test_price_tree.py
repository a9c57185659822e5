"""PriceTree: the build, its 30 properties, the four reports and the rule that nothing overlaps a
running build on the same object."""
import datetime
import inspect
import math
import sys
import threading

import numpy as np
import pytest

import lumora
from lumora import PriceTree
from test_boundary_sweep import CONTENTS, LAYOUTS

nan = float("nan")
inf = float("inf")
EPS = 2.220446049250313e-16
DBL_MAX = sys.float_info.max
I64_MIN, I64_MAX = -(2**63), 2**63 - 1

PROPERTIES = [
    "min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes",
    "leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio",
    "avg_balance_factor", "max_balance_factor", "skewness", "avg_path_length", "max_path_length",
    "avg_subtree_nodes", "max_subtree_nodes", "min_width", "max_width", "avg_width",
    "completeness", "density", "critical_nodes", "asl", "wpl", "diameter", "total_volume",
    "avg_volume_per_node", "price_range", "time_range",
]
FEATURE_GROUPS = {
    "structure": ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes",
                  "internal_nodes"],
    "distribution": ["leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes",
                     "degree_ratio"],
    "balance": ["avg_balance_factor", "max_balance_factor", "skewness"],
    "path_tree": ["avg_path_length", "max_path_length", "avg_subtree_nodes", "max_subtree_nodes"],
    "shape": ["min_width", "max_width", "avg_width", "completeness", "density", "critical_nodes"],
    "efficiency": ["asl", "wpl", "diameter"],
    "data": ["total_volume", "avg_volume_per_node", "min_price", "max_price", "earliest_time",
             "latest_time"],
}


def build(prices, volumes=None, times=None):
    prices = np.asarray(prices, dtype=np.float64)
    volumes = np.ones(len(prices)) if volumes is None else np.asarray(volumes, dtype=np.float64)
    times = (np.arange(len(prices), dtype=np.int64) if times is None
             else np.asarray(times, dtype=np.int64))
    tree = PriceTree()
    tree.build_tree(times, prices, volumes)
    return tree


def snapshot(tree):
    return {name: getattr(tree, name) for name in PROPERTIES}


# --- plain-Python reference, written from the definitions --------------------------------------


class Node:
    def __init__(self, price, volume, time):
        self.price, self.volume, self.time = price, volume, time
        self.probability = 0.0
        self.left = self.right = None


def reference_build(times, prices, volumes):
    total = 0.0
    for v in volumes:
        total += float(v)
    root = Node(float(prices[0]), float(volumes[0]), int(times[0]))
    nodes = [root]
    previous, cached = float(prices[0]), None
    for k in range(1, len(times)):
        p, v, t = float(prices[k]), float(volumes[k]), int(times[k])
        if cached is not None and abs(previous - p) < EPS:
            cached.volume += v
            cached.time = min(cached.time, t)
        else:
            new, at = Node(p, v, t), root
            while True:
                side = "left" if p < at.price else "right"
                if getattr(at, side) is None:
                    setattr(at, side, new)
                    break
                at = getattr(at, side)
            nodes.append(new)
            cached = new
        previous = p
    for node in nodes:
        node.probability = node.volume / total
    return root


def preorder(root):
    """(node, depth) pairs, left subtree before right."""
    out, stack = [], [(root, 0)]
    while stack:
        node, depth = stack.pop()
        out.append((node, depth))
        for child in (node.right, node.left):
            if child is not None:
                stack.append((child, depth + 1))
    return out


def height(node):
    return 0 if node is None else 1 + max(height(node.left), height(node.right))


def size(node):
    return 0 if node is None else 1 + size(node.left) + size(node.right)


def reference_properties(root):
    walk = preorder(root)
    n = len(walk)
    depths = [d for _, d in walk]
    children = [(x.left is not None) + (x.right is not None) for x, _ in walk]
    balances = [abs(height(x.left) - height(x.right)) for x, _ in walk]
    sizes = [size(x) for x, _ in walk]
    total_volume = 0.0
    for x, _ in walk:
        total_volume += x.volume
    wpl = 0.0
    for x, d in walk:
        if x.left is None and x.right is None:
            wpl += d * x.probability
    widths = [depths.count(d) for d in range(max(depths) + 1)]
    leaves, internal = children.count(0), n - children.count(0)
    one, two = children.count(1), children.count(2)
    a, b = height(root.left), height(root.right)
    d = max(depths)
    prices = [x.price for x, _ in walk if not math.isnan(x.price)]
    times = [x.time for x, _ in walk]
    mean_subtree = sum(sizes) / n
    return {
        "min_depth": 0,
        "max_depth": d,
        "avg_depth": sum(depths) / n,
        "total_nodes": n,
        "leaf_nodes": leaves,
        "internal_nodes": internal,
        "leaf_internal_ratio": leaves / internal if internal else 0.0,
        "degree_one_nodes": one,
        "degree_two_nodes": two,
        "degree_ratio": one / two if two else 0.0,
        "avg_balance_factor": sum(balances) / n,
        "max_balance_factor": max(balances),
        "skewness": (a - b) / (a + b) if a + b else 0.0,
        "avg_path_length": sum(depths) / n,
        "max_path_length": d,
        "avg_subtree_nodes": mean_subtree,
        "max_subtree_nodes": max(sizes),
        "min_width": min(widths),
        "max_width": max(widths),
        "avg_width": n / len(widths),
        "completeness": 1.0 if d == 0 else n / (2**d - 1) if d <= 62 else n / DBL_MAX,
        "density": (n - 1) / (n * (n - 1) // 2) if n >= 2 else 0.0,
        # A node with one child counts when its own subtree is larger than the mean subtree.
        "critical_nodes": sum(1 for c, s in zip(children, sizes) if c == 1 and s > mean_subtree),
        "asl": sum(x + 1 for x in depths) / n,
        "wpl": wpl,
        "diameter": max(height(x.left) + height(x.right) for x, _ in walk),
        "total_volume": total_volume,
        "avg_volume_per_node": total_volume / n,
        "price_range": (min(prices, default=DBL_MAX), max(prices, default=-DBL_MAX)),
        "time_range": (min(times), max(times)),
    }


def show_float(x):
    if math.isnan(x):
        return "NaN"
    return repr(x)  # shortest round-trip form with a decimal point; inf and -inf as they are


def fixed(x, decimals):
    return "NaN" if math.isnan(x) else f"{x:.{decimals}f}"


def reference_dump(node, indent=0, closing="}"):
    pad, field = " " * indent, " " * (indent + 4)
    lines = [pad + "TreeNode {"]
    for name in ("price", "volume", "probability"):
        lines.append(f"{field}{name}: {show_float(getattr(node, name))},")
    lines.append(f"{field}time: {node.time},")
    for name in ("left", "right"):
        child = getattr(node, name)
        if child is None:
            lines.append(f"{field}{name}: None,")
        else:
            lines.append(f"{field}{name}: Some(")
            lines.extend(reference_dump(child, indent + 8, "},"))
            lines.append(field + "),")
    lines.append(pad + closing)
    return lines


def reference_visualization(root):
    nodes, edges = [], []
    stack = [(root, "0", None)]
    while stack:
        node, ident, parent = stack.pop()
        if parent is not None:
            edges.append((parent, ident))
        nodes.append((ident, f"Price: {fixed(node.price, 2)}\nVolume: {fixed(node.volume, 2)}\n"
                             f"Prob: {fixed(node.probability * 100, 2)}%\nTime: {node.time}"))
        for child, step in ((node.right, "R"), (node.left, "L")):
            if child is not None:
                stack.append((child, ident + step, ident))
    return nodes, edges


def utc(seconds):
    try:
        t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    except OverflowError:
        return "Invalid timestamp"
    return f"{t.year:04d}-{t.month:02d}-{t.day:02d} {t.hour:02d}:{t.minute:02d}:{t.second:02d}"


def reference_statistics(p):
    f2, f4 = (lambda x: fixed(x, 2)), (lambda x: fixed(x, 4))
    return [
        ("Tree Depth (min/avg/max)", f"{p['min_depth']}/{f2(p['avg_depth'])}/{p['max_depth']}"),
        ("Total Nodes", str(p["total_nodes"])),
        ("Leaf Nodes", str(p["leaf_nodes"])),
        ("Node Distribution (leaf/internal)",
         f"{p['leaf_nodes']}/{p['internal_nodes']} (ratio: {f2(p['leaf_internal_ratio'])})"),
        ("Degree Distribution (1/2)",
         f"{p['degree_one_nodes']}/{p['degree_two_nodes']} (ratio: {f2(p['degree_ratio'])})"),
        ("Balance Factor (avg/max)", f"{f2(p['avg_balance_factor'])}/{p['max_balance_factor']}"),
        ("Skewness", f4(p["skewness"])),
        ("Path Length (avg/max)", f"{f2(p['avg_path_length'])}/{p['max_path_length']}"),
        ("Subtree Nodes (avg/max)", f"{f2(p['avg_subtree_nodes'])}/{p['max_subtree_nodes']}"),
        ("Tree Width (min/avg/max)", f"{p['min_width']}/{f2(p['avg_width'])}/{p['max_width']}"),
        ("Completeness", f4(p["completeness"])),
        ("Density", f4(p["density"])),
        ("Critical Nodes", str(p["critical_nodes"])),
        ("Total Volume", f2(p["total_volume"])),
        ("Avg Volume/Node", f2(p["avg_volume_per_node"])),
        ("Price Range", f"[{f2(p['price_range'][0])}, {f2(p['price_range'][1])}]"),
        ("Time Range", f"{utc(p['time_range'][0])} \u2192 {utc(p['time_range'][1])}"),
        ("Average Search Length", f2(p["asl"])),
        ("Weighted Path Length", f2(p["wpl"])),
        ("Tree Diameter", str(p["diameter"])),
    ]


def same(a, b):
    """Equality that also holds between two NaNs (at any depth of tuples)."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


# --- random trees against the reference ---------------------------------------------------------


def random_prices(kind, rng, n):
    if kind == "ties":  # long runs and many repeats of a few prices
        return rng.integers(0, 6, n).astype(float)
    if kind == "walk":  # a random walk on a 0.01 grid
        return 100.0 + np.cumsum(rng.choice([-1, 0, 0, 1], n)) * 0.01
    if kind == "within_tolerance":  # neighbours closer than the merge tolerance but not equal
        return rng.integers(0, 4, n) * 1e-17
    if kind == "special":  # NaN, infinities and both zeros among ordinary prices
        return rng.choice([nan, inf, -inf, 0.0, -0.0, 1.0, 2.0, 2.0, 3.0], n)
    if kind == "nan_first":
        p = rng.normal(size=n)
        p[0] = nan
        return p
    if kind == "sorted":
        return np.sort(rng.normal(size=n))
    if kind == "descending":
        return -np.arange(n, dtype=float)
    raise AssertionError(kind)


KINDS = ["ties", "walk", "within_tolerance", "special", "nan_first", "sorted", "descending"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_random_trees_match_the_reference(kind, seed):
    rng = np.random.default_rng(seed)
    n = 150
    prices = random_prices(kind, rng, n)
    volumes = rng.choice([0.0, 0.5, 1.25, 3.0, 100.0], n)
    times = rng.integers(-(10**10), 10**10, n)
    root = reference_build(times, prices, volumes)
    expected = reference_properties(root)

    tree = PriceTree()
    tree.build_tree(times, prices, volumes)
    got = snapshot(tree)
    for name in PROPERTIES:
        assert same(got[name], expected[name]), name

    features = tree.get_all_features()
    assert list(features) == list(FEATURE_GROUPS)
    for group, keys in FEATURE_GROUPS.items():
        assert list(features[group]) == keys
    flat = {k: v for group in features.values() for k, v in group.items()}
    alias = {"min_price": ("price_range", 0), "max_price": ("price_range", 1),
             "earliest_time": ("time_range", 0), "latest_time": ("time_range", 1)}
    for key, value in flat.items():
        name, index = alias.get(key, (key, None))
        want = expected[name] if index is None else expected[name][index]
        assert type(value) is float and same(value, float(want)), key

    assert tree.get_tree_structure() == "\n".join(reference_dump(root))
    assert tree.get_visualization_data() == reference_visualization(root)
    assert tree.get_tree_statistics() == reference_statistics(expected)


def test_extra_volumes_count_in_the_probability_divisor_but_are_not_inserted():
    tree = PriceTree()
    tree.build_tree(np.array([0, 1], dtype=np.int64), np.array([1.0, 2.0, 99.0]),
                    np.array([1.0, 1.0, 2.0]))
    assert tree.total_nodes == 2 and tree.price_range == (1.0, 2.0)
    assert tree.total_volume == 2.0
    assert tree.wpl == 0.25  # the leaf at depth 1 holds 1 / (1 + 1 + 2)


# --- the listed cases ---------------------------------------------------------------------------


def test_consecutive_repeats_merge_but_the_first_repeat_of_the_root_is_a_new_node():
    tree = build([10, 10, 10], [1, 2, 3], times=[5, 3, 4])
    assert tree.total_nodes == 2 and tree.max_depth == 1
    assert tree.total_volume == 6.0 and tree.time_range == (3, 5)
    assert tree.get_visualization_data()[0][1] == (
        "0R", "Price: 10.00\nVolume: 5.00\nProb: 83.33%\nTime: 3")


@pytest.mark.parametrize(
    "prices,expected",
    [
        ([10, 11, 10], {"total_nodes": 3, "max_depth": 2, "leaf_nodes": 1}),
        ([3, 2, 1], {"max_depth": 2, "diameter": 2, "skewness": 1.0, "completeness": 1.0}),
        ([1], {"total_nodes": 1, "leaf_nodes": 1, "internal_nodes": 0,
               "leaf_internal_ratio": 0.0, "completeness": 1.0, "density": 0.0, "asl": 1.0,
               "wpl": 0.0, "skewness": 0.0, "avg_width": 1.0, "diameter": 0}),
        ([2, 1, 3], {"degree_two_nodes": 1, "completeness": 3.0, "density": 2 / 3,
                     "skewness": 0.0, "max_width": 2}),
        ([1, nan, 2, nan], {"total_nodes": 4, "price_range": (1.0, 2.0), "max_depth": 3}),
    ],
    ids=["not_consecutive", "left_chain", "single", "balanced", "nan_goes_right"],
)
def test_small_trees(prices, expected):
    tree = build(prices)
    for name, value in expected.items():
        assert getattr(tree, name) == value, name


def test_building_twice_gives_identical_statistics_and_replaces_the_tree():
    rng = np.random.default_rng(7)
    t, p, v = np.arange(200, dtype=np.int64), rng.integers(0, 30, 200) * 0.5, rng.random(200)
    tree = PriceTree()
    tree.build_tree(t, p, v)
    first = (snapshot(tree), tree.get_tree_structure())
    tree.build_tree(t[:3], p[:3], v[:3])
    assert tree.total_nodes <= 3
    tree.build_tree(t, p, v)
    assert (snapshot(tree), tree.get_tree_structure()) == first


def test_empty_tree_and_an_empty_build_that_changes_nothing():
    tree = PriceTree()
    assert snapshot(tree) == {
        **{name: 0 for name in PROPERTIES},
        **{name: 0.0 for name in ["avg_depth", "leaf_internal_ratio", "degree_ratio",
                                  "avg_balance_factor", "skewness", "avg_path_length",
                                  "avg_subtree_nodes", "avg_width", "completeness", "density",
                                  "asl", "wpl", "total_volume", "avg_volume_per_node"]},
        "price_range": (DBL_MAX, -DBL_MAX),
        "time_range": (I64_MAX, I64_MIN),
    }
    assert tree.get_tree_structure() == "Empty tree"
    assert tree.get_visualization_data() == ([], [])
    stats = dict(tree.get_tree_statistics())
    assert stats["Tree Width (min/avg/max)"] == "0/0.00/0"
    assert stats["Price Range"] == f"[{DBL_MAX:.2f}, {-DBL_MAX:.2f}]"
    assert stats["Time Range"] == "Invalid timestamp \u2192 Invalid timestamp"
    assert tree.get_all_features()["data"]["earliest_time"] == float(I64_MAX)

    tree = build([5, 3, 4])
    before = (snapshot(tree), tree.get_tree_structure())
    empty_i, empty_f = np.array([], dtype=np.int64), np.array([])
    assert tree.build_tree(empty_i, empty_f, empty_f) is None
    assert (snapshot(tree), tree.get_tree_structure()) == before


def test_refused_arguments_leave_the_tree_unchanged():
    tree = build([5, 3, 4])
    before = snapshot(tree)
    t, p = np.arange(3, dtype=np.int64), np.ones(3)
    with pytest.raises(TypeError, match="^argument 'times': .*type mismatch"):
        tree.build_tree(t.astype(np.float64), p, p)
    with pytest.raises(TypeError, match="^argument 'volumes': "):
        tree.build_tree(t, p, [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="at least as long as times"):
        tree.build_tree(t, p[:2], p)
    with pytest.raises(ValueError, match="at least as long as times"):
        tree.build_tree(t, p, p[:1])
    assert snapshot(tree) == before


# --- exact report texts -------------------------------------------------------------------------

DUMP_REPEATS = """\
TreeNode {
    price: 10.0,
    volume: 1.0,
    probability: 0.16666666666666666,
    time: 5,
    left: None,
    right: Some(
        TreeNode {
            price: 10.0,
            volume: 5.0,
            probability: 0.8333333333333334,
            time: 3,
            left: None,
            right: None,
        },
    ),
}"""

DUMP_THREE_LEVELS = """\
TreeNode {
    price: 5.0,
    volume: 2.0,
    probability: 0.5,
    time: 1700000000,
    left: Some(
        TreeNode {
            price: 3.0,
            volume: 1.0,
            probability: 0.25,
            time: 1700000060,
            left: None,
            right: Some(
                TreeNode {
                    price: 4.0,
                    volume: 1.0,
                    probability: 0.25,
                    time: 1700003600,
                    left: None,
                    right: None,
                },
            ),
        },
    ),
    right: None,
}"""

THREE_LEVELS = dict(prices=[5, 3, 4], volumes=[2, 1, 1], times=[1700000000, 1700000060, 1700003600])


def test_structure_dump_texts():
    assert build([10, 10, 10], [1, 2, 3], times=[5, 3, 4]).get_tree_structure() == DUMP_REPEATS
    assert build(**THREE_LEVELS).get_tree_structure() == DUMP_THREE_LEVELS


@pytest.mark.parametrize(
    "value,text",
    [(1e16, "1e+16"), (1.5e-7, "1.5e-07"), (123456.0, "123456.0"), (0.0001, "0.0001"),
     (-0.0, "-0.0"), (inf, "inf"), (-inf, "-inf"), (nan, "NaN")],
)
def test_structure_dump_number_forms(value, text):
    assert build([value]).get_tree_structure().splitlines()[1] == f"    price: {text},"


def test_statistics_report_text():
    assert build(**THREE_LEVELS).get_tree_statistics() == [
        ("Tree Depth (min/avg/max)", "0/1.00/2"),
        ("Total Nodes", "3"),
        ("Leaf Nodes", "1"),
        ("Node Distribution (leaf/internal)", "1/2 (ratio: 0.50)"),
        ("Degree Distribution (1/2)", "2/0 (ratio: 0.00)"),
        ("Balance Factor (avg/max)", "1.00/2"),
        ("Skewness", "1.0000"),
        ("Path Length (avg/max)", "1.00/2"),
        ("Subtree Nodes (avg/max)", "2.00/3"),
        ("Tree Width (min/avg/max)", "1/1.00/1"),
        ("Completeness", "1.0000"),
        ("Density", "0.6667"),
        # The root (subtree of 3 > mean 2) counts; its only child (subtree of 2) does not.
        ("Critical Nodes", "1"),
        ("Total Volume", "4.00"),
        ("Avg Volume/Node", "1.33"),
        ("Price Range", "[3.00, 5.00]"),
        ("Time Range", "2023-11-14 22:13:20 \u2192 2023-11-14 23:13:20"),
        ("Average Search Length", "2.00"),
        ("Weighted Path Length", "0.50"),
        ("Tree Diameter", "2"),
    ]


@pytest.mark.parametrize(
    "seconds,text",
    [(0, "1970-01-01 00:00:00"), (-1, "1969-12-31 23:59:59"),
     (253402300799, "9999-12-31 23:59:59"), (253402300800, "Invalid timestamp"),
     (-62135596800, "0001-01-01 00:00:00"), (-62135596801, "Invalid timestamp"),
     (951782400, "2000-02-29 00:00:00")],
)
def test_time_range_calendar(seconds, text):
    assert dict(build([1.0], times=[seconds]).get_tree_statistics())["Time Range"] == (
        f"{text} \u2192 {text}")


def test_visualization_of_a_small_tree():
    tree = build([2, 1, 3], [1, 1, 2], times=[0, 1, 2])
    assert tree.get_visualization_data() == (
        [("0", "Price: 2.00\nVolume: 1.00\nProb: 25.00%\nTime: 0"),
         ("0L", "Price: 1.00\nVolume: 1.00\nProb: 25.00%\nTime: 1"),
         ("0R", "Price: 3.00\nVolume: 2.00\nProb: 50.00%\nTime: 2")],
        [("0", "0L"), ("0", "0R")],
    )


# --- deep degenerate trees ----------------------------------------------------------------------


def run_with_small_stack(fn):
    """Runs fn() on a thread with a 256 KiB stack: a walk that recursed once per level would
    overflow it long before the bottom of a deep chain."""
    result, error = {}, []

    def body():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - re-raised on the calling thread
            error.append(e)

    old = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=body)
        worker.start()
    finally:
        threading.stack_size(old)
    worker.join()
    if error:
        raise error[0]
    return result["value"]


def test_sorted_chain_of_100000_levels():
    n = 100_000

    def work():
        tree = build(np.arange(n, dtype=np.float64), np.full(n, 2.0))
        out = (snapshot(tree), tree.get_tree_statistics(), tree.get_all_features())
        del tree  # destroyed on this small stack too
        return out

    props, stats, features = run_with_small_stack(work)
    assert props == {
        "min_depth": 0, "max_depth": n - 1, "avg_depth": (n - 1) / 2, "total_nodes": n,
        "leaf_nodes": 1, "internal_nodes": n - 1, "leaf_internal_ratio": 1 / (n - 1),
        "degree_one_nodes": n - 1, "degree_two_nodes": 0, "degree_ratio": 0.0,
        "avg_balance_factor": (n - 1) / 2, "max_balance_factor": n - 1, "skewness": -1.0,
        "avg_path_length": (n - 1) / 2, "max_path_length": n - 1,
        "avg_subtree_nodes": (n + 1) / 2, "max_subtree_nodes": n, "min_width": 1,
        "max_width": 1, "avg_width": 1.0, "completeness": n / DBL_MAX, "density": 2 / n,
        "critical_nodes": n // 2, "asl": (n + 1) / 2, "wpl": (n - 1) * (1 / n),
        "diameter": n - 1, "total_volume": 2.0 * n, "avg_volume_per_node": 2.0,
        "price_range": (0.0, n - 1.0), "time_range": (0, n - 1),
    }
    assert dict(stats)["Tree Diameter"] == str(n - 1)
    assert features["efficiency"]["diameter"] == n - 1


def test_reports_of_a_deep_chain_do_not_recurse():
    n = 600  # the dump grows with depth times nodes

    def work():
        tree = build(-np.arange(n, dtype=np.float64))
        return tree.get_tree_structure(), tree.get_visualization_data()

    dump, (nodes, edges) = run_with_small_stack(work)
    root = reference_build(np.arange(n), -np.arange(n, dtype=np.float64), np.ones(n))
    assert dump == "\n".join(reference_dump(root))
    assert [i for i, _ in nodes] == ["0" + "L" * k for k in range(n)]
    assert edges == [("0" + "L" * k, "0" + "L" * (k + 1)) for k in range(n - 1)]


# --- memory layouts and degenerate contents, as the boundary sweep varies them --------------------


def sample_build_arguments():
    rng = np.random.default_rng(11)
    n = 40
    times = np.cumsum(rng.integers(0, 3, n)).astype(np.int64) + 1_700_000_000
    prices = np.round(10.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n)), 2)
    volumes = rng.integers(1, 50, n) * 100.0
    return times, prices, volumes


def build_outcome(times, prices, volumes):
    tree = PriceTree()
    try:
        tree.build_tree(times, prices, volumes)
    except Exception as e:  # noqa: BLE001 - compared or checked below
        return ("error", type(e), str(e))
    return ("result", snapshot(tree), tree.get_tree_structure(), tree.get_tree_statistics())


@pytest.mark.parametrize("layout", LAYOUTS)
def test_build_reads_any_memory_layout(layout):
    arrays = sample_build_arguments()
    expected = build_outcome(*arrays)
    got = build_outcome(*map(LAYOUTS[layout], arrays))
    assert expected[0] == "result" and got == expected


@pytest.mark.parametrize("content", CONTENTS)
def test_build_with_degenerate_contents(content):
    times, prices, volumes = map(CONTENTS[content], sample_build_arguments())
    try:
        result = build_outcome(times, prices, volumes)
    except lumora.InternalFault as fault:  # a BaseException: build_outcome does not catch it
        pytest.fail(f"{content} arrays raised an internal fault: {fault}")
    assert result[0] == "result"
    if len(times) == 0:
        assert result[1] == snapshot(PriceTree())
    else:
        root = reference_build(times, prices, volumes)
        assert result[2] == "\n".join(reference_dump(root))


# --- the Python type ----------------------------------------------------------------------------


def test_type_members_and_docstrings():
    assert PriceTree.__module__ == "lumora" and PriceTree.__bases__ == (object,)
    assert PriceTree.__doc__ == ""
    public = [name for name in vars(PriceTree) if not name.startswith("_")]
    assert public == ["build_tree", "get_tree_structure", "get_visualization_data",
                      "get_tree_statistics", *PROPERTIES, "get_all_features"]
    assert PriceTree.build_tree.__doc__ == "build_tree($self, times, prices, volumes)\n--\n\n"
    assert list(inspect.signature(PriceTree().build_tree).parameters) == [
        "times", "prices", "volumes"]
    for name in ("get_tree_structure", "get_visualization_data", "get_tree_statistics",
                 "get_all_features"):
        assert getattr(PriceTree, name).__doc__ == f"{name}($self)\n--\n\n"
    for name in PROPERTIES:
        assert getattr(PriceTree, name).__doc__ is None


def test_properties_are_read_only():
    tree = PriceTree()
    with pytest.raises(AttributeError):
        tree.total_nodes = 3
    with pytest.raises(AttributeError):
        del tree.max_depth


def test_argument_binding_of_the_methods_and_the_constructor():
    tree = PriceTree()
    t, p = np.arange(3, dtype=np.int64), np.array([2.0, 1.0, 3.0])
    tree.build_tree(prices=p, volumes=p, times=t)
    assert tree.total_nodes == 3
    messages = {
        "build_tree() takes 3 positional arguments but 4 were given": lambda: tree.build_tree(
            t, p, p, p),
        "build_tree() missing 2 required positional arguments: 'prices' and 'volumes'":
            lambda: tree.build_tree(t),
        "build_tree() got an unexpected keyword argument 'price'": lambda: tree.build_tree(
            t, p, p, price=p),
        "build_tree() got multiple values for argument 'times'": lambda: tree.build_tree(
            t, p, times=t),
    }
    for message, call in messages.items():
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    for call in (lambda: tree.get_tree_structure(1), lambda: tree.get_all_features(x=1),
                 lambda: PriceTree(1), lambda: PriceTree(x=1)):
        with pytest.raises(TypeError):
            call()


# --- no overlap with a running build ------------------------------------------------------------


def test_calls_that_overlap_a_running_build_are_refused():
    rng = np.random.default_rng(3)
    n = 600_000
    t = np.arange(n, dtype=np.int64)
    p = np.round(rng.normal(100, 5, n), 2)
    v = rng.random(n)
    expected = snapshot(build(p, v, t))
    # An empty build changes nothing when it runs, so it can probe the object at any moment.
    empty_t, empty_f = np.array([], dtype=np.int64), np.array([])
    tree = PriceTree()
    refused = {"read": 0, "build": 0}

    builder = threading.Thread(target=tree.build_tree, args=(t, p, v))
    builder.start()
    while builder.is_alive():
        try:
            tree.max_depth
            tree.get_tree_statistics()
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            refused["read"] += 1
        try:
            tree.build_tree(empty_t, empty_f, empty_f)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused["build"] += 1
    builder.join()
    assert refused["read"] > 0 and refused["build"] > 0
    assert snapshot(tree) == expected

    # A report that runs without the lock shares the object with readers but not with a build.
    # (Random prices keep the tree shallow, so the report's identifiers stay short.)
    tree = build(rng.random(150_000))
    nodes = tree.total_nodes
    refused_builds = 0
    reporter = threading.Thread(target=tree.get_visualization_data)
    reporter.start()
    while reporter.is_alive():
        assert tree.total_nodes == nodes
        try:
            tree.build_tree(empty_t, empty_f, empty_f)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused_builds += 1
    reporter.join()
    assert refused_builds > 0
