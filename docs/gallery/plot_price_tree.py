"""
A price tree
============

`PriceTree` keys a day's trades by price: lower prices go left, equal or higher prices right, and
a run of consecutive trades at one price becomes one node. The tree is drawn from
`PriceTree.get_visualization_data`: nodes sit at their depth, ordered left to right as the tree
orders them (an in-order walk, so by price), and are coloured by their share of the day's volume.
"""
import matplotlib.pyplot as plt
import numpy as np

import lumora

rng = np.random.default_rng(7)
n = 60
times = (9 * 3600 + 30 * 60 + np.cumsum(rng.integers(5, 60, n))).astype(np.int64)
prices = np.round(10.0 + np.cumsum(rng.choice([-0.02, -0.01, 0.0, 0.01, 0.02], n)), 2)
volumes = rng.choice([100.0, 200.0, 500.0, 1000.0], n)

tree = lumora.PriceTree()
tree.build_tree(times, prices, volumes)
nodes, edges = tree.get_visualization_data()

# Node ids spell the path from the root ("0", "0L", "0LR", ...): the depth is the path length,
# and an in-order walk gives each node its horizontal place.
labels = dict(nodes)
children = {}
for parent, child in edges:
    children.setdefault(parent, {})[child[-1]] = child

order = []
stack, node = [], "0"
while stack or node is not None:
    while node is not None:
        stack.append(node)
        node = children.get(node, {}).get("L")
    node = stack.pop()
    order.append(node)
    node = children.get(node, {}).get("R")
x = {node_id: i for i, node_id in enumerate(order)}
depth = {node_id: len(node_id) - 1 for node_id in labels}


def field(label, name):
    line = next(part for part in label.split("\n") if part.startswith(name))
    return float(line.split(": ")[1].rstrip("%"))


share = np.array([field(labels[node_id], "Prob") for node_id in order])
price = [field(labels[node_id], "Price") for node_id in order]

fig, ax = plt.subplots(figsize=(10, 5.5), layout="constrained")
for parent, child in edges:
    ax.plot([x[parent], x[child]], [depth[parent], depth[child]], color="0.6", lw=1, zorder=1)
points = ax.scatter([x[i] for i in order], [depth[i] for i in order], c=share, s=260,
                    cmap="viridis", edgecolor="black", zorder=2)
for node_id, p in zip(order, price):
    ax.annotate(f"{p:.2f}", (x[node_id], depth[node_id]), xytext=(0, -17),
                textcoords="offset points", ha="center", fontsize=7)
ax.invert_yaxis()
ax.set_xlabel("in-order position (lower price to the left)")
ax.set_ylabel("depth (root = 0)")
ax.set_title(f"Price tree of {n} trades: {tree.total_nodes} nodes, max depth {tree.max_depth}, "
             f"diameter {tree.diameter}")
fig.colorbar(points, ax=ax, label="share of the day's volume (%)")
plt.show()
