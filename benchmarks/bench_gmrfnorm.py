"""Speed of corvel.gmrfnorm against a plain numpy/SciPy implementation.

The plain implementation below follows the scaling algorithm step by step
(dense pattern matrix, per-component SVD null space, Cholesky against the
identity).  Both run in the same process on the same inputs; the script
prints the median time of each, their ratio and the largest relative
difference of the results, and exits with status 1 when a case disagrees or
misses its speed target.

    python benchmarks/bench_gmrfnorm.py [--repeat N]
"""

import argparse
import math
import statistics
import sys
import time

import numpy as np
import scipy.linalg as la
import scipy.sparse as sp

from corvel.gmrfnorm import gmrfnorm_internal

EPS = math.sqrt(np.finfo(float).eps)


# ---- plain implementation ---------------------------------------------------

def plain_to_dense(Q):
    return Q.toarray() if sp.issparse(Q) else np.asarray(Q, dtype=float)


def plain_components(Q):
    A = plain_to_dense(Q)
    n = A.shape[0]
    B = (np.abs(A) > 0).astype(np.int8)
    np.fill_diagonal(B, 0)
    seen = np.zeros(n, dtype=bool)
    comps = []
    for s in range(n):
        if seen[s]:
            continue
        stack, nodes = [s], [s]
        seen[s] = True
        while stack:
            u = stack.pop()
            for v in np.nonzero(B[u])[0]:
                if not seen[v]:
                    seen[v] = True
                    stack.append(v)
                    nodes.append(v)
        comps.append(np.array(sorted(nodes), dtype=np.int64))
    return comps


def plain_nullspace(A, rtol=1e-12):
    if A.size == 0 or A.shape[0] == 0:
        return np.eye(A.shape[1], dtype=float)
    _, s, Vh = np.linalg.svd(A, full_matrices=True)
    rank = int((s > rtol * s.max()).sum())
    return Vh[rank:].T


def plain_scaling(Q, constr=None, eps=EPS):
    Qd = plain_to_dense(Q).copy()
    n_all = Qd.shape[0]
    marg_var = np.zeros(n_all, dtype=float)
    for comp in plain_components(Qd):
        ix = np.ix_(comp, comp)
        QQ = Qd[ix]
        n = QQ.shape[0]
        if n == 1:
            QQ[0, 0] = 1.0
            marg_var[comp] = 1.0
            Qd[ix] = QQ
            continue
        if constr is not None and "A" in constr and constr["A"] is not None:
            Ac = np.asarray(constr["A"], dtype=float)[:, comp]
            A = Ac[np.where(np.abs(Ac).sum(axis=1) > 0)[0]]
        else:
            A = np.zeros((0, n), dtype=float)
        U = plain_nullspace(A)
        lam = float(np.max(np.diag(QQ)))
        R = U.T @ (QQ + (lam * eps) * np.eye(n)) @ U
        try:
            Sinv = la.cho_solve(la.cho_factor(R, lower=True), np.eye(R.shape[0]))
        except la.LinAlgError:
            Sinv = np.linalg.inv(R)
        mvar = np.sum(U * (U @ Sinv), axis=1)
        fac = math.exp(np.mean(np.log(mvar)))
        Qd[ix] = fac * QQ
        marg_var[comp] = mvar / fac
    return {"Q": Qd, "var": marg_var}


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
    # cond(R) ~ 1.6e6 here: the plain implementation itself is off by about
    # 1.4e-9 from the closed-form variances (the native result by about 1e-12).
    yield "A", "RW1 n=2000, dense, sum-to-zero", rw1(2000), {"A": np.ones((1, 2000))}, 5.0, 1e-8
    yield "B", "40x40 lattice n=1600, sum-to-zero", lattice(40, 40), {"A": np.ones((1, 1600))}, 5.0, 1e-9
    yield ("C", "300 x 5-node blocks + 500 isolated, sum-to-zero", small_components(),
           {"A": np.ones((1, 2000))}, 5.0, 1e-9)
    # Intrinsic and unconstrained: the variances hold the 1/jitter direction,
    # so both sides are only as accurate as cond(Q + jitter) allows.
    yield "D", "RW1 n=5000, scipy.sparse CSR, no constraint", sp.csr_matrix(rw1(5000)), None, 20.0, 1e-8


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
    print(f"{'case':4} {'plain [s]':>10} {'native [s]':>11} {'ratio':>8} {'target':>7} {'rel diff Q':>11} {'rel diff var':>13}  description")
    for name, text, Q, constr, target, rtol in cases():
        t_plain, ref = median_time(lambda: plain_scaling(Q, constr), args.repeat)
        t_native, got = median_time(lambda: gmrfnorm_internal(Q, constr), max(args.repeat, 5))
        ratio = t_plain / t_native
        dq = rel_diff(got["Q"], ref["Q"])
        dv = float(np.max(np.abs(got["var"] / ref["var"] - 1.0)))
        ok = ratio >= target and dq <= rtol and dv <= rtol
        failed |= not ok
        print(f"{name:4} {t_plain:10.4f} {t_native:11.4f} {ratio:7.1f}x {target:6.0f}x {dq:11.2e} {dv:13.2e}  {text}"
              + ("" if ok else "   <-- FAIL"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
