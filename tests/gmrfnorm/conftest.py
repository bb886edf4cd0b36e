"""Fixtures of the precision-matrix scaling tests.

`reference` is the plain numpy/SciPy transcription of the scaling algorithm
(dense, component by component) that the benchmark also runs; `mats` builds
the usual GMRF structures and their closed-form eigenpairs, which give an
oracle independent of both.
"""

import importlib.util
import pathlib
import types

import numpy as np
import pytest
import threadpoolctl


def _load_plain():
    # The benchmark's baseline, shared so that both compare with one text.
    path = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "gmrfnorm_plain.py"
    spec = importlib.util.spec_from_file_location("gmrfnorm_plain", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


plain = _load_plain()
EPS = plain.EPS
_components = plain.components
reference_scaling = plain.scaling


def rw1(n):
    Q = np.diag(np.r_[1.0, np.full(n - 2, 2.0), 1.0])
    i = np.arange(n - 1)
    Q[i, i + 1] = Q[i + 1, i] = -1.0
    return Q


def rw2(n):
    D = np.diff(np.eye(n), n=2, axis=0)
    return D.T @ D


def lattice(rows, cols):
    """Besag (first-order neighbour) structure on a rows x cols grid."""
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


def lattice3(k):
    """Besag structure on a k x k x k grid."""
    L = lattice(k, 1)
    I = np.eye(k)
    return np.kron(np.kron(L, I), I) + np.kron(np.kron(I, L), I) + np.kron(np.kron(I, I), L)


def random_spd(n, seed=0, density=1.0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, n)) * (rng.random((n, n)) < density)
    return X @ X.T + n * np.eye(n)


def block_diag(*blocks):
    n = sum(b.shape[0] for b in blocks)
    Q = np.zeros((n, n))
    at = 0
    for b in blocks:
        Q[at:at + b.shape[0], at:at + b.shape[0]] = b
        at += b.shape[0]
    return Q


def path_modes(n):
    """Closed-form eigenpairs of the RW1 structure: 4 sin^2(pi k / 2n) and
    orthonormal cosine vectors."""
    k = np.arange(n)
    lam = 4.0 * np.sin(np.pi * k / (2 * n)) ** 2
    V = np.cos(np.pi * np.outer(np.arange(n) + 0.5, k) / n)
    return lam, V / np.sqrt((V ** 2).sum(axis=0))


def lattice_modes(rows, cols):
    lr, Vr = path_modes(rows)
    lc, Vc = path_modes(cols)
    lam = (lr[:, None] + lc[None, :]).ravel()
    V = np.einsum("ra,cb->rcab", Vr, Vc).reshape(rows * cols, rows * cols)
    return lam, V


def lattice3_modes(k):
    lam, V = path_modes(k)
    lam3 = (lam[:, None, None] + lam[None, :, None] + lam[None, None, :]).ravel()
    return lam3, np.einsum("ia,jb,kc->ijkabc", V, V, V).reshape(k ** 3, k ** 3)


def sum_to_zero_variances(modes, delta):
    """Variances of an intrinsic field whose null space is the constants,
    under a sum-to-zero constraint and jitter delta: the pseudo-inverse of
    Q + delta I, summed over the non-constant modes (positive terms only)."""
    lam, V = modes
    order = np.argsort(lam)[1:]
    return (V[:, order] ** 2 / (lam[order] + delta)).sum(axis=1)


def bordered_variances(QQ, A, eps=EPS):
    """Variances of one component from the inverse of the bordered system
    [[M, W^T], [W, 0]] (M = QQ + lam eps I, W an orthonormal basis of the
    rows of A): its leading block is U (U^T M U)^-1 U^T for any orthonormal
    null-space basis U, without forming one."""
    n = QQ.shape[0]
    M = QQ + QQ.diagonal().max() * eps * np.eye(n)
    A = np.zeros((0, n)) if A is None else A[np.abs(A).sum(axis=1) > 0]
    if A.shape[0]:
        _, s, Vh = np.linalg.svd(A, full_matrices=False)
        A = Vh[s > 1e-12 * s.max()]
    k = A.shape[0]
    K = np.block([[M, A.T], [A, np.zeros((k, k))]])
    return np.diag(np.linalg.inv(K))[:n]


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    """numpy and SciPy's BLAS on one thread in these tests: with more, numpy's
    inverse of an exactly singular block returns where one thread raises, so
    the outcome would hang on the machine's cores, and the reference's small
    dense products took seconds each on a busy machine (the native code uses
    no BLAS)."""
    with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
        yield


@pytest.fixture(scope="session")
def gm():
    import corvel.gmrfnorm

    return corvel.gmrfnorm


@pytest.fixture(scope="session")
def reference():
    return reference_scaling


@pytest.fixture(scope="session")
def mats():
    return types.SimpleNamespace(
        rw1=rw1, rw2=rw2, lattice=lattice, lattice3=lattice3, random_spd=random_spd, block_diag=block_diag,
        path_modes=path_modes, lattice_modes=lattice_modes, lattice3_modes=lattice3_modes, sum_to_zero_variances=sum_to_zero_variances,
        bordered_variances=bordered_variances, components=_components, EPS=EPS)


@pytest.fixture(params=["native", "rebound"])
def road(request, gm, monkeypatch):
    """Run a test on the native road and on the interpreter-level one (taken
    as soon as a helper is rebound, here to an equivalent wrapper)."""
    if request.param == "rebound":
        original = gm._rowwise_diag_of_USUt
        monkeypatch.setattr(gm, "_rowwise_diag_of_USUt", lambda U, Sinv: original(U, Sinv))
    return request.param
