"""Results of the scaling: edge cases, agreement with the plain algorithm and
with closed-form variances."""

import math
import re

import numpy as np
import pytest
import scipy.sparse as sp


def geomean(x):
    return math.exp(np.mean(np.log(x)))


@pytest.mark.parametrize("entry", [5.0, 0.0, -2.0, np.nan])
def test_single_node(gm, entry):
    out = gm.gmrfnorm_internal([[entry]], {"A": [[1.0]]})
    assert out["Q"].tolist() == [[1.0]] and out["var"].tolist() == [1.0]


def test_empty_matrix(gm):
    out = gm.gmrfnorm_internal(np.zeros((0, 0)))
    assert out["Q"].shape == (0, 0) and out["var"].shape == (0,)
    assert gm._connected_components_from_Q(np.zeros((0, 0))) == []


@pytest.mark.parametrize("constr", [None, {"A": np.ones((2, 4))}])
def test_no_off_diagonal_gives_identity(gm, constr):
    out = gm.gmrfnorm_internal(np.diag([3.0, -1.0, 0.0, 7.0]), constr)
    np.testing.assert_array_equal(out["Q"], np.eye(4))
    np.testing.assert_array_equal(out["var"], np.ones(4))


def test_two_blocks_scaled_separately(gm, mats):
    a, b = mats.rw1(6), mats.random_spd(4, seed=3)
    Q = mats.block_diag(a, b)
    out = gm.gmrfnorm_internal(Q)
    fa = out["Q"][0, 0] / a[0, 0]
    fb = out["Q"][6, 6] / b[0, 0]
    np.testing.assert_allclose(out["Q"][:6, :6], fa * a, rtol=1e-14)
    np.testing.assert_allclose(out["Q"][6:, 6:], fb * b, rtol=1e-14)
    assert not out["Q"][:6, 6:].any() and not out["Q"][6:, :6].any()
    assert geomean(out["var"][:6]) == pytest.approx(1.0, rel=1e-12)
    assert geomean(out["var"][6:]) == pytest.approx(1.0, rel=1e-12)
    # unconstrained: variances are the diagonal of (QQ + lam eps I)^-1
    lam = b.diagonal().max()
    mvar = np.diag(np.linalg.inv(b + lam * mats.EPS * np.eye(4)))
    np.testing.assert_allclose(out["var"][6:], mvar / geomean(mvar), rtol=1e-12)


ONES = [[1.0] * 5]


@pytest.mark.parametrize("constr,same_as", [
    (None, None), ({}, None), ({"A": None}, None), ({"e": [1.0]}, None), ({"A": np.zeros((2, 5))}, None),
    ({"A": [[np.nan, 1.0, 1.0, 1.0, 1.0]] + ONES}, ONES), ({"A": ONES, "e": [3.0]}, ONES),
], ids=["None", "empty", "A-None", "other-key", "zero-rows", "nan-row-dropped", "extra-key"])
def test_inactive_constraints(gm, mats, constr, same_as):
    Q = mats.random_spd(5, seed=1)
    expected = gm.gmrfnorm_internal(Q, None if same_as is None else {"A": same_as})
    out = gm.gmrfnorm_internal(Q, constr)
    np.testing.assert_array_equal(out["Q"], expected["Q"])
    np.testing.assert_array_equal(out["var"], expected["var"])


def test_global_row_constrains_each_component(gm, mats):
    a, b = mats.rw1(5), mats.lattice(3, 3)
    whole = gm.gmrfnorm_internal(mats.block_diag(a, b), {"A": np.ones((1, 14))})
    first = gm.gmrfnorm_internal(a, {"A": np.ones((1, 5))})
    second = gm.gmrfnorm_internal(b, {"A": np.ones((1, 9))})
    np.testing.assert_allclose(whole["var"], np.r_[first["var"], second["var"]], rtol=1e-13)
    np.testing.assert_allclose(whole["Q"][:5, :5], first["Q"], rtol=1e-13)


@pytest.mark.parametrize("Q,comps", [
    ([[1.0, 0.0], [1.0, 1.0]], [[0], [1]]),
    ([[1.0, 1.0], [0.0, 1.0]], [[0, 1]]),
    ([[1.0, 0, 0, 2.0], [0, 1, 0, 0], [0, 0, 1, 0], [2.0, 0, 0, 1]], [[0, 3], [1], [2]]),
    ([[1.0, np.nan], [np.nan, 1.0]], [[0], [1]]),
    ([[0.0, np.inf], [np.inf, 0.0]], [[0, 1]]),
    ([[5.0, 0.0], [0.0, 5.0]], [[0], [1]]),
], ids=["row-1-only", "row-0-only", "scattered", "nan-no-edge", "inf-edge", "self-loops"])
def test_components(gm, Q, comps):
    got = gm._connected_components_from_Q(np.array(Q))
    assert [c.tolist() for c in got] == comps
    assert all(c.dtype == np.int64 for c in got)


@pytest.mark.parametrize("make", [
    lambda Q: sp.csr_matrix(Q.astype(np.int8)),
    lambda Q: sp.csr_matrix(Q != 0),
    lambda Q: Q.astype(np.float32),
    lambda Q: np.frombuffer(b"\0" + Q.tobytes(), "f8", offset=1).reshape(Q.shape),
], ids=["sparse-int8", "sparse-bool", "float32", "unaligned"])
def test_components_of_other_element_types(gm, make):
    Q = np.array([[1.0, 0, 0, 0], [3, 1, 0, 0], [0, 0, 1, -2], [0, 0, 0, 1]])
    assert [c.tolist() for c in gm._connected_components_from_Q(make(Q))] == [[0], [1], [2, 3]]


def test_components_of_sparse_input_ignore_stored_zeros(gm):
    # (0, 1) and (1, 0) are stored zeros
    Q = sp.csr_matrix((np.array([1.0, 0.0, 0.0, 2.0, 1.0, 1.0, 2.0]), np.array([0, 1, 0, 1, 2, 1, 2]),
                       np.array([0, 2, 5, 7])), shape=(3, 3))
    assert [c.tolist() for c in gm._connected_components_from_Q(Q)] == [[0], [1, 2]]
    out = gm.gmrfnorm_internal(Q)
    assert out["Q"][0, 0] == 1.0 and out["var"][0] == 1.0


@pytest.mark.parametrize("make", [
    lambda Q: Q.tolist(),
    lambda Q: Q.astype(np.int64),
    lambda Q: np.asfortranarray(Q),
    lambda Q: np.frombuffer(b"\0" + Q.tobytes(), "f8", offset=1).reshape(Q.shape),
], ids=["nested-lists", "int-array", "fortran", "unaligned"])
def test_dense_inputs_are_double(gm, reference, mats, make):
    Q = mats.rw1(6) * 3
    out = gm.gmrfnorm_internal(make(Q), {"A": np.ones((1, 6))})
    assert out["Q"].dtype == np.float64 and out["var"].dtype == np.float64
    np.testing.assert_allclose(out["Q"], reference(Q, {"A": np.ones((1, 6))})["Q"], rtol=1e-12)


def test_sparse_float32_keeps_element_type(gm, reference, mats):
    Q = sp.csr_matrix(mats.lattice(3, 4).astype(np.float32))
    out = gm.gmrfnorm_internal(Q)
    assert out["Q"].dtype == np.float32 and out["var"].dtype == np.float64
    ref = reference(Q)
    np.testing.assert_allclose(out["Q"], ref["Q"], rtol=1e-6)
    np.testing.assert_allclose(out["var"], ref["var"], rtol=1e-12)


@pytest.mark.parametrize("make", [np.array, sp.csr_matrix, sp.coo_matrix], ids=["ndarray", "csr", "coo"])
def test_caller_matrix_untouched(gm, mats, make):
    Q = make(mats.lattice(3, 3))
    before = Q.copy()
    constr = {"A": np.ones((1, 9))}
    gm.gmrfnorm_internal(Q, constr)
    after = Q.toarray() if sp.issparse(Q) else Q
    np.testing.assert_array_equal(after, before.toarray() if sp.issparse(before) else before)
    np.testing.assert_array_equal(constr["A"], np.ones((1, 9)))


def test_without_scipy_same_results(gm, mats, monkeypatch):
    Q = mats.block_diag(mats.lattice(4, 4), mats.random_spd(6, seed=2), mats.rw1(60))
    constr = {"A": np.vstack([np.ones(82), np.r_[np.zeros(16), np.arange(66.0)]])}
    with_scipy = gm.gmrfnorm_internal(Q, constr)
    monkeypatch.setattr(gm, "HAVE_SCIPY", False)
    without = gm.gmrfnorm_internal(Q, constr)
    np.testing.assert_allclose(without["Q"], with_scipy["Q"], rtol=1e-10, atol=0)
    np.testing.assert_allclose(without["var"], with_scipy["var"], rtol=1e-10)


def _case(mats, name):
    n = 120
    ramp = np.linspace(-1.0, 1.0, n)
    rng = np.random.default_rng(5)
    return {
        # small components: the dense road
        "rw1-small-stz": (mats.rw1(8), {"A": np.ones((1, 8))}),
        "spd-small-2con": (mats.random_spd(10, seed=4), {"A": rng.standard_normal((2, 10))}),
        "spd-dense-150": (mats.random_spd(150, seed=6), {"A": rng.standard_normal((3, 150))}),
        # large sparse components: the sparse road
        "rw1-stz": (mats.rw1(n), {"A": np.ones((1, n))}),
        "rw2-two-constraints": (mats.rw2(n), {"A": np.vstack([np.ones(n), ramp])}),
        "lattice-stz": (mats.lattice(9, 11), {"A": np.ones((1, 99))}),
        "lattice-proper-free": (mats.lattice(9, 11) + 0.01 * np.eye(99), None),
        "proper-sparse-random-constraints": (mats.rw1(n) + 0.5 * np.eye(n), {"A": rng.standard_normal((4, n))}),
        "rw1-many-constraints": (mats.rw1(n), {"A": rng.standard_normal((30, n))}),
        "dependent-rows": (mats.rw1(n), {"A": np.vstack([np.ones(n), 2 * np.ones(n), ramp])}),
        "mixed": (mats.block_diag(mats.rw1(60), mats.random_spd(5, seed=7), np.eye(3), mats.lattice(7, 8)),
                  {"A": np.ones((1, 124))}),
        "rw1-eps0-stz": (mats.rw1(50), {"A": np.ones((1, 50))}),
        # high fill: supernodes of many columns
        "lattice3-two-constraints": (mats.lattice3(6), {"A": np.vstack([np.ones(216), np.linspace(-1.0, 1.0, 216)])}),
        "lattice3-proper-free": (mats.lattice3(6) + 0.1 * np.eye(216), None),
        "lattice3-eps0-stz": (mats.lattice3(6), {"A": np.ones((1, 216))}),
    }[name]


CASES = ["rw1-small-stz", "spd-small-2con", "spd-dense-150", "rw1-stz", "rw2-two-constraints", "lattice-stz",
         "lattice-proper-free", "proper-sparse-random-constraints", "rw1-many-constraints", "dependent-rows", "mixed",
         "rw1-eps0-stz", "lattice3-two-constraints", "lattice3-proper-free", "lattice3-eps0-stz"]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
@pytest.mark.parametrize("name", CASES)
def test_agrees_with_plain_algorithm(gm, reference, mats, name, sparse):
    Q, constr = _case(mats, name)
    eps = 0.0 if name.endswith("eps0-stz") else mats.EPS
    got = gm.gmrfnorm_internal(sp.csr_matrix(Q) if sparse else Q, constr, eps)
    ref = reference(Q, constr, eps)
    np.testing.assert_allclose(got["var"], ref["var"], rtol=1e-9)
    np.testing.assert_allclose(got["Q"], ref["Q"], rtol=1e-9, atol=1e-9 * np.abs(ref["Q"]).max())
    for comp in gm._connected_components_from_Q(Q):
        assert geomean(got["var"][comp]) == pytest.approx(1.0, rel=1e-12)


def _random_graph_laplacian(n, extra_edges, seed):
    """Intrinsic structure of a random recursive tree plus random edges: its
    elimination trees branch irregularly, so supernodes merge across
    children of every shape."""
    rng = np.random.default_rng(seed)
    rows = np.r_[np.arange(1, n), rng.integers(0, n, extra_edges)]
    cols = np.r_[[rng.integers(0, i) for i in range(1, n)], rng.integers(0, n, extra_edges)]
    W = sp.coo_matrix((np.ones(rows.size), (rows, cols)), shape=(n, n)).toarray()
    W = ((W + W.T) > 0).astype(float)
    np.fill_diagonal(W, 0.0)
    return np.diag(W.sum(axis=1)) - W


@pytest.mark.parametrize("extra_edges,kind", [(0, "sum-to-zero"), (150, "sum-to-zero"), (600, "two-constraints"),
                                              (600, "proper")])
def test_irregular_sparse_graphs_agree_with_plain_algorithm(gm, reference, mats, extra_edges, kind):
    n = 400
    Q = _random_graph_laplacian(n, extra_edges, seed=extra_edges)
    constr = {"sum-to-zero": {"A": np.ones((1, n))},
              "two-constraints": {"A": np.vstack([np.ones(n), np.random.default_rng(1).standard_normal(n)])},
              "proper": None}[kind]
    if kind == "proper":
        Q = Q + 0.1 * np.eye(n)
    got = gm.gmrfnorm_internal(sp.csr_matrix(Q), constr, mats.EPS)
    np.testing.assert_allclose(got["var"], reference(Q, constr, mats.EPS)["var"], rtol=1e-10)


def _oracle_case(mats, name):
    rng = np.random.default_rng(3)
    perm = rng.permutation(42)
    mixed = mats.block_diag(mats.rw1(15), np.array([[4.0]]), mats.lattice(4, 5), np.array([[0.0]]),
                            mats.random_spd(4, seed=3), np.array([[-2.0]]))
    partial = np.zeros((2, 60))
    partial[0, :10] = 1.0
    partial[1, 50:] = np.arange(1.0, 11.0)
    zero_on_first = np.zeros((2, 110))
    zero_on_first[0, :50] = 1.0
    zero_on_first[1, 50:] = np.linspace(-1.0, 1.0, 60)
    return {
        "rw2-80-two-constraints": (mats.rw2(80), np.vstack([np.ones(80), np.linspace(-1.0, 1.0, 80)])),
        "permuted-blocks-and-isolated": (mixed[np.ix_(perm, perm)], np.ones((1, 42))),
        "dense-spd-blocks": (mats.block_diag(mats.random_spd(12, seed=5), mats.random_spd(30, seed=6)),
                             rng.standard_normal((2, 42))),
        "constraint-on-part-of-component": (mats.rw1(60), partial),
        "row-zero-on-a-component": (mats.block_diag(mats.rw1(50), mats.lattice(6, 10)), zero_on_first),
    }[name]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
@pytest.mark.parametrize("name", ["rw2-80-two-constraints", "permuted-blocks-and-isolated", "dense-spd-blocks",
                                  "constraint-on-part-of-component", "row-zero-on-a-component"])
def test_matches_bordered_system(gm, mats, road, name, sparse):
    Q, A = _oracle_case(mats, name)
    out = gm.gmrfnorm_internal(sp.csr_matrix(Q) if sparse else Q, {"A": A})
    for comp in mats.components(Q):
        ix = np.ix_(comp, comp)
        if len(comp) == 1:
            assert out["var"][comp[0]] == 1.0 and out["Q"][ix] == 1.0
            continue
        mvar = mats.bordered_variances(Q[ix], A[:, comp])
        fac = geomean(mvar)
        # The oracle inverts the bordered system through LAPACK, whose rounding
        # on these ill-conditioned random walks moves with the BLAS build and
        # its thread count (up to about 1.3e-9 seen); the closed-form tests
        # above hold the scaling itself to 1e-9 and tighter.
        np.testing.assert_allclose(out["var"][comp], mvar / fac, rtol=5e-9)
        np.testing.assert_allclose(out["Q"][ix], fac * Q[ix], rtol=5e-9)


@pytest.mark.parametrize("make", [np.array, sp.csr_matrix], ids=["dense", "csr"])
def test_unconstrained_intrinsic(gm, reference, mats, make):
    # The variances hold the 1/jitter direction: any implementation is only
    # as accurate as cond(Q + jitter) ~ 1e8 allows.
    Q = mats.lattice(9, 11)
    got = gm.gmrfnorm_internal(make(Q))
    ref = reference(Q)
    np.testing.assert_allclose(got["var"], ref["var"], rtol=1e-7)
    np.testing.assert_allclose(got["Q"], ref["Q"], rtol=1e-7)


@pytest.mark.parametrize("shape", [("rw1", 40), ("rw1", 700), ("lattice", (6, 7)), ("lattice", (30, 30)),
                                   ("lattice3", 9), ("lattice3", 15)],
                         ids=["rw1-40", "rw1-700", "lattice-6x7", "lattice-30x30", "lattice-9x9x9",
                              "lattice-15x15x15"])
def test_sum_to_zero_matches_closed_form(gm, mats, shape):
    kind, size = shape
    if kind == "rw1":
        Q, modes = mats.rw1(size), mats.path_modes(size)
    elif kind == "lattice":
        Q, modes = mats.lattice(*size), mats.lattice_modes(*size)
    else:
        Q, modes = mats.lattice3(size), mats.lattice3_modes(size)
    n = Q.shape[0]
    mvar = mats.sum_to_zero_variances(modes, Q.diagonal().max() * mats.EPS)
    fac = geomean(mvar)
    out = gm.gmrfnorm_internal(Q, {"A": np.ones((1, n))})
    np.testing.assert_allclose(out["var"], mvar / fac, rtol=1e-11)
    np.testing.assert_allclose(out["Q"], fac * Q, rtol=1e-11, atol=0)


def test_cholesky_reads_lower_triangle(gm):
    # Without constraints R is the jittered block itself; only its lower
    # triangle enters the factorisation, the upper one is scaled unchanged.
    Q = np.array([[2.0, 5.0, 0.0], [0.5, 2.0, 9.0], [0.0, -1.0, 3.0]])
    lower = np.tril(Q) + np.tril(Q, -1).T
    mvar = np.diag(np.linalg.inv(lower + 3.0 * 1e-6 * np.eye(3)))
    out = gm.gmrfnorm_internal(Q, None, 1e-6)
    fac = geomean(mvar)
    np.testing.assert_allclose(out["var"], mvar / fac, rtol=1e-13)
    np.testing.assert_allclose(out["Q"], fac * Q, rtol=1e-13)


@pytest.mark.parametrize("n", [3, 60])
def test_asymmetric_block_with_constraint(gm, reference, mats, n):
    Q = mats.rw1(n) + np.diag(np.full(n - 1, 0.25), 1)
    constr = {"A": np.ones((1, n))}
    got = gm.gmrfnorm_internal(Q, constr)
    ref = reference(Q, constr)
    np.testing.assert_allclose(got["var"], ref["var"], rtol=1e-9)
    np.testing.assert_allclose(got["Q"], ref["Q"], rtol=1e-9)


def test_isolated_node_ignores_constraints(gm, mats):
    Q = mats.block_diag(mats.rw1(4), np.array([[9.0]]))
    out = gm.gmrfnorm_internal(Q, {"A": np.eye(5)[[4]]})
    assert out["Q"][4, 4] == 1.0 and out["var"][4] == 1.0


# ---- helpers ----------------------------------------------------------------

def test_nullspace_basis(gm):
    A = np.array([[1.0, 1.0, 1.0, 1.0], [2.0, 2.0, 2.0, 2.0], [0.0, 1.0, 0.0, -1.0]])
    U = gm._nullspace(A)
    assert U.shape == (4, 2)
    np.testing.assert_allclose(U.T @ U, np.eye(2), atol=1e-14)
    np.testing.assert_allclose(A @ U, 0.0, atol=1e-14)
    assert gm._nullspace(A, rtol=2.0).shape == (4, 4)   # nothing above the cut-off
    assert gm._nullspace(np.eye(3)).shape == (3, 0)


@pytest.mark.parametrize("A", [np.zeros((0, 3)), np.zeros((2, 0))], ids=["no-rows", "no-columns"])
def test_nullspace_of_empty_is_identity(gm, A):
    U = gm._nullspace(A)
    np.testing.assert_array_equal(U, np.eye(A.shape[1]))
    assert U.dtype == np.float64


def test_rowwise_diag(gm):
    rng = np.random.default_rng(0)
    U, S = rng.standard_normal((5, 3)), rng.standard_normal((3, 3))
    np.testing.assert_allclose(gm._rowwise_diag_of_USUt(U, S), np.diag(U @ S @ U.T), rtol=1e-13)


def test_to_dense(gm):
    Q = np.arange(4.0).reshape(2, 2)
    assert gm._to_dense(Q) is Q
    assert gm._to_dense([[1, 2], [3, 4]]).dtype == np.float64
    sparse = gm._to_dense(sp.csr_matrix(np.array([[1, 0], [0, 2]], dtype=np.int32)))
    assert sparse.dtype == np.int32 and sparse.tolist() == [[1, 0], [0, 2]]


def test_concurrent_calls_match_single_threaded(gm, mats):
    # The native loops run without the interpreter lock; calls from several
    # threads must share nothing.
    from concurrent.futures import ThreadPoolExecutor

    inputs = [
        (mats.lattice(12, 15), {"A": np.ones((1, 180))}),
        (sp.csr_matrix(mats.rw2(150)), {"A": np.vstack([np.ones(150), np.linspace(-1.0, 1.0, 150)])}),
        (mats.block_diag(*[mats.random_spd(5, seed=s) for s in range(20)], np.eye(30)), {"A": np.ones((1, 130))}),
        (mats.random_spd(90, seed=8), None),
    ]
    expected = [gm.gmrfnorm_internal(Q, constr) for Q, constr in inputs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda i: (i % 4, gm.gmrfnorm_internal(*inputs[i % 4])), range(64)))
    for k, got in results:
        np.testing.assert_array_equal(got["Q"], expected[k]["Q"])
        np.testing.assert_array_equal(got["var"], expected[k]["var"])


@pytest.mark.parametrize("value,edge", [(-0.0, False), (np.nan, False), (np.inf, True), (5e-324, True),
                                        (-1e-300, True)], ids=["minus-zero", "nan", "inf", "denormal", "tiny"])
@pytest.mark.parametrize("where", [(0, 15), (3, 16), (17, 39), (38, 39)], ids=["chunk-end", "chunk-start", "mid", "last"])
def test_dense_scan_entries(gm, mats, value, edge, where):
    # The dense scan skips all-zero runs of a row; every kind of entry, at
    # either end of a run, is still classified as the plain search does.
    Q = np.eye(40)
    Q[where] = value
    comps = [c.tolist() for c in gm._connected_components_from_Q(Q)]
    assert comps == [c.tolist() for c in mats.components(Q)]
    assert (sorted(where) in comps) == edge


@pytest.mark.parametrize("make", [
    lambda Q: Q.copy().view(),
    lambda Q: np.require(Q, requirements="C").copy()[::1, ::1],
    lambda Q: np.repeat(Q, 2, axis=1)[:, ::2],
    lambda Q: Q.astype(np.float32),
], ids=["view", "slice", "strided", "float32"])
def test_dense_input_layouts(gm, reference, mats, make):
    Q = mats.block_diag(mats.lattice(5, 6), mats.random_spd(4, seed=9), np.diag([2.0, 3.0]))
    constr = {"A": np.ones((1, 36))}
    given = make(Q)
    given.flags.writeable = False
    before = given.copy()
    out = gm.gmrfnorm_internal(given, constr)
    ref = reference(np.asarray(given, dtype=float), constr)
    np.testing.assert_allclose(out["Q"], ref["Q"], rtol=1e-12)
    np.testing.assert_allclose(out["var"], ref["var"], rtol=1e-12)
    np.testing.assert_array_equal(given, before)
    assert out["Q"].flags.writeable and not np.shares_memory(out["Q"], given)


@pytest.mark.parametrize("value", [-1.0, -0.0, 5e-324, np.nan, np.inf], ids=["plain", "minus-zero", "denormal", "nan",
                                                                             "inf"])
@pytest.mark.parametrize("corner", ["first-column", "last-column"])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_large_dense_copy_matches_small(gm, value, corner):
    # From 2^20 entries on, the copy of a dense input goes straight to memory.
    # With an odd n every other row of the copy starts unaligned (its first
    # entry is stored alone) and aligned rows end in a one-entry tail: the
    # coupling sits on such an entry, and the result must be that of the same
    # block on its own, the isolated nodes around it scaled to 1.
    small = np.diag([2.0, 2.5, 3.0])
    i, j = (1, 0) if corner == "first-column" else (0, 2)
    small[i, j] = small[j, i] = value
    n = 1025
    at = slice(0, 3) if corner == "first-column" else slice(n - 3, n)
    big = 2.0 * np.eye(n)
    big[at, at] = small
    try:
        want = gm.gmrfnorm_internal(small)
    except ValueError as error:  # an infinite entry in a block
        with pytest.raises(ValueError, match=re.escape(str(error))):
            gm.gmrfnorm_internal(big)
        return
    got = gm.gmrfnorm_internal(big)
    expected_Q, expected_var = np.eye(n), np.ones(n)
    expected_Q[at, at], expected_var[at] = want["Q"], want["var"]
    np.testing.assert_array_equal(got["Q"], expected_Q)
    np.testing.assert_array_equal(got["var"], expected_var)
    np.testing.assert_array_equal(big[at, at], small)  # the caller's matrix is untouched
