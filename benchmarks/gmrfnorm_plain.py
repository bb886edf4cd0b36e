"""Plain numpy/SciPy scaling of a precision matrix, step by step (dense
pattern matrix, per-component SVD null space, Cholesky against the identity,
numpy's inverse when the Cholesky factorisation fails).

The reference of the scaling's tests and the baseline of its benchmark; an
integer or boolean input is scaled in double precision.
"""

import math

import numpy as np
import scipy.linalg as la
import scipy.sparse as sp

EPS = math.sqrt(np.finfo(float).eps)


def to_dense(Q):
    return Q.toarray() if sp.issparse(Q) else np.asarray(Q, dtype=float)


def components(Q):
    A = to_dense(Q)
    B = (np.abs(A) > 0).astype(np.int8)
    np.fill_diagonal(B, 0)
    seen = np.zeros(A.shape[0], dtype=bool)
    comps = []
    for s in range(A.shape[0]):
        if seen[s]:
            continue
        stack, nodes = [s], [s]
        seen[s] = True
        while stack:
            for v in np.nonzero(B[stack.pop()])[0]:
                if not seen[v]:
                    seen[v] = True
                    stack.append(v)
                    nodes.append(v)
        comps.append(np.array(sorted(nodes), dtype=np.int64))
    return comps


def nullspace(A, rtol=1e-12):
    if A.size == 0 or A.shape[0] == 0:
        return np.eye(A.shape[1], dtype=float)
    _, s, Vh = np.linalg.svd(A, full_matrices=True)
    return Vh[int((s > rtol * s.max()).sum()):].T


def scaling(Q, constr=None, eps=EPS, use_scipy=True):
    """{"Q": scaled dense matrix, "var": variances after scaling}."""
    Qd = to_dense(Q).copy()
    if Qd.dtype.kind in "biu":
        Qd = Qd.astype(np.float64)
    marg_var = np.zeros(Qd.shape[0])
    for comp in components(Qd):
        ix = np.ix_(comp, comp)
        QQ = Qd[ix]
        n = QQ.shape[0]
        if n == 1:
            Qd[ix] = 1.0
            marg_var[comp] = 1.0
            continue
        A = np.zeros((0, n))
        if constr is not None and constr.get("A") is not None:
            Ac = np.asarray(constr["A"], dtype=float)[:, comp]
            A = Ac[np.where(np.abs(Ac).sum(axis=1) > 0)[0]]
        U = nullspace(A)
        lam = float(np.max(np.diag(QQ)))
        R = U.T @ (QQ + (lam * eps) * np.eye(n)) @ U
        if use_scipy:
            try:
                Sinv = la.cho_solve(la.cho_factor(R, lower=True), np.eye(R.shape[0]))
            except la.LinAlgError:
                Sinv = np.linalg.inv(R)
        else:
            Sinv = np.linalg.inv(R)
        mvar = np.sum(U * (U @ Sinv), axis=1)
        fac = math.exp(np.mean(np.log(mvar)))
        Qd[ix] = fac * QQ
        marg_var[comp] = mvar / fac
    return {"Q": Qd, "var": marg_var}
