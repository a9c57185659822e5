"""The price tree and the text similarity functions against the plain-Python versions a user
would write instead."""
import re

import numpy as np

import lumora
from harness import compare, timed

EPS = 2.220446049250313e-16


# --- price tree ---------------------------------------------------------------------------------


class Node:
    __slots__ = ("price", "volume", "time", "left", "right")

    def __init__(self, price, volume, time):
        self.price, self.volume, self.time = price, volume, time
        self.left = self.right = None


def python_build(times, prices, volumes):
    """Merges runs of equal prices and inserts by walking from the root, as the tree does."""
    times, prices, volumes = times.tolist(), prices.tolist(), volumes.tolist()
    root = Node(prices[0], volumes[0], times[0])
    previous, cached = prices[0], None
    for p, v, t in zip(prices[1:], volumes[1:], times[1:]):
        if cached is not None and abs(previous - p) < EPS:
            cached.volume += v
            cached.time = min(cached.time, t)
        else:
            new, at = Node(p, v, t), root
            while True:
                if p < at.price:
                    if at.left is None:
                        at.left = new
                        break
                    at = at.left
                else:
                    if at.right is None:
                        at.right = new
                        break
                    at = at.right
            cached = new
        previous = p
    return root


def trading_day(rng, n):
    """A random walk on a 0.01 grid that visits a few thousand price levels, with runs of
    trades at one price."""
    steps = rng.choice([-3, -2, -1, 0, 0, 0, 0, 1, 2, 3], n)
    prices = np.round(50.0 + np.cumsum(steps) * 0.01, 2)
    times = 1_700_000_000 + np.sort(rng.integers(0, 4 * 3600, n)).astype(np.int64)
    volumes = rng.integers(1, 50, n) * 100.0
    return times, prices, volumes


def build_with_lumora(times, prices, volumes):
    tree = lumora.PriceTree()
    tree.build_tree(times, prices, volumes)
    return tree


def bench_tree():
    rng = np.random.default_rng(0)
    times, prices, volumes = trading_day(rng, 1_000_000)
    print(f"  (1e6 trades: {len(np.unique(prices))} price levels, "
          f"{build_with_lumora(times, prices, volumes).total_nodes} nodes)")
    timed("PriceTree.build_tree 1e6 trades", lambda: build_with_lumora(times, prices, volumes))
    k = 100_000
    compare("PriceTree.build_tree 1e5 trades", lambda: build_with_lumora(times[:k], prices[:k],
                                                                          volumes[:k]),
            lambda: python_build(times[:k], prices[:k], volumes[:k]), "plain Python", repeat=3)

    n = 100_000
    chain_t, chain_p, chain_v = np.arange(n, dtype=np.int64), np.arange(n, dtype=np.float64), np.ones(n)
    timed("PriceTree.build_tree 1e5-level sorted chain",
          lambda: build_with_lumora(chain_t, chain_p, chain_v))
    m = 5_000  # the walk from the root makes a sorted build quadratic in plain Python
    compare("PriceTree.build_tree 5e3-level sorted chain",
            lambda: build_with_lumora(chain_t[:m], chain_p[:m], chain_v[:m]),
            lambda: python_build(chain_t[:m], chain_p[:m], chain_v[:m]), "plain Python", repeat=3)
    tree = build_with_lumora(times, prices, volumes)
    timed("PriceTree reads: statistics + features", lambda: (tree.get_tree_statistics(),
                                                              tree.get_all_features()))


# --- text ---------------------------------------------------------------------------------------

WHITESPACE = re.compile("[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def python_words(text):
    kept = "".join(c for c in text if c.isalnum() or c.isspace())
    return set(w for w in WHITESPACE.split(kept) if w)


def python_jaccard(a, b):
    sa, sb = python_words(a), python_words(b)
    union = len(sa | sb)
    return len(sa & sb) / union if union else 0.0


def python_edit_distance(a, b):
    return len(python_words(a) ^ python_words(b))


VOCABULARY = ("the market opened higher as demand for chips rose while bank shares fell and "
              "oil prices slipped after the report 2024 Q3 revenue beat estimates, analysts said; "
              "营收 增长 市场 预期 利润").split()


def sentence_pairs(rng, count):
    pairs = []
    for _ in range(count):
        a = " ".join(rng.choice(VOCABULARY, rng.integers(8, 20)))
        b = " ".join(rng.choice(VOCABULARY, rng.integers(8, 20)))
        pairs.append((a + ".", b + "!"))
    return pairs


def bench_text():
    pairs = sentence_pairs(np.random.default_rng(1), 10_000)
    compare("jaccard_similarity 1e4 pairs",
            lambda: [lumora.jaccard_similarity(a, b) for a, b in pairs],
            lambda: [python_jaccard(a, b) for a, b in pairs], "plain Python")
    compare("min_word_edit_distance 1e4 pairs",
            lambda: [lumora.min_word_edit_distance(a, b) for a, b in pairs],
            lambda: [python_edit_distance(a, b) for a, b in pairs], "plain Python")
    sentences = [a for a, _ in pairs[:2000]]
    timed("vectorize_sentences_list 2e3 sentences",
          lambda: lumora.vectorize_sentences_list(sentences))


def main():
    bench_tree()
    bench_text()


if __name__ == "__main__":
    main()
