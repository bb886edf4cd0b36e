"""Speed of corvel.gmrfnorm against a plain numpy/SciPy implementation.

The plain implementation (gmrfnorm_plain.py, also the reference of the
tests) follows the scaling algorithm step by step.  Both run in the same
process on the same inputs; the script prints the median time of each, their
ratio and the largest relative difference of the results, and exits with
status 1 when a case disagrees or misses its speed target.

    python benchmarks/bench_gmrfnorm.py [--repeat N]
"""

import argparse
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp

from corvel.gmrfnorm import gmrfnorm_internal
from gmrfnorm_plain import scaling as plain_scaling


# ---- cases ------------------------------------------------------------------

def rw1(n):
    Q = np.diag(np.r_[1.0, np.full(n - 2, 2.0), 1.0])
    i = np.arange(n - 1)
    Q[i, i + 1] = Q[i + 1, i] = -1.0
    return Q


def lattice(rows, cols):
    n = rows * cols
    Q = np.zeros((n, n))
    for r in range(rows):
        for c in range(cols):
            i = r * cols + c
            for rr, cc in ((r + 1, c), (r, c + 1)):
                if rr < rows and cc < cols:
                    j = rr * cols + cc
                    Q[i, j] = Q[j, i] = -1.0
    np.fill_diagonal(Q, -Q.sum(axis=1))
    return Q


def small_components(n_comp=300, size=5, isolated=500, seed=7):
    rng = np.random.default_rng(seed)
    n = n_comp * size + isolated
    Q = np.zeros((n, n))
    nodes = rng.permutation(n)
    for c in range(n_comp):
        idx = np.sort(nodes[c * size:(c + 1) * size])
        X = rng.standard_normal((size, size))
        Q[np.ix_(idx, idx)] = X @ X.T + size * np.eye(size)
    for i in nodes[n_comp * size:]:
        Q[i, i] = 1.0 + rng.random()
    return Q


def cases():
    """(name, text, Q, constr, target ratio to the plain implementation,
    largest ratio to the limit or None, relative tolerance)."""
    # cond(R) ~ 1.6e6 here: the plain implementation itself is off by about
    # 1.4e-9 from the closed-form variances (the native result by about 1e-12).
    yield "A", "RW1 n=2000, dense, sum-to-zero", rw1(2000), {"A": np.ones((1, 2000))}, 5.0, None, 1e-8
    yield "B", "40x40 lattice n=1600, sum-to-zero", lattice(40, 40), {"A": np.ones((1, 1600))}, 5.0, None, 1e-9
    # Small components: the call should cost about one copy of Q.
    yield ("C", "300 x 5-node blocks + 500 isolated, sum-to-zero", small_components(),
           {"A": np.ones((1, 2000))}, 8.0, 2.0, 1e-9)
    # Intrinsic and unconstrained: the variances hold the 1/jitter direction,
    # so both sides are only as accurate as cond(Q + jitter) allows.
    yield "D", "RW1 n=5000, scipy.sparse CSR, no constraint", sp.csr_matrix(rw1(5000)), None, 20.0, None, 1e-8


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def rel_diff(a, b):
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), np.finfo(float).tiny))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    failed = False
    # limit: the dense result alone, one Q.copy() (dense input) or
    # Q.toarray() (sparse input); "x limit" is the call's time over it.
    print(f"{'case':4} {'plain [s]':>10} {'native [s]':>11} {'ratio':>8} {'target':>7} {'limit [s]':>10} "
          f"{'x limit':>8} {'max':>5} {'rel diff Q':>11} {'rel diff var':>13}  description")
    for name, text, Q, constr, target, limit_max, rtol in cases():
        t_plain, ref = median_time(lambda: plain_scaling(Q, constr), args.repeat)
        t_native, got = median_time(lambda: gmrfnorm_internal(Q, constr), max(args.repeat, 5))
        t_limit, _ = median_time(Q.toarray if sp.issparse(Q) else Q.copy, max(args.repeat, 5))
        ratio = t_plain / t_native
        over = t_native / t_limit
        dq = rel_diff(got["Q"], ref["Q"])
        dv = float(np.max(np.abs(got["var"] / ref["var"] - 1.0)))
        ok = ratio >= target and dq <= rtol and dv <= rtol and (limit_max is None or over <= limit_max)
        failed |= not ok
        print(f"{name:4} {t_plain:10.4f} {t_native:11.4f} {ratio:7.1f}x {target:6.0f}x {t_limit:10.4f} {over:7.1f}x "
              f"{'-' if limit_max is None else f'{limit_max:.0f}x':>5} {dq:11.2e} {dv:13.2e}  {text}"
              + ("" if ok else "   <-- FAIL"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
