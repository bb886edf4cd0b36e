"""Structure rules of z, seasonal, ar and generic0/1/2 random-effect terms."""
import math
from decimal import Decimal
from fractions import Fraction
import sys

import numpy as np
import pytest
import scipy.sparse

PREFIX = "corvel safety check: "
Z_MISSING = PREFIX + "z model requires 'Z' design matrix."
Z_CONVERT = PREFIX + "z model 'Z' must be convertible to a numpy array."
Z_2D = PREFIX + "z model 'Z' must be a 2D matrix (n_obs \u00d7 n_random_effects)."
C_CONVERT = PREFIX + "z model 'Cmatrix' must be convertible to a numpy array."
C_SQUARE = PREFIX + "z model 'Cmatrix' must be square (m \u00d7 m)."
C_MATCH = PREFIX + "z model 'Cmatrix' dimension must match number of columns in 'Z'."
PREC_NUMERIC = PREFIX + "z model 'precision' must be numeric."
PREC_POSITIVE = PREFIX + "z model 'precision' must be a positive, finite number."
EXTRA_DICT = PREFIX + "z model 'extraconstr' must be a dict with keys 'A' and 'e'."
EXTRA_KEYS = PREFIX + "z model 'extraconstr' only allows keys 'A' and 'e'; found "
EXTRA_A = PREFIX + "z model 'extraconstr' requires 'A' matrix."
A_CONVERT = PREFIX + "z model 'extraconstr' 'A' must be convertible to a numpy array."
A_DIMS = PREFIX + "z model 'extraconstr' 'A' must be a 1D or 2D array."
E_CONVERT = PREFIX + "z model 'extraconstr' 'e' must be convertible to a numpy array."
SEASON_MISSING = (PREFIX + "seasonal model requires 'season.length' parameter (the periodicity m of the seasonal "
                  "component).")
SEASON_INT = PREFIX + "seasonal 'season.length' must be a positive integer."
SEASON_MIN = PREFIX + "seasonal 'season.length' must be at least 2."
AR_MISSING = PREFIX + "ar model requires 'order' parameter (the autoregressive order p, must be 1-10)."
AR_INT = PREFIX + "ar 'order' must be a positive integer (1-10)."
GENERIC_MISSING = PREFIX + "generic/generic0/1/2 models require 'Cmatrix'."
GENERIC_SQUARE = PREFIX + "generic* model 'Cmatrix' must be a square matrix."


def a_cols(expected, n, m, got):
    return (PREFIX + f"z model 'extraconstr' 'A' must have {expected} columns (n={n} + m={m}) to match the augmented "
            f"latent field; got {got}.")


def e_len(got, rows):
    return PREFIX + f"z model 'extraconstr' 'e' length ({got}) must match number of rows in 'A' ({rows})."


def z_term(**keys):
    return {"model": "z", "id": "z", **keys}


Z_3x2 = [[1, 0], [0, 1], [1, 1]]


# ---------------------------------------------------------------- z

@pytest.mark.parametrize("keys", [
    {"Z": Z_3x2},
    {"Z": scipy.sparse.csr_matrix(np.ones((4, 2)))},
    {"Z": np.ones((3, 2)), "Cmatrix": None, "precision": None, "extraconstr": None},
    {"Z": Z_3x2, "Cmatrix": np.eye(2), "precision": 2},
    {"Z": Z_3x2, "Cmatrix": scipy.sparse.eye(2, format="csr")},
    {"Z": Z_3x2, "precision": "2.5"},
    {"Z": Z_3x2, "precision": True},
], ids=["nested-list", "sparse", "Nones", "dense-C", "sparse-C", "text-precision", "True-precision"])
def test_z_terms_accepted(check, keys):
    given = z_term(**keys)
    entry = check([given])["random"][0]
    for key, value in keys.items():
        assert entry[key] is value


@pytest.mark.parametrize("keys, message", [
    ({}, Z_MISSING),
    ({"Z": None}, Z_MISSING),
    ({"Z": [1, 2, 3, 4, 5, 6]}, Z_2D),
    ({"Z": np.ones((2, 2, 2))}, Z_2D),
    ({"Z": 5}, Z_2D),
    ({"Z": Z_3x2, "Cmatrix": np.ones((2, 3))}, C_SQUARE),
    ({"Z": Z_3x2, "Cmatrix": np.ones(2)}, C_SQUARE),
    ({"Z": np.ones((4, 5)), "Cmatrix": np.eye(3)}, C_MATCH),
    ({"Z": Z_3x2, "Cmatrix": scipy.sparse.eye(3, format="csr")}, C_MATCH),
    ({"Z": Z_3x2, "precision": 0}, PREC_POSITIVE),
    ({"Z": Z_3x2, "precision": -1.5}, PREC_POSITIVE),
    ({"Z": Z_3x2, "precision": math.nan}, PREC_POSITIVE),
    ({"Z": Z_3x2, "precision": "inf"}, PREC_POSITIVE),
    ({"Z": Z_3x2, "precision": -math.inf}, PREC_POSITIVE),
], ids=["no-Z", "Z-None", "flat", "3d", "scalar", "C-2x3", "C-1d", "C-3-vs-5", "sparse-C-3-vs-2", "prec-0",
        "prec-negative", "prec-nan", "prec-inf-text", "prec-minus-inf"])
def test_z_terms_refused(refusal, check, keys, message):
    assert str(refusal(check, [z_term(**keys)])) == message


@pytest.mark.parametrize("keys, message, cause", [
    ({"Z": [[1, 2], [3]]}, Z_CONVERT, ValueError),
    ({"Z": Z_3x2, "Cmatrix": [[1], [1, 2]]}, C_CONVERT, ValueError),
    ({"Z": Z_3x2, "precision": "abc"}, PREC_NUMERIC, ValueError),
    ({"Z": Z_3x2, "precision": [1.0]}, PREC_NUMERIC, TypeError),
    ({"Z": Z_3x2, "extraconstr": {"A": [[1], [1, 2]]}}, A_CONVERT, ValueError),
    ({"Z": Z_3x2, "extraconstr": {"A": np.ones(5), "e": [[1], [1, 2]]}}, E_CONVERT, ValueError),
], ids=["Z", "Cmatrix", "precision-text", "precision-list", "A", "e"])
def test_z_conversion_refusals_carry_their_cause(refusal, check, keys, message, cause):
    error = refusal(check, [z_term(**keys)])
    assert str(error) == message
    assert type(error.__cause__) is cause


def test_z_without_numpy_refuses_a_dense_Z(refusal, check, without_numpy):
    error = refusal(check, [z_term(Z=Z_3x2)])
    assert str(error) == Z_CONVERT
    assert isinstance(error.__cause__, ImportError)


def test_z_without_numpy_takes_a_sparse_Z(check, without_numpy):
    check([z_term(Z=scipy.sparse.csr_matrix(np.ones((3, 2))))])


def test_sparse_Z_needs_the_modules_scipy(refusal, check, without_scipy):
    # Without the module's sparse flag, numpy wraps the matrix as a 0-d object array.
    assert str(refusal(check, [z_term(Z=scipy.sparse.csr_matrix(np.ones((3, 2))))])) == Z_2D


Z_100x5 = np.zeros((100, 5))


@pytest.mark.parametrize("extraconstr", [
    {"A": np.ones((2, 105))},
    {"A": np.ones(105), "e": 0},
    {"A": np.ones(105), "e": [0]},
    {"A": np.ones((3, 105)), "e": np.zeros((3, 1))},
    {"A": [[0] * 105], "e": None},
    {"A": scipy.sparse.csr_matrix(np.ones((1, 105))).toarray()},
], ids=["2-rows", "1d-scalar-e", "1d-one-e", "kx1-e", "list-A", "dense-from-sparse"])
def test_extra_constraints_accepted(check, extraconstr):
    entry = check([z_term(Z=Z_100x5, extraconstr=extraconstr)])["random"][0]
    assert entry["extraconstr"] is extraconstr


@pytest.mark.parametrize("extraconstr, message", [
    ([np.ones(105)], EXTRA_DICT),
    ("A", EXTRA_DICT),
    ({"A": np.ones(105), "e": 0, "b": 1}, EXTRA_KEYS + "b."),
    ({"A": np.ones(105), "z": 1, "b": 1}, EXTRA_KEYS + "b, z."),
    ({"e": 0}, EXTRA_A),
    ({"A": None, "e": 0}, EXTRA_A),
    ({"A": np.ones((1, 2, 105))}, A_DIMS),
    ({"A": 3.0}, A_DIMS),
    ({"A": np.ones((1, 104))}, a_cols(105, 100, 5, 104)),
    ({"A": np.ones(105), "e": [0, 0]}, e_len(2, 1)),
    ({"A": np.ones((3, 105)), "e": [0, 0]}, e_len(2, 3)),
], ids=["list", "text", "third-key", "two-keys", "no-A", "A-None", "3d-A", "scalar-A", "104-columns", "e-2-vs-1",
        "e-2-vs-3"])
def test_extra_constraints_refused(refusal, check, extraconstr, message):
    assert str(refusal(check, [z_term(Z=Z_100x5, extraconstr=extraconstr)])) == message


def test_extra_constraint_columns_follow_a_sparse_Z(refusal, check):
    Z = scipy.sparse.csr_matrix(np.ones((7, 3)))
    assert str(refusal(check, [z_term(Z=Z, extraconstr={"A": np.ones(9)})])) == a_cols(10, 7, 3, 9)


def test_extra_constraint_dict_subclass_uses_its_own_get(check):
    class Constraints(dict):
        def get(self, key, default=None):
            return np.ones(105) if key == "A" else default

    extraconstr = Constraints(A=None)
    assert check([z_term(Z=Z_100x5, extraconstr=extraconstr)])["random"][0]["extraconstr"] is extraconstr


# ---------------------------------------------------------------- seasonal and ar

@pytest.mark.parametrize("value", [2, 12.0, "12", " 7 ", 10**30, np.int64(4), np.float64(4.0), Fraction(6, 3)],
                         ids=["2", "12.0", "text", "blanks", "huge", "numpy-int", "numpy-float", "whole fraction"])
def test_season_lengths_accepted(check, value):
    assert check([{"model": "seasonal", "id": "s", "season.length": value}])["random"][0]["season.length"] is value


@pytest.mark.parametrize("value, message", [
    (None, SEASON_MISSING),
    (1, SEASON_MIN),
    (0, SEASON_MIN),
    (-4, SEASON_MIN),
    (True, SEASON_MIN),
    (1.0, SEASON_MIN),
    # int() would truncate these to another period than the user wrote.
    (2.9, SEASON_INT),
    (1.99, SEASON_INT),
    (np.float32(12.5), SEASON_INT),
    (Fraction(5, 2), SEASON_INT),
    (Decimal("12.5"), SEASON_INT),
    (math.inf, SEASON_INT),
    (-math.inf, SEASON_INT),
], ids=["None", "1", "0", "-4", "True", "1.0", "2.9", "1.99", "float32", "fraction", "decimal", "inf", "-inf"])
def test_season_lengths_refused(refusal, check, value, message):
    assert str(refusal(check, [{"model": "seasonal", "id": "s", "season.length": value}])) == message


def test_season_length_missing(refusal, check):
    assert str(refusal(check, [{"model": "seasonal", "id": "s"}])) == SEASON_MISSING


@pytest.mark.parametrize("value, cause", [("12.5", ValueError), (math.nan, ValueError), ([12], TypeError)],
                         ids=["text", "nan", "list"])
def test_season_length_conversion_refusal_carries_its_cause(refusal, check, value, cause):
    error = refusal(check, [{"model": "seasonal", "id": "s", "season.length": value}])
    assert str(error) == SEASON_INT and type(error.__cause__) is cause


@pytest.mark.parametrize("value", [1, 10, 10.0, "3", np.float64(2.0)], ids=["1", "10", "10.0", "text", "numpy-float"])
def test_ar_orders_accepted(check, value):
    assert check([{"model": "ar", "id": "a", "order": value}])["random"][0]["order"] is value


@pytest.mark.parametrize("value, shown", [(11, "11"), (0, "0"), (0.0, "0"), (-3, "-3"), (False, "0"),
                                          (10**20, str(10**20)), (11.0, "11")])
def test_ar_orders_out_of_range(refusal, check, value, shown):
    error = refusal(check, [{"model": "ar", "id": "a", "order": value}])
    assert str(error) == PREFIX + f"ar 'order' must be between 1 and 10 (inclusive); got {shown}."


def test_ar_order_missing_and_unreadable(refusal, check):
    assert str(refusal(check, [{"model": "ar", "id": "a"}])) == AR_MISSING
    assert str(refusal(check, [{"model": "ar", "id": "a", "order": None}])) == AR_MISSING
    error = refusal(check, [{"model": "ar", "id": "a", "order": "two"}])
    assert str(error) == AR_INT and type(error.__cause__) is ValueError


@pytest.mark.parametrize("value", [10.5, 2.9, 0.5, -0.5, np.float32(3.5), Fraction(7, 2), math.inf, math.nan],
                         ids=["10.5", "2.9", "0.5", "-0.5", "float32", "fraction", "inf", "nan"])
def test_ar_orders_that_are_not_whole_are_refused(refusal, check, value):
    # int() would truncate them to another order than the user wrote.
    assert str(refusal(check, [{"model": "ar", "id": "a", "order": value}])) == AR_INT


def test_ar1_has_no_order_rule(check):
    check([{"model": "ar1", "id": "a"}])


# ---------------------------------------------------------------- generic0/1/2

@pytest.mark.parametrize("model", ["generic0", "generic1", "generic2"])
@pytest.mark.parametrize("cmatrix", [np.eye(3), [[1, 0], [0, 1]], scipy.sparse.eye(4, format="csc")],
                         ids=["dense", "list", "sparse"])
def test_generic_square_matrices_accepted(check, model, cmatrix):
    assert check([{"model": model, "id": "g", "Cmatrix": cmatrix}])["random"][0]["Cmatrix"] is cmatrix


@pytest.mark.parametrize("cmatrix", [np.ones((2, 3)), np.ones(3), [[1, 2], [3, 4], [5, 6]], 4.0,
                                     scipy.sparse.csr_matrix(np.ones((2, 3)))],
                         ids=["2x3", "1d", "list-3x2", "scalar", "sparse-2x3"])
def test_generic_matrices_refused(refusal, check, cmatrix):
    assert str(refusal(check, [{"model": "generic1", "id": "g", "Cmatrix": cmatrix}])) == GENERIC_SQUARE


def test_generic_requires_cmatrix_before_any_import(refusal, check, without_numpy, monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    assert str(refusal(check, [{"model": "generic0", "id": "g"}])) == GENERIC_MISSING
    assert str(refusal(check, [{"model": "generic0", "id": "g", "Cmatrix": None}])) == GENERIC_MISSING


def test_generic_imports_scipy_itself(check, refusal, safety, monkeypatch):
    # The module's flag says no SciPy, the rule still finds it.
    monkeypatch.setattr(safety, "_HAVE_SCIPY", False)
    monkeypatch.setattr(safety, "sp", None)
    check([{"model": "generic0", "id": "g", "Cmatrix": scipy.sparse.eye(3, format="csr")}])


def test_generic_without_scipy_takes_the_numpy_road(check, refusal, without_scipy):
    check([{"model": "generic2", "id": "g", "Cmatrix": np.eye(2)}])
    error = refusal(check, [{"model": "generic2", "id": "g", "Cmatrix": np.ones((2, 3))}])
    assert str(error) == GENERIC_SQUARE
    assert isinstance(error.__context__, ImportError)


def test_generic_without_numpy_or_scipy_raises_import_error(check, without_numpy, without_scipy):
    with pytest.raises(ImportError):
        check([{"model": "generic0", "id": "g", "Cmatrix": [[1]]}])


def test_generic_conversion_errors_pass_through(check):
    class Unconvertible:
        def __array__(self, *args, **kwargs):
            raise LookupError("no array")

    with pytest.raises(LookupError, match="no array"):
        check([{"model": "generic0", "id": "g", "Cmatrix": Unconvertible()}])


def test_other_models_pass_untouched(check):
    # Cmatrix of an iid term is not a key it may carry; n is never compared.
    given = [{"model": "iid", "id": "u", "n": -1}, {"model": "rw2", "id": "r", "n": "x"}]
    assert check(given)["random"] == [{"model": "iid", "id": "u", "n": -1}, {"model": "rw2", "id": "r", "n": "x"}]


class SPDE2PcMatern:
    pass


@pytest.mark.parametrize("term, refusal", [
    ({"model": SPDE2PcMatern(), "id": "s", "A.local": np.eye(2)}, None),
    (z_term(Z=Z_3x2), Z_CONVERT),
    ({"model": "generic0", "id": "g", "Cmatrix": np.eye(2)}, None),
], ids=["spde", "z", "generic"])
def test_an_import_failing_otherwise_than_import_error(safety, numpy_import_breaks, term, refusal):
    # Only the z rule turns it into a refusal; the SPDE check and the generic
    # rule guard against ImportError alone.
    with pytest.raises(RuntimeError if refusal is None else safety.SafetyError) as info:
        safety.enforce_random_structure({"model": {"random": [term]}})
    if refusal is not None:
        assert str(info.value) == refusal and type(info.value.__cause__) is RuntimeError
