"""Price tree: the English reference entries of this family."""

TITLE = "Price tree"
INTRO = """`PriceTree` arranges a day's trades in a binary search tree keyed by price -- smaller
prices to the left, equal or greater to the right, a run of consecutive trades at one price merged
into one node -- and describes the tree's shape with about thirty measures (depths, widths,
balance, path lengths, completeness) plus volume, price and time summaries. Build it with
`build_tree`, then read the properties, the labelled report, the nested feature dict, a text dump
or node and edge lists for drawing."""

# The tree every member example reads: six trades at five prices, 10.5 traded twice in a row.
_BUILD = """\
>>> import numpy as np, lumora
>>> tree = lumora.PriceTree()
>>> tree.build_tree(np.array([0, 60, 120, 180, 240, 300], dtype=np.int64),
...                 np.array([10.0, 9.5, 10.5, 10.5, 9.0, 11.0]),
...                 np.array([100.0, 200.0, 100.0, 300.0, 100.0, 200.0]))
"""

_EMPTY_NOTE = "An empty tree (before `build_tree`) gives {}."

# (property, type, meaning, empty-tree value, value on the example tree)
_PROPERTIES = [
    ("min_depth", "int", "Smallest node depth: always 0 (the root's depth).", "0", "0"),
    ("max_depth", "int", "Largest node depth (the root has depth 0).", "0", "2"),
    ("avg_depth", "float", "Mean node depth.", "0.0", "1.2"),
    ("total_nodes", "int", "Number of nodes (distinct runs of consecutive equal prices).", "0", "5"),
    ("leaf_nodes", "int", "Nodes without children.", "0", "2"),
    ("internal_nodes", "int", "Nodes with at least one child.", "0", "3"),
    ("leaf_internal_ratio", "float", "Leaf nodes / internal nodes; 0.0 without internal nodes.",
     "0.0", "0.666667"),
    ("degree_one_nodes", "int", "Nodes with exactly one child.", "0", "2"),
    ("degree_two_nodes", "int", "Nodes with two children.", "0", "1"),
    ("degree_ratio", "float", "Degree-one nodes / degree-two nodes; 0.0 without degree-two nodes.",
     "0.0", "2.0"),
    ("avg_balance_factor", "float",
     "Mean over nodes of |height(left) - height(right)| (heights in nodes).", "0.0", "0.4"),
    ("max_balance_factor", "int", "Largest |height(left) - height(right)| of any node.", "0", "1"),
    ("skewness", "float",
     "(a - b) / (a + b) with a, b the heights of the root's left and right subtrees; 0.0 when both "
     "are empty. Positive: more depth on the low-price side.", "0.0", "0.0"),
    ("avg_path_length", "float", "Mean node depth (the path length from the root, in edges).",
     "0.0", "1.2"),
    ("max_path_length", "int", "Largest node depth.", "0", "2"),
    ("avg_subtree_nodes", "float", "Mean over nodes of the size of the subtree rooted there.",
     "0.0", "2.2"),
    ("max_subtree_nodes", "int", "Largest subtree size (the whole tree's).", "0", "5"),
    ("min_width", "int", "Fewest nodes on one level.", "0", "1"),
    ("max_width", "int", "Most nodes on one level.", "0", "2"),
    ("avg_width", "float", "Nodes / number of levels.", "0.0", "1.666667"),
    ("completeness", "float",
     "Nodes / (2**d - 1) with d the max depth (1.0 for a single node). Note the divisor is the size "
     "of a full tree of d levels, not d + 1, so the value can exceed 1.", "0.0", "1.666667"),
    ("density", "float", "(n - 1) / (n (n - 1) / 2) for n >= 2 nodes, else 0.0.", "0.0", "0.4"),
    ("critical_nodes", "int",
     "Nodes with exactly one child whose subtree is larger than the mean subtree size.", "0", "0"),
    ("asl", "float", "Average search length: mean of depth + 1 over the nodes.", "0.0", "2.2"),
    ("wpl", "float",
     "Weighted path length: sum over leaves of depth x the leaf's share of the total volume.",
     "0.0", "0.6"),
    ("diameter", "int",
     "Longest path between two nodes, in edges (largest height(left) + height(right)).", "0", "4"),
    ("total_volume", "float", "Sum of all volumes.", "0.0", "1000.0"),
    ("avg_volume_per_node", "float", "Total volume / nodes.", "0.0", "200.0"),
    ("price_range", "tuple of (float, float)",
     "(lowest, highest) node price, NaN prices ignored.",
     "(1.7976931348623157e+308, -1.7976931348623157e+308)", "(9.0, 11.0)"),
    ("time_range", "tuple of (int, int)", "(earliest, latest) node time, in the caller's units.",
     "(9223372036854775807, -9223372036854775808)", "(0, 300)"),
]


def _property_entry(name, kind, meaning, empty, value):
    shown = f"round(tree.{name}, 6)" if kind == "float" else f"tree.{name}"
    return f"""{meaning}

Read-only property.

Returns
-------
{kind}
    {_EMPTY_NOTE.format(empty)}

Notes
-----
O(1) for the counts and sums computed by `build_tree`; the widths, `skewness`, `critical_nodes`,
`asl`, `wpl` and `diameter` are computed by one walk over the tree when read.

Examples
--------
{_BUILD}>>> {shown}
{value}
"""


ENTRIES = {
    "PriceTree": """A binary search tree of a day's trades keyed by price, with structural statistics.

Create an empty tree, fill it with `build_tree`, then read its properties and reports. Nodes hold a
price, the summed volume of the trades merged into them, their share of the total volume, and the
earliest time among them.

Notes
-----
Nodes live in one array with child indices, so no walk recurses and a degenerate tree (a sorted
price series makes a chain) of any depth is safe. Single-threaded; build and read from one thread
at a time.

See Also
--------
sortedcontainers.SortedDict : an ordered map of prices, without the shape statistics.

Examples
--------
""" + _BUILD + """>>> tree.total_nodes, tree.max_depth, tree.price_range
(5, 2, (9.0, 11.0))
""",
    "PriceTree.build_tree": """Build the tree from parallel arrays of trade times, prices and volumes.

Trades are inserted in order: a trade whose price equals the previous trade's (within 2**-52) is
merged into the previous trade's node (volume added, earliest time kept); otherwise a new node
goes left of every node with a higher price and right of every node with a lower or equal price.
The first repeat of the very first price becomes a new right child of the root. The previous tree
and all statistics are replaced; empty arrays leave the object as it was.

Parameters
----------
times : ndarray of int64, shape (n,)
    Trade times; `get_tree_statistics` reads them as seconds since the epoch (UTC).
prices : ndarray of float64, shape (n,)
    Trade prices; NaN prices go right at every comparison and never merge.
volumes : ndarray of float64, shape (n,)
    Trade volumes; a node's probability is its volume over their sum (a NaN makes it NaN).

Returns
-------
None

Raises
------
TypeError
    An argument of the wrong dtype or dimensions (prefixed with the argument's name); the tree is
    left unchanged.

Notes
-----
O(n log levels) time while no price is NaN (new nodes are placed through an ordered index of the
price levels), then one linear pass for the statistics; O(nodes) memory. Runs on the calling
thread.

See Also
--------
numpy.unique : counts distinct prices, without the insertion order that shapes this tree.

Examples
--------
""" + _BUILD + """>>> lumora.PriceTree().total_nodes
0
>>> tree.total_nodes, tree.total_volume
(5, 1000.0)
""",
    "PriceTree.get_tree_structure": """A multi-line text dump of the tree, node by node.

Returns
-------
str
    "Empty tree", or one ``TreeNode { ... }`` block per node with the fields price, volume,
    probability, time, left and right; children are nested in ``Some( ... )``.

Notes
-----
O(nodes) time and output.

Examples
--------
""" + _BUILD + """>>> print(tree.get_tree_structure().splitlines()[:6])
['TreeNode {', '    price: 10.0,', '    volume: 100.0,', '    probability: 0.1,', '    time: 0,', '    left: Some(']
>>> lumora.PriceTree().get_tree_structure()
'Empty tree'
""",
    "PriceTree.get_visualization_data": """Node and edge lists for drawing the tree.

Node identifiers follow the path from the root: the root is "0", a left child appends "L", a
right child "R". Nodes are listed in pre-order (a node, its left subtree, its right subtree).

Returns
-------
(nodes, edges) : tuple of list
    `nodes` is a list of (id, label) pairs, the label reading
    "Price: {:.2f}\\nVolume: {:.2f}\\nProb: {:.2f}%\\nTime: {}"; `edges` is a list of
    (parent id, child id) pairs. Two empty lists for an empty tree.

Notes
-----
O(nodes) time. The gallery draws a tree from these lists with matplotlib.

See Also
--------
networkx.DiGraph.add_edges_from : takes the edge list as it is.

Examples
--------
""" + _BUILD + """>>> nodes, edges = tree.get_visualization_data()
>>> [node_id for node_id, _ in nodes]
['0', '0L', '0LL', '0R', '0RR']
>>> edges
[('0', '0L'), ('0L', '0LL'), ('0', '0R'), ('0R', '0RR')]
>>> print(nodes[3][1])
Price: 10.50
Volume: 400.00
Prob: 40.00%
Time: 120
""",
    "PriceTree.get_tree_statistics": """A labelled report of the tree's measures, as 20 (name, text) pairs.

Returns
-------
list of (str, str)
    In order: "Tree Depth (min/avg/max)", "Total Nodes", "Leaf Nodes",
    "Node Distribution (leaf/internal)", "Degree Distribution (1/2)", "Balance Factor (avg/max)",
    "Skewness", "Path Length (avg/max)", "Subtree Nodes (avg/max)", "Tree Width (min/avg/max)",
    "Completeness", "Density", "Critical Nodes", "Total Volume", "Avg Volume/Node", "Price Range",
    "Time Range" (UTC "%Y-%m-%d %H:%M:%S" of the earliest and latest time, or "Invalid timestamp"),
    "Average Search Length", "Weighted Path Length", "Tree Diameter". Values are formatted text
    with 2 or 4 decimals.

Notes
-----
O(nodes) time.

See Also
--------
PriceTree.get_all_features : the same measures as floats.

Examples
--------
""" + _BUILD + """>>> report = dict(tree.get_tree_statistics())
>>> len(report), report["Tree Depth (min/avg/max)"], report["Time Range"]
(20, '0/1.20/2', '1970-01-01 00:00:00 → 1970-01-01 00:05:00')
""",
    "PriceTree.get_all_features": """Every measure as floats, grouped in seven dicts.

Returns
-------
dict of str to dict of str to float
    Keys "structure", "distribution", "balance", "path_tree", "shape", "efficiency" and "data";
    each inner dict maps the property names of its group to their values as floats. "data" holds
    "total_volume", "avg_volume_per_node", "min_price", "max_price", "earliest_time" and
    "latest_time".

Notes
-----
O(nodes) time. Handy to build a feature row per stock and day:
``pandas.json_normalize(tree.get_all_features())``.

See Also
--------
PriceTree.get_tree_statistics : the same measures as formatted text.

Examples
--------
""" + _BUILD + """>>> features = tree.get_all_features()
>>> list(features)
['structure', 'distribution', 'balance', 'path_tree', 'shape', 'efficiency', 'data']
>>> features["data"]["latest_time"], features["efficiency"]["diameter"]
(300.0, 4.0)
""",
}
ENTRIES.update({f"PriceTree.{row[0]}": _property_entry(*row) for row in _PROPERTIES})
