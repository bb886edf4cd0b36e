"""Module values, signatures, docstrings and argument handling."""

import json
import math
import subprocess
import sys
import typing

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse

Q2 = [[2.0, -1.0], [-1.0, 2.0]]


def test_module_values(gm):
    assert gm.math is math
    assert gm.np is np
    assert gm.sp is scipy.sparse and gm.la is scipy.linalg
    assert gm.HAVE_SCIPY is True
    assert (gm.Dict, gm.List, gm.Optional, gm.Union) == (typing.Dict, typing.List, typing.Optional, typing.Union)
    assert gm.__doc__ is None


WITHOUT_SCIPY = """
import json, sys
sys.modules[sys.argv[1]] = None
import numpy as np
import corvel.gmrfnorm as gm
Q = np.array([[2.0, 5.0, 0.0], [0.5, 2.0, 9.0], [0.0, -1.0, 3.0]])
out = {"values": [gm.HAVE_SCIPY, gm.sp, gm.la], "native": gm.gmrfnorm_internal(Q, None, 1e-6)["var"].tolist()}
original = gm._rowwise_diag_of_USUt
gm._rowwise_diag_of_USUt = lambda U, Sinv: original(U, Sinv)
out["rebound"] = gm.gmrfnorm_internal(Q, None, 1e-6)["var"].tolist()
print(json.dumps(out))
"""


@pytest.mark.parametrize("missing", ["scipy.sparse", "scipy.linalg"])
def test_start_up_without_scipy(missing):
    run = subprocess.run([sys.executable, "-c", WITHOUT_SCIPY, missing], capture_output=True, text=True, check=True)
    out = json.loads(run.stdout)
    assert out["values"] == [False, None, None]
    # Without the Cholesky factorisation the plain inverse reads both
    # triangles of an asymmetric block.
    Q = np.array([[2.0, 5.0, 0.0], [0.5, 2.0, 9.0], [0.0, -1.0, 3.0]])
    mvar = np.diag(np.linalg.inv(Q + 3e-6 * np.eye(3)))
    expected = mvar / math.exp(np.mean(np.log(mvar)))
    np.testing.assert_allclose(out["native"], expected, rtol=1e-12)
    np.testing.assert_allclose(out["rebound"], expected, rtol=1e-12)


@pytest.mark.parametrize("name", ["gmrfnorm_internal", "gmrfnorm"])
def test_default_jitter(gm, name):
    fn = getattr(gm, name)
    assert fn.__defaults__ == (None, 2.0 ** -26)
    assert type(fn.__defaults__[1]) is float
    assert fn.__defaults__[1] == math.sqrt(np.finfo(float).eps)


SIGNATURES = [
    ("_to_dense", "(Q: \"Union[np.ndarray, 'sp.spmatrix']\") -> 'np.ndarray'"),
    ("_connected_components_from_Q", "(Q: \"Union[np.ndarray, 'sp.spmatrix']\") -> 'List[np.ndarray]'"),
    ("_nullspace", "(A: 'np.ndarray', rtol: 'float' = 1e-12) -> 'np.ndarray'"),
    ("_rowwise_diag_of_USUt", "(U: 'np.ndarray', Sinv: 'np.ndarray') -> 'np.ndarray'"),
    ("gmrfnorm_internal", "(Q: \"Union[np.ndarray, 'sp.spmatrix']\", constr: 'Optional[Dict[str, np.ndarray]]' = None, "
                          "eps: 'float' = 1.4901161193847656e-08) -> 'Dict[str, object]'"),
    ("gmrfnorm", "(Q: \"Union[np.ndarray, 'sp.spmatrix']\", constr: 'Optional[Dict[str, np.ndarray]]' = None, "
                 "eps: 'float' = 1.4901161193847656e-08) -> \"Union[np.ndarray, 'sp.spmatrix']\""),
]


DOCS = {
    "gmrfnorm_internal": "\n    Python version of vesk.scale.model.internal(Q, constr, eps)\n"
                         "    Returns: dict(Q=<scaled dense Q>, var=<per-node marginal variances after scaling>)\n"
                         "    The scaling makes the geometric mean of the marg. variances = 1 "
                         "**in each connected component**.\n    ",
    "gmrfnorm": "\n    Python version of vesk.scale.model(Q, constr, eps) \u2192 returns scaled Q (dense ndarray).\n    ",
    "_connected_components_from_Q": "\n    Build an undirected graph from the sparsity pattern of Q (off-diagonals).\n"
                                    "    Return a list of node-index arrays, one per connected component.\n    ",
    "_nullspace": "\n    Orthonormal basis (columns) for the nullspace of A (rows are constraints).\n"
                  "    If A is empty, return I.\n    ",
    "_rowwise_diag_of_USUt": "diag(U S U^T) with S=Sinv given explicitly.",
    "_to_dense": None,
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings(gm, name):
    assert getattr(gm, name).__doc__ == DOCS[name]


class DictSub(dict):
    pass


@pytest.mark.parametrize("name", ["gmrfnorm_internal", "gmrfnorm"])
@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((Q2, None, 1e-8, 4), {}, TypeError, r"takes at most 3 positional arguments \(4 given\)"),
    ((), {}, TypeError, r"takes at least 1 positional argument \(0 given\)"),
    ((Q2,), {"jitter": 1.0}, TypeError, r"got an unexpected keyword argument 'jitter'"),
    ((Q2, None), {"constr": None}, TypeError, r"got multiple values for keyword argument 'constr'"),
    ((Q2, [[1.0, 1.0]]), {}, TypeError,
     r"^Argument 'constr' has incorrect type \(expected dict, got list\)$"),
    ((Q2, DictSub(A=None)), {}, TypeError, r"^Argument 'constr' has incorrect type \(expected dict, got DictSub\)"),
    ((Q2, None, "1e-8"), {}, TypeError, r"must be real number, not str"),
    # eps is converted before constr is looked at
    ((Q2, [1], None), {}, TypeError, r"must be real number, not NoneType"),
], ids=["too-many", "no-Q", "unknown-kw", "twice", "constr-list", "constr-subclass", "eps-str", "eps-first"])
def test_argument_errors(gm, name, args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        getattr(gm, name)(*args, **kwargs)


class Jitter:
    def __float__(self):
        return 1e-8


@pytest.mark.parametrize("eps", [1e-8, 0, 1, np.float32(1e-8), Jitter()], ids=["float", "int0", "int1", "np", "__float__"])
def test_eps_accepts_numbers(gm, reference, eps):
    got = gm.gmrfnorm_internal(Q2, None, eps)
    np.testing.assert_allclose(got["Q"], reference(np.array(Q2), None, float(eps))["Q"], rtol=1e-12)


def test_gmrfnorm_calls_internal_by_name(gm, monkeypatch):
    seen = []

    def fake(**kwargs):
        seen.append(kwargs)
        return {"Q": "scaled"}

    monkeypatch.setattr(gm, "gmrfnorm_internal", fake)
    assert gm.gmrfnorm(Q2, {}, 3) == "scaled"
    assert list(seen[0]) == ["Q", "constr", "eps"]
    assert seen[0]["Q"] is Q2 and seen[0]["constr"] == {}
    assert type(seen[0]["eps"]) is float and seen[0]["eps"] == 3.0


def test_gmrfnorm_is_the_Q_entry(gm, mats):
    Q = mats.lattice(4, 5)
    constr = {"A": np.ones((1, 20))}
    full = gm.gmrfnorm_internal(Q, constr, 1e-6)
    assert list(full) == ["Q", "var"]
    np.testing.assert_array_equal(gm.gmrfnorm(Q, constr, 1e-6), full["Q"])
