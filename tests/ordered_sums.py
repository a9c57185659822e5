"""Sums for the bit-exact references: doubles added from left to right, the order the kernels
use. The built-in sum() compensates its rounding from Python 3.12 on, so it is no reference."""


def left_sum(values):
    total = 0.0
    for v in values:
        total += v
    return total
