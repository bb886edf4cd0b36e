"""Errors that reach the caller, the rebinding of module values, and the
faults the module mends."""

import math
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp


# ---- errors and NaN ----------------------------------------------------------

@pytest.mark.parametrize("Q,constr,eps", [
    ([[np.nan, -1.0], [-1.0, 2.0]], None, 1e-8),
    ([[2.0, np.inf], [np.inf, 2.0]], None, 1e-8),
    ([[2.0, -1.0], [-1.0, 2.0]], None, np.nan),
    # finite entries whose jittered diagonal overflows
    (1e308 * np.array([[1.5, -1.0], [-1.0, 1.5]]), None, 0.5),
    # finite jittered block whose projection overflows
    (1e308 * np.array([[1.5, -1.0, 0.0], [-1.0, 1.5, -1.0], [0.0, -1.0, 1.5]]), {"A": [[1.0, 1.0, 1.0]]}, 1e-8),
], ids=["nan-diagonal", "inf-off-diagonal", "nan-eps", "overflowing-jitter", "overflowing-projection"])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_non_finite_reaches_the_cholesky_check(gm, road, Q, constr, eps):
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        gm.gmrfnorm_internal(Q, constr, eps)


def test_nan_diagonal_without_scipy_propagates(gm, mats, monkeypatch):
    monkeypatch.setattr(gm, "HAVE_SCIPY", False)
    Q = mats.block_diag(np.array([[np.nan, -1.0], [-1.0, 2.0]]), mats.rw1(3))
    out = gm.gmrfnorm_internal(Q)
    assert np.isnan(out["Q"][:2, :2]).all() and np.isnan(out["var"][:2]).all()
    assert not np.isnan(out["Q"][2:, 2:]).any()
    assert math.exp(np.mean(np.log(out["var"][2:]))) == pytest.approx(1.0)


@pytest.mark.parametrize("have_scipy", [True, False])
def test_singular_matrix_raises_numpy_error(gm, road, monkeypatch, have_scipy):
    monkeypatch.setattr(gm, "HAVE_SCIPY", have_scipy)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        gm.gmrfnorm_internal([[1.0, 1.0], [1.0, 1.0]], None, 0)


@pytest.mark.parametrize("Q", [np.array([[1.0, 2.0], [2.0, 1.0]]), "rw1-shifted"], ids=["2x2", "sparse-100"])
def test_indefinite_block_takes_the_inverse(gm, reference, mats, road, Q):
    if isinstance(Q, str):
        Q = mats.rw1(100) - 0.5 * np.eye(100)
    with pytest.warns(RuntimeWarning, match="invalid value encountered in log"):
        got = gm.gmrfnorm_internal(Q, {"A": np.ones((1, Q.shape[0]))})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = reference(Q, {"A": np.ones((1, Q.shape[0]))})
    np.testing.assert_array_equal(np.isnan(got["Q"]), np.isnan(ref["Q"]))
    np.testing.assert_array_equal(np.isnan(got["var"]), np.isnan(ref["var"]))


def test_cholesky_failure_selects_the_inverse(gm, mats, monkeypatch):
    Q, constr = mats.lattice(4, 5), {"A": np.ones((1, 20))}
    expected = gm.gmrfnorm_internal(Q, constr)

    class NoCholesky:
        LinAlgError = scipy.linalg.LinAlgError

        @staticmethod
        def cho_factor(R, lower):
            raise scipy.linalg.LinAlgError("refused")

    monkeypatch.setattr(gm, "la", NoCholesky)
    got = gm.gmrfnorm_internal(Q, constr)
    np.testing.assert_allclose(got["Q"], expected["Q"], rtol=1e-12)

    def broken(R, lower):
        raise RuntimeError("other failure")

    monkeypatch.setattr(NoCholesky, "cho_factor", staticmethod(broken))
    with pytest.raises(RuntimeError, match="other failure"):
        gm.gmrfnorm_internal(Q, constr)


@pytest.mark.parametrize("A,exc,message", [
    (np.ones(3), IndexError, "too many indices"),
    (np.ones((1, 2)), IndexError, "out of bounds"),
    ([["a", "b", "c"]], ValueError, "could not convert"),
], ids=["one-dimensional", "too-few-columns", "text"])
def test_bad_constraint_rows(gm, mats, road, A, exc, message):
    with pytest.raises(exc, match=message):
        gm.gmrfnorm_internal(mats.rw1(3), {"A": A})
    # read only for components of two or more nodes
    np.testing.assert_array_equal(gm.gmrfnorm_internal(np.diag([1.0, 2.0, 3.0]), {"A": A})["Q"], np.eye(3))


@pytest.mark.parametrize("Q,message", [
    ([1.0, 2.0], "at least 2-d"),
    (np.ones((2, 3)), "out of bounds"),
], ids=["one-dimensional", "not-square"])
def test_malformed_matrix(gm, Q, message):
    with pytest.raises((ValueError, IndexError), match=message):
        gm.gmrfnorm_internal(Q)


# ---- module values read at call time -------------------------------------------

def test_helpers_are_looked_up_at_call_time(gm, mats, monkeypatch):
    Q = mats.block_diag(mats.rw1(4), mats.rw1(3))
    seen = []
    original = gm._nullspace
    monkeypatch.setattr(gm, "_nullspace", lambda A: (seen.append(A.shape), original(A))[1])
    monkeypatch.setattr(gm, "_rowwise_diag_of_USUt", lambda U, Sinv: np.full(U.shape[0], 4.0))
    out = gm.gmrfnorm_internal(Q, {"A": np.ones((1, 7))})
    assert seen == [(1, 4), (1, 3)]
    np.testing.assert_allclose(out["Q"], 4.0 * Q)
    np.testing.assert_array_equal(out["var"], np.ones(7))


def test_rebound_components_and_densification(gm, mats, monkeypatch):
    Q = mats.block_diag(mats.random_spd(3, seed=1), mats.random_spd(3, seed=2))
    monkeypatch.setattr(gm, "_connected_components_from_Q", lambda Qd: [np.arange(6)])
    joint = gm.gmrfnorm_internal(Q)
    assert math.exp(np.mean(np.log(joint["var"]))) == pytest.approx(1.0)
    monkeypatch.undo()
    monkeypatch.setattr(gm, "_to_dense", lambda Q: np.asarray(Q, dtype=float) * 2.0)
    doubled = gm.gmrfnorm_internal(Q)
    np.testing.assert_allclose(doubled["Q"], gm.gmrfnorm_internal(2.0 * Q)["Q"], rtol=1e-13)


def test_math_and_np_are_looked_up(gm, mats, monkeypatch):
    Q = mats.rw1(4)

    class FakeMath:
        @staticmethod
        def exp(x):
            return 3.0

    monkeypatch.setattr(gm, "math", FakeMath)
    np.testing.assert_allclose(gm.gmrfnorm_internal(Q)["Q"], 3.0 * Q)
    monkeypatch.setattr(gm, "np", None)
    with pytest.raises(AttributeError):
        gm.gmrfnorm_internal(Q)


@pytest.mark.parametrize("name", ["_nullspace", "_rowwise_diag_of_USUt", "la", "math"])
def test_missing_module_value_is_a_name_error(gm, mats, monkeypatch, name):
    monkeypatch.delattr(gm, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        gm.gmrfnorm_internal(mats.rw1(3))


def test_la_is_not_read_without_scipy(gm, mats, monkeypatch):
    Q = mats.random_spd(4, seed=1)
    expected = gm.gmrfnorm_internal(Q)
    monkeypatch.setattr(gm, "HAVE_SCIPY", False)
    monkeypatch.delattr(gm, "la")
    np.testing.assert_allclose(gm.gmrfnorm_internal(Q)["Q"], expected["Q"], rtol=1e-12)


def test_sparse_detection_follows_sp(gm, mats, monkeypatch):
    class NotSparse:
        @staticmethod
        def isspmatrix(x):
            return False

        issparse = isspmatrix

    monkeypatch.setattr(gm, "sp", NotSparse)
    with pytest.raises((TypeError, ValueError)):
        gm.gmrfnorm_internal(sp.csr_matrix(mats.rw1(3)))
    monkeypatch.setattr(gm, "sp", sp)
    monkeypatch.setattr(gm, "HAVE_SCIPY", False)
    with pytest.raises((TypeError, ValueError)):
        gm._to_dense(sp.csr_matrix(mats.rw1(3)))


# ---- mended faults -------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int64, np.int8, bool])
def test_integer_sparse_input_is_scaled_in_double(gm, reference, mats, road, dtype):
    Q, A = (mats.rw1(5), np.ones((1, 5))) if dtype is not bool else (np.ones((2, 2)), [[1.0, -1.0]])
    got = gm.gmrfnorm_internal(sp.csr_matrix(Q.astype(dtype)), {"A": A})
    assert got["Q"].dtype == np.float64
    expected = reference(Q.astype(dtype).astype(float), {"A": A})
    np.testing.assert_allclose(got["Q"], expected["Q"], rtol=1e-12)
    assert not np.array_equal(got["Q"], np.round(got["Q"]))


@pytest.mark.parametrize("kind", ["csr_array", "csc_array", "coo_array", "dok_array", "lil_matrix", "dia_matrix"])
def test_all_scipy_sparse_kinds(gm, mats, road, kind):
    Q = mats.lattice(3, 4)
    constr = {"A": np.ones((1, 12))}
    got = gm.gmrfnorm_internal(getattr(sp, kind)(Q), constr)
    np.testing.assert_allclose(got["Q"], gm.gmrfnorm_internal(Q, constr)["Q"], rtol=1e-13)


@pytest.mark.parametrize("A", [[[0, 0, 0, 1, 0], [0, 0, 0, 0, 1]],
                               [[0, 0, 0, 1, 2], [0, 0, 0, 3, 1], [0, 0, 0, 1, 1]]], ids=["square", "more-rows"])
def test_full_column_rank_is_refused(gm, mats, road, A):
    Q = mats.block_diag(mats.rw1(3), mats.rw1(2))
    with pytest.raises(ValueError, match="full column rank on the connected component whose first node is 3"):
        gm.gmrfnorm_internal(Q, {"A": A})


@pytest.mark.parametrize("n,rows", [(16, 1), (40, 1), (40, 2), (40, 5)])
def test_constraint_rows_of_large_components(gm, reference, mats, n, rows):
    """One active constraint row on a component of 16 or more nodes once made
    the row-space decomposition bind a null reference: right numbers in a
    release build, so this test fails only under UndefinedBehaviorSanitizer
    (the sanitizer run of the suite)."""
    rng = np.random.default_rng(n + rows)
    A = np.vstack([np.ones(n), rng.standard_normal((rows - 1, n))])
    got = gm.gmrfnorm_internal(mats.rw1(n), {"A": A})
    ref = reference(mats.rw1(n), {"A": A})
    np.testing.assert_allclose(got["var"], ref["var"], rtol=1e-9)
    np.testing.assert_allclose(got["Q"], ref["Q"], rtol=1e-9)


INFINITE_ROWS = np.array([[2, np.inf, 1, 2], [1, 1, 0, np.inf], [-1, 1, 0.5, 1]])


@pytest.mark.parametrize("Q,A", [
    (np.diag([2.0] * 4) - np.eye(4, k=1) - np.eye(4, k=-1), INFINITE_ROWS),
    # the infinity sits on the second component; the first is not factorised
    # before the refusal
    (np.kron(np.eye(2), np.diag([2.0] * 4) - np.eye(4, k=1) - np.eye(4, k=-1)),
     np.hstack([np.ones((1, 4)), [[1.0, -np.inf, 0.0, 0.0]]])),
], ids=["three-rows", "second-component"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
def test_infinite_constraint_is_refused(gm, road, Q, A, sparse):
    with pytest.raises(ValueError, match=r"constr\['A'\] must be finite"):
        gm.gmrfnorm_internal(sp.csr_matrix(Q) if sparse else Q, {"A": A})


def test_infinite_entries_outside_active_rows_change_nothing(gm, mats):
    Q = mats.block_diag(mats.rw1(4), np.array([[3.0]]))
    expected = gm.gmrfnorm_internal(Q, {"A": np.ones((1, 5))})
    # an isolated node's column, and a row that a NaN makes inactive
    A = np.array([[1.0, 1.0, 1.0, 1.0, np.inf], [np.nan, np.inf, 0.0, 0.0, 0.0]])
    got = gm.gmrfnorm_internal(Q, {"A": A})
    np.testing.assert_array_equal(got["Q"], expected["Q"])


def test_nullspace_of_infinite_rows_is_refused(gm):
    with pytest.raises(ValueError, match="A must not contain infinite values"):
        gm._nullspace(INFINITE_ROWS)


def cycle(n):
    Q = 2.0 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    Q[0, -1] = Q[-1, 0] = -1.0
    return Q


@pytest.mark.parametrize("n", [40, 216, 400])
@pytest.mark.parametrize("make", [np.array, sp.csr_matrix], ids=["dense", "csr"])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_singular_block_without_jitter_takes_the_inverse(gm, reference, n, make):
    # An intrinsic component without jitter or constraint: a Cholesky pivot
    # that is zero to rounding counts as a failed factorisation, whichever
    # factorisation ran, so the outcome is numpy's inverse of the block.
    try:
        expected = reference(cycle(n), None, 0.0, use_scipy=False)
    except np.linalg.LinAlgError as e:
        with pytest.raises(np.linalg.LinAlgError, match=str(e)):
            gm.gmrfnorm_internal(make(cycle(n)), None, 0)
        return
    got = gm.gmrfnorm_internal(make(cycle(n)), None, 0)
    np.testing.assert_allclose(got["var"], expected["var"], rtol=1e-9)
    np.testing.assert_allclose(got["Q"], expected["Q"], rtol=1e-9)
