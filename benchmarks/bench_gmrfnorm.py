"""Speed of corvel.gmrfnorm against a plain numpy/SciPy implementation.

The plain implementation (gmrfnorm_plain.py, also the reference of the
tests) follows the scaling algorithm step by step.  Both run in the same
process on the same inputs; the script prints the median time of each, their
ratio and the largest relative difference of the results, and exits with
status 1 when a case disagrees or misses its speed target.

    python benchmarks/bench_gmrfnorm.py [--repeat N] [--lattice3 20 30]
    python benchmarks/bench_gmrfnorm.py --kernels [--lattice3 20 30] [--lattice2 150]

The 3-D lattice cases compare the call's own work with one supernodal
factorisation of the same matrix (CHOLMOD through cvxopt, when installed).
The call runs on one thread; CHOLMOD's dense kernels use as many as the BLAS
is given (OPENBLAS_NUM_THREADS=1 compares like with like).

--kernels times the whole call with each build of the supernodal kernels
(AVX2 with FMA, and the baseline one that CORVEL_BASELINE_KERNELS=1 picks),
each in its own process since the choice is made once at import, on the 3-D
lattices and on 2-D ones (--lattice2), all intrinsic with a sum-to-zero
constraint; it shows what the AVX2 build saves of the whole call and of the
call's own work, beside one supernodal factorisation.

On Linux the 3-D lattice cases run with transparent huge pages off for this
process (--thp keeps them): numpy asks for them on large arrays, and the
first write to each 2 MiB of a sparsely filled dense result then clears all
of it, in a time that swings with the fragmentation of the machine's memory
(Q.toarray() of the 30^3 lattice took 0.23 s without them, 0.7 to 16 s with
them, on one machine).  Every side of those comparisons runs under the same
setting; the other cases run under the system's.
"""

import argparse
import math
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


def lattice3(k):
    """Besag structure on a k x k x k lattice, CSR."""
    e = np.ones(k - 1)
    T = sp.diags([-e, -e], [-1, 1])
    I = sp.identity(k)
    A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocsr()
    return (A - sp.diags(np.asarray(A.sum(axis=1)).ravel())).tocsr()


def lattice3_sum_to_zero_variances(k, delta):
    """Closed-form variances of the k^3 lattice under a sum-to-zero
    constraint with jitter delta: the modes are products of the path's
    cosine modes, so the sum over them is three small tensor contractions."""
    j = np.arange(k)
    lam = 4.0 * np.sin(np.pi * j / (2 * k)) ** 2
    V = np.cos(np.pi * np.outer(j + 0.5, j) / k)
    W = (V / np.sqrt((V ** 2).sum(axis=0))) ** 2
    L = lam[:, None, None] + lam[None, :, None] + lam[None, None, :] + delta
    T = 1.0 / L
    T[0, 0, 0] = 0.0
    return np.einsum("ia,jb,kc,abc->ijk", W, W, W, T, optimize=True).ravel()


def lattice2(k):
    """Besag structure on a k x k lattice, CSR."""
    e = np.ones(k - 1)
    T = sp.diags([-e, -e], [-1, 1])
    I = sp.identity(k)
    A = (sp.kron(T, I) + sp.kron(I, T)).tocsr()
    return (A - sp.diags(np.asarray(A.sum(axis=1)).ravel())).tocsr()


def supernodal_factorisation(M):
    """Seconds of one supernodal Cholesky factorisation (CHOLMOD, through
    cvxopt when it is installed; never a dependency of the package), or
    None."""
    try:
        import cvxopt
        import cvxopt.cholmod as cholmod
    except ImportError:
        return None
    C = M.tocoo()
    S = cvxopt.spmatrix(C.data, C.row.astype(int), C.col.astype(int), C.shape)
    cholmod.options["supernodal"] = 2
    t0 = time.perf_counter()
    F = cholmod.symbolic(S, uplo="L")
    cholmod.numeric(S, F)
    return time.perf_counter() - t0


def high_fill(ks, repeat, eps=1.4901161193847656e-08):
    """3-D lattices, intrinsic, sum-to-zero, CSR: the call's own work (all but
    filling the dense result) against one supernodal factorisation of the
    jittered matrix, and the variances against their closed form."""
    failed = False
    print(f"\n{'case':9} {'call [s]':>9} {'toarray [s]':>12} {'own [s]':>8} {'supernodal [s]':>15} {'x':>6} "
          f"{'max':>4} {'rel err var':>12}")
    for k in ks:
        Q = lattice3(k)
        n = Q.shape[0]
        constr = {"A": np.ones((1, n))}
        t_call, out = median_time(lambda: gmrfnorm_internal(Q, constr), repeat)
        del out
        t_dense, D = median_time(Q.toarray, repeat)
        del D
        out = gmrfnorm_internal(Q, constr)
        mvar = lattice3_sum_to_zero_variances(k, Q.diagonal().max() * eps)
        err = float(np.max(np.abs(out["var"] / (mvar / math.exp(np.mean(np.log(mvar)))) - 1.0)))
        del out
        own = t_call - t_dense
        t_ref = min(supernodal_factorisation(Q + Q.diagonal().max() * eps * sp.identity(n)) or np.inf
                    for _ in range(repeat))
        over = own / t_ref if np.isfinite(t_ref) else float("nan")
        ok = err <= 1e-9 and (not np.isfinite(t_ref) or over <= 3.0)
        failed |= not ok
        ref_text = f"{t_ref:15.4f}" if np.isfinite(t_ref) else f"{'(no cvxopt)':>15}"
        print(f"{f'3-D {k}^3':9} {t_call:9.3f} {t_dense:12.3f} {own:8.3f} {ref_text} {over:5.1f}x {'3x':>4} {err:12.2e}"
              + ("" if ok else "   <-- FAIL"))
    return failed


def lattice_case(name):
    dim, k = name.split(":")
    return lattice3(int(k)) if dim == "3" else lattice2(int(k))


def time_call_child(name, repeat):
    """In a child process: the kernel build that runs, and the median times
    of the call and of filling the dense result, as one line."""
    import corvel.gmrfnorm as gm
    Q = lattice_case(name)
    constr = {"A": np.ones((1, Q.shape[0]))}
    t_call, out = median_time(lambda: gmrfnorm_internal(Q, constr), repeat)
    del out
    t_dense, D = median_time(Q.toarray, repeat)
    del D
    print(gm._KERNELS, t_call, t_dense)


def compare_kernels(names, repeat, thp):
    """The whole call with the AVX2 and the baseline kernels, each build in a
    fresh process; the own work is the call less filling the dense result."""
    import os
    import subprocess
    print(f"{'case':10} {'kernels':9} {'call [s]':>9} {'own [s]':>8} {'supernodal [s]':>15} "
          f"{'saved [s]':>10} {'of call':>8} {'of own':>7}")
    for name in names:
        Q = lattice_case(name)
        n = Q.shape[0]
        t_ref = min(supernodal_factorisation(Q + Q.diagonal().max() * 1.4901161193847656e-08 * sp.identity(n))
                    or np.inf for _ in range(repeat))
        del Q
        ref_text = f"{t_ref:15.4f}" if np.isfinite(t_ref) else f"{'(no cvxopt)':>15}"
        rows = {}
        for build, env in (("avx2", {}), ("baseline", {"CORVEL_BASELINE_KERNELS": "1"})):
            argv = [sys.executable, __file__, "--time-call", name, "--repeat", str(repeat)] + (["--thp"] if thp else [])
            out = subprocess.run(argv, env={**os.environ, **env}, capture_output=True, text=True, check=True)
            ran, t_call, t_dense = out.stdout.split()
            rows[build] = (ran, float(t_call), float(t_call) - float(t_dense))
        saved = rows["baseline"][1] - rows["avx2"][1]
        saved_own = rows["baseline"][2] - rows["avx2"][2]
        label = f"{'3-D' if name[0] == '3' else '2-D'} {name[2:]}^{name[0]}"
        for build, (ran, t_call, own) in rows.items():
            tail = (f" {saved:10.3f} {saved / rows['baseline'][1]:7.1%} {saved_own / rows['baseline'][2]:7.1%}"
                    if build == "baseline" else "")
            print(f"{label:10} {ran:9} {t_call:9.3f} {own:8.3f} {ref_text} {tail}")
            label = ""


def set_transparent_huge_pages(enabled):
    """Linux: turn transparent huge pages on or off for this process; True
    when the setting took."""
    try:
        import ctypes
        PR_SET_THP_DISABLE = 41
        return ctypes.CDLL(None).prctl(PR_SET_THP_DISABLE, 0 if enabled else 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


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
    parser.add_argument("--lattice3", type=int, nargs="*", default=[20],
                        help="edge lengths of the 3-D lattice cases (30 needs about 12 GB)")
    parser.add_argument("--thp", action="store_true",
                        help="keep transparent huge pages (they are turned off for this process by default)")
    parser.add_argument("--kernels", action="store_true",
                        help="compare the AVX2 and the baseline builds of the supernodal kernels")
    parser.add_argument("--lattice2", type=int, nargs="*", default=[150],
                        help="edge lengths of the 2-D lattice cases of --kernels")
    parser.add_argument("--time-call", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.time_call:
        if not args.thp:
            set_transparent_huge_pages(False)
        time_call_child(args.time_call, args.repeat)
        return 0
    if args.kernels:
        compare_kernels([f"3:{k}" for k in args.lattice3] + [f"2:{k}" for k in args.lattice2], args.repeat, args.thp)
        return 0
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
    if args.lattice3:
        thp_off = not args.thp and set_transparent_huge_pages(False)
        print("\ntransparent huge pages: " + ("off for the 3-D cases" if thp_off else "as the system sets them"))
        try:
            failed |= high_fill(args.lattice3, args.repeat)
        finally:
            if thp_off:
                set_transparent_huge_pages(True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
