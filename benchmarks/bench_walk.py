"""Cost of the walk before numpy on nests whose levels share one list.

    x = [leaf]
    for _ in range(depth): x = [x, x]      # depth + 1 lists, 2**depth paths

For each depth and kind of leaf (plain floats, which the walk only checks;
numpy float64 scalars, whose lists it freezes into tuples), the script times
np.asarray(x, dtype=float) alone and two corvel functions that hand the same
x to numpy through the walk:

- binary.vesk_interpret_vector(x): np.asarray(x, dtype=np.float64), then a
  scan of the values;
- gmrfnorm.gmrfnorm(x): np.asarray(x, dtype=float), then its refusal of an
  array that is not a square matrix.

It prints the best time of each and the ratio corvel / numpy.  Target: the
walk costs no more than numpy's own conversion of the value, so each ratio
is at most 2; the script exits with status 1 when one is above.  The walk
reads each of the depth + 1 lists once, so the ratios stay near 1 (a walk
along every path, freezing float64 leaves, took 2.5 times numpy's own time).

    python benchmarks/bench_walk.py [--depths 20 22 24] [--repeat 3] [--max-gib 4]

numpy's conversion takes about 0.27 us and 64 bytes per path: 0.27 s and
90 MB at depth 20, 4.4 s and 1.1 GB at depth 24, four times as much per two
levels more (depth 30: 5 minutes and 70 GB).  Depths whose conversion would
need more than --max-gib are skipped.  A run of more than a second is not
repeated; the default run takes about 40 s.
"""

import argparse
import sys
import time

import numpy as np

from corvel import binary, gmrfnorm

BYTES_PER_PATH = 64
TARGET = 2.0


def nest(depth, leaf):
    x = [leaf]
    for _ in range(depth):
        x = [x, x]
    return x


def attempt(fn, x):
    try:
        fn(x)
    except ValueError:  # gmrfnorm's refusal of an array that is not a matrix
        pass


def best(fn, x, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        attempt(fn, x)
        times.append(time.perf_counter() - start)
        if times[-1] > 1.0:
            break
    return min(times)


SIDES = {
    "vesk_interpret_vector": binary.vesk_interpret_vector,
    "gmrfnorm": gmrfnorm.gmrfnorm,
}

LEAVES = {
    "float": 1.5,
    "np.float64": np.float64(1.5),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[20, 22, 24])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--max-gib", type=float, default=4.0)
    args = parser.parse_args()
    ok = True
    print(f"{'depth':>5s} {'leaf':11s} {'numpy s':>8s} {'function':22s} {'corvel s':>9s} {'ratio':>6s}")
    for depth in args.depths:
        need = BYTES_PER_PATH * 2**depth / 2**30
        if need > args.max_gib:
            print(f"{depth:5d} skipped: numpy's conversion needs about {need:.0f} GiB (--max-gib {args.max_gib:g})")
            continue
        for leaf_name, leaf in LEAVES.items():
            x = nest(depth, leaf)
            plain = best(lambda v: np.asarray(v, dtype=float), x, args.repeat)
            for name, fn in SIDES.items():
                ours = best(fn, x, args.repeat)
                ratio = ours / plain
                verdict = "ok" if ratio <= TARGET else "ABOVE TARGET"
                ok &= ratio <= TARGET
                print(f"{depth:5d} {leaf_name:11s} {plain:8.3f} {name:22s} {ours:9.3f} {ratio:6.2f} {verdict}",
                      flush=True)
    print(f"target: ratio <= {TARGET:g} (the walk's cost at most numpy's own)")
    print("all targets met" if ok else "some targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
