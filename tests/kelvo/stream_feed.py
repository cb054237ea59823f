"""Feeding a stream to a receiver in chosen call sizes."""
import numpy as np


def run(r, x, sizes):
    """r.steps over consecutive slices of x of the given sizes; the outputs joined."""
    out, i = [], 0
    for s in sizes:
        out.append(r.steps(x[i:i + s]))
        i += s
    assert i == len(x)
    return np.concatenate(out)


def split(n, rng, lo=1, hi=5000):
    """Random call sizes in [lo, hi] adding up to n."""
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.integers(lo, hi + 1)))
    sizes[-1] -= sum(sizes) - n
    return [s for s in sizes if s > 0]
