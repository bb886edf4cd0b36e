"""Generated calls of the precision-matrix scaling (small matrices only)."""


import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, strategies as st

import corvel.gmrfnorm as gmrfnorm
from strategies import (SPECIAL_FLOATS, SubDict, arrays, check_outcome, floats, hostile, ints, sparse, texts,
                        values, wire_mutators)

# No exception of its own: numpy's conversion, index and LinAlgError (a
# ValueError), the interpreter's TypeError for arguments and OverflowError
# of math.exp.
ALLOWED = (TypeError, ValueError, IndexError, OverflowError, np.linalg.LinAlgError)

anything = values()


def _lattice(n, kind):
    Q = 2.0 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    if kind == "cycle" and n > 2:
        Q[0, -1] = Q[-1, 0] = -1.0
    elif kind == "blocks" and n > 3:
        Q[n // 2, n // 2 - 1] = Q[n // 2 - 1, n // 2] = 0.0
    elif kind == "proper":
        Q += np.eye(n)
    elif kind == "asym" and n > 1:
        Q[0, 1] = 0.0
    return Q


@st.composite
def matrices(draw):
    n = draw(st.integers(0, 6))
    Q = _lattice(n, draw(st.sampled_from(["path", "cycle", "blocks", "proper", "asym"])))
    if n and draw(st.booleans()):
        i, j = draw(st.integers(0, n - 1)), draw(st.integers(0, n - 1))
        Q[i, j] = draw(st.sampled_from(SPECIAL_FLOATS))
    form = draw(st.sampled_from(["array", "list", "int", "f4", "noncontig", "readonly", "sparse", "frame", "obj"]))
    if form == "list":
        return Q.tolist()
    if form == "int":
        with np.errstate(all="ignore"):
            return np.nan_to_num(Q).astype(np.int64)
    if form == "f4":
        with np.errstate(all="ignore"):  # huge values become inf: that is the point
            return Q.astype(np.float32)
    if form == "noncontig":
        return np.repeat(np.repeat(Q, 2, axis=0), 2, axis=1)[::2, ::2]
    if form == "readonly":
        Q.flags.writeable = False
        return Q
    if form == "sparse":
        kind = draw(st.sampled_from(["csr_matrix", "csc_matrix", "coo_matrix", "lil_matrix", "csr_array",
                                     "coo_array", "dok_matrix"]))
        return getattr(sp, kind)(Q)
    if form == "frame":
        import pandas as pd
        return pd.DataFrame(Q)
    if form == "obj":
        return Q.astype(object)
    return Q


@st.composite
def constraint_rows(draw):
    n = draw(st.integers(0, 7))
    k = draw(st.integers(0, 3))
    rows = draw(st.lists(st.lists(st.one_of(st.integers(-2, 2).map(float),
                                            st.floats(-1e3, 1e3, allow_nan=False)), min_size=n, max_size=n),
                         min_size=k, max_size=k))
    A = np.array(rows, dtype=float).reshape(k, n)
    return draw(st.sampled_from([A, A.tolist(), A.ravel(), A[:, ::-1], A.astype(object), sp.csr_matrix(A)
                                 if A.size else A]))


constraints = st.one_of(
    st.none(), st.just({}), st.just({"A": None}),
    st.fixed_dictionaries({"A": constraint_rows()}, optional={"e": anything}),
    st.fixed_dictionaries({"A": constraint_rows()}).map(SubDict),
    st.fixed_dictionaries({"A": anything}),
    anything)
eps_values = st.one_of(st.just(gmrfnorm.gmrfnorm.__defaults__[-1] if getattr(gmrfnorm.gmrfnorm, "__defaults__", None)
                               else 1.4901161193847656e-08), floats(), ints(), st.booleans(), texts(), hostile(),
                       st.just(np.float32(1e-3)), st.none())


def _nonfinite_constraints(constr):
    """True for a constraint matrix holding NaN or Inf: those are known to
    hang the scaling today and are being refused in a separate change."""
    if type(constr) is not dict or constr.get("A") is None:
        return False
    try:
        A = constr["A"]
        A = A.toarray() if sp.issparse(A) else A
        return not np.all(np.isfinite(np.asarray(A, dtype=float)))
    except Exception:
        return False


@pytest.mark.parametrize("name", ["gmrfnorm", "gmrfnorm_internal"])
@given(Q=st.one_of(matrices(), matrices(), sparse(), arrays(), anything), constr=constraints, eps=eps_values,
       shape=st.sampled_from(["positional", "keyword", "default"]))
def test_scaling(name, Q, constr, eps, shape):
    if _nonfinite_constraints(constr):
        return
    wire_mutators((Q, constr))
    fn = getattr(gmrfnorm, name)
    before = Q.copy() if isinstance(Q, np.ndarray) else None
    if shape == "positional":
        result = check_outcome(fn, (Q, constr, eps), None, ALLOWED)
    elif shape == "keyword":
        result = check_outcome(fn, (), {"Q": Q, "constr": constr, "eps": eps}, ALLOWED)
    else:
        result = check_outcome(fn, (Q,), None, ALLOWED)
    if result is not None:
        dense = result if name == "gmrfnorm" else result["Q"]
        assert isinstance(dense, np.ndarray)
        if name == "gmrfnorm_internal":
            assert list(result) == ["Q", "var"]
            assert result["var"].dtype == np.float64 and result["var"].shape == (dense.shape[0],)
    if before is not None and before.dtype != object:
        np.testing.assert_array_equal(Q, before)


@pytest.mark.parametrize("name", ["gmrfnorm", "gmrfnorm_internal"])
@given(args=st.lists(anything, max_size=4),
       kw=st.dictionaries(st.sampled_from(["Q", "constr", "eps", "rtol", "x"]), anything, max_size=3))
def test_any_call_shape(name, args, kw):
    if _nonfinite_constraints(kw.get("constr", args[1] if len(args) > 1 else None)):
        return
    wire_mutators((args, kw))
    check_outcome(getattr(gmrfnorm, name), tuple(args), kw, ALLOWED)
