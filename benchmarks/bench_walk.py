"""Cost of the walk before numpy, against numpy's own conversion of the same value.

Two corvel functions hand a caller's value to numpy through the walk:

- binary.vesk_interpret_vector(x): np.asarray(x, dtype=np.float64), then a
  scan of the values;
- gmrfnorm.gmrfnorm(x): np.asarray(x, dtype=float), then the scaling of a
  square matrix (or its refusal of an array that is not one).

For each value the script times np.asarray(x, dtype=float) alone and each
function, in turns within the same run, and prints the best time of each and
the ratio corvel / numpy.  Target: the walk costs no more than numpy's own
conversion of the value, so each ratio is at most 2; the script exits with
status 1 when one is above.

The values, each with plain float and with numpy float64 items (the walk
only checks a value of plain numbers or numpy's number scalars; it freezes
the lists of any other into tuples):

- unshared rows: the precision matrix of a path of --side nodes (2 on the
  diagonal, -1 beside it), as a list of --side rows (list(row) of an array's
  rows gives numpy float64 items, row.tolist() floats), and the same values
  as one flat list;
- nests whose levels share one list:

      x = [leaf]
      for _ in range(depth): x = [x, x]      # depth + 1 lists, 2**depth paths

  The walk reads each of the depth + 1 lists once.  numpy's conversion takes
  about 0.27 us and 64 bytes per path: 0.27 s and 90 MB at depth 20, 4.4 s
  and 1.1 GB at depth 24, four times as much per two levels more.  Depths
  whose conversion would need more than --max-gib are skipped.

    python benchmarks/bench_walk.py [--side 1000] [--depths 20 22 24] [--repeat 5] [--max-gib 4]

A run of more than a second is not repeated; the default run takes about a
minute.
"""

import argparse
import sys
import time

import numpy as np

from corvel import binary, gmrfnorm

BYTES_PER_PATH = 64
TARGET = 2.0

SIDES = {
    "vesk_interpret_vector": binary.vesk_interpret_vector,
    "gmrfnorm": gmrfnorm.gmrfnorm,
}


def numpy_alone(x):
    return np.asarray(x, dtype=float)


def nest(depth, leaf):
    x = [leaf]
    for _ in range(depth):
        x = [x, x]
    return x


def path_precision(side):
    return 2.0 * np.eye(side) - np.eye(side, k=1) - np.eye(side, k=-1)


def unshared_values(side):
    q = path_precision(side)
    flat = q.ravel()
    return {
        f"{side}x{side} rows, float": [row.tolist() for row in q],
        f"{side}x{side} rows, np.float64": [list(row) for row in q],
        f"flat {side * side}, float": flat.tolist(),
        f"flat {side * side}, np.float64": list(flat),
    }


def shared_values(depths, max_gib):
    values = {}
    for depth in depths:
        need = BYTES_PER_PATH * 2**depth / 2**30
        if need > max_gib:
            print(f"depth {depth} skipped: numpy's conversion needs about {need:.0f} GiB (--max-gib {max_gib:g})")
            continue
        for leaf_name, leaf in (("float", 1.5), ("np.float64", np.float64(1.5))):
            values[f"nest of depth {depth}, {leaf_name}"] = lambda depth=depth, leaf=leaf: nest(depth, leaf)
    return values


def attempt(fn, x):
    try:
        fn(x)
    except ValueError:  # gmrfnorm's refusal of an array that is not a matrix
        pass


def best_times(fns, x, repeat):
    """The best time of each of fns on x, called in turns so that a change of
    the machine's load falls on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            attempt(fn, x)
            spent.append(time.perf_counter() - start)
        if max(spent[-1] for spent in times) > 1.0:
            break
    return [min(spent) for spent in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=1000)
    parser.add_argument("--depths", type=int, nargs="+", default=[20, 22, 24])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--max-gib", type=float, default=4.0)
    args = parser.parse_args()
    values = {name: (lambda v=v: v) for name, v in unshared_values(args.side).items()}
    values.update(shared_values(args.depths, args.max_gib))
    ok = True
    print(f"{'value':30s} {'numpy s':>8s} {'function':22s} {'corvel s':>9s} {'ratio':>6s}")
    for value_name, make in values.items():
        x = make()
        plain, *ours = best_times([numpy_alone, *SIDES.values()], x, args.repeat)
        for name, spent in zip(SIDES, ours):
            ratio = spent / plain
            verdict = "ok" if ratio <= TARGET else "ABOVE TARGET"
            ok &= ratio <= TARGET
            print(f"{value_name:30s} {plain:8.4f} {name:22s} {spent:9.4f} {ratio:6.2f} {verdict}", flush=True)
        del x
    print(f"target: ratio <= {TARGET:g} (the walk's cost at most numpy's own)")
    print("all targets met" if ok else "some targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
