"""enforce_random_structure: where the terms come from, their copies, SPDE
terms, allowed models and keys, identifiers, clinear ranges and the
write-back."""
import math
import re

import numpy as np
import pytest
import scipy.sparse

PREFIX = "corvel safety check: "
NOT_DICTS = PREFIX + "random effect specifications must be dicts."
EMPTY = PREFIX + "empty random-effect specification is not allowed."
ONLY_MODELS = (PREFIX + "random effects currently support only model in ar, ar1, besag, bym2, clinear, generic0, "
               "generic1, generic2, iid, iidkd, linear, rw1, rw2, seasonal, z.")
NEEDS_ID = PREFIX + "random effects must include an 'id' (or 'covariate' for linear/clinear models)."
SPDE_KEYS = PREFIX + "SPDE random effects only allow keys {id, model, A.local}; found unexpected: "
SPDE_ID = PREFIX + "SPDE random effects require an 'id' key."
SPDE_A = PREFIX + "SPDE random effects require an 'A.local' projection matrix."
SPDE_A_SHAPE = PREFIX + "SPDE 'A.local' must be a 2D array or sparse matrix."
RANGE_PAIR = PREFIX + "clinear 'range' must be a two-value sequence (low, high)."
RANGE_NUMERIC = PREFIX + "clinear 'range' entries must be numeric."
RANGE_ORDER = PREFIX + "clinear 'range' requires low < high (NaN not allowed)."
RANGE_RVESK = (PREFIX + "clinear 'range' with (-Inf, high) where high is finite is not supported by R-VESK. Use "
               "(low, Inf), (low, high) both finite, or (-Inf, Inf).")


def test_snapshot_by_keyword(safety):
    kwargs = {"model": {"random": {"model": "iid", "id": "u"}}}
    assert safety.enforce_random_structure(kwargs=kwargs) is None
    assert kwargs["model"]["random"] == [{"model": "iid", "id": "u"}]


@pytest.mark.parametrize("kwargs", [
    {},
    {"model": "y ~ x"},
    {"model": {"response": "y"}},
    {"model": {"random": None}},
    {"formula": ["random"]},
], ids=["no-model", "text", "no-random", "random-None", "formula-list"])
def test_nothing_to_check(safety, kwargs):
    before = repr(kwargs)
    assert safety.enforce_random_structure(kwargs) is None
    assert repr(kwargs) == before


def test_an_empty_model_falls_back_to_the_formula(safety):
    formula = {"random": {"model": "iid", "id": "u"}}
    kwargs = {"model": {}, "formula": formula}
    safety.enforce_random_structure(kwargs)
    assert kwargs["model"] == {}
    assert formula["random"] == [{"model": "iid", "id": "u"}]


@pytest.mark.parametrize("random", [[], (), {}], ids=["list", "tuple", "dict"])
def test_an_empty_block_is_refused(refusal, check, random):
    assert str(refusal(check, random)) == EMPTY


@pytest.mark.parametrize("random", [["iid"], "iid", [{"model": "iid", "id": "u"}, 3], {"u": "iid"}, 5],
                         ids=["list-of-text", "text", "second-item", "mapping-value", "number"])
def test_specifications_must_be_dicts(refusal, check, random):
    assert str(refusal(check, random)) == NOT_DICTS


def test_one_specification_becomes_a_list_of_a_copy(check):
    given = {"model": "iid", "id": "u"}
    model = check(given)
    assert model["random"] == [given] and model["random"][0] is not given
    assert type(model["random"]) is list


def test_list_and_tuple_blocks_keep_their_order(check):
    a, b = {"model": "iid", "id": "a"}, {"model": "rw1", "id": "b"}
    assert check((a, b))["random"] == [a, b]
    assert check([b, a])["random"] == [b, a]


@pytest.mark.parametrize("given, expected_id", [
    ({"model": "iid"}, "u"),
    ({"model": "iid", "id": None}, "u"),
    ({"model": "iid", "id": "v"}, "v"),
    ({"model": "linear", "covariate": "x"}, "x"),
], ids=["label", "None-replaced", "own-id", "covariate"])
def test_mapping_form_labels(check, given, expected_id):
    model = check({"u": given})
    assert model["random"][0]["id"] == expected_id


def test_mapping_label_is_taken_as_it_is(check):
    assert check({7: {"model": "iid"}})["random"] == [{"model": "iid", "id": 7}]


@pytest.mark.parametrize("random", [
    {"u": {"model": "iid", "id": ""}},
    {0: {"model": "iid"}},
    {"": {"model": "iid"}},
    {"model": "iid"},
    {"model": "iid", "id": 0},
], ids=["empty-id-kept", "label-0", "empty-label", "no-id", "falsy-id"])
def test_identifier_required(refusal, check, random):
    assert str(refusal(check, random)) == NEEDS_ID


def test_model_name_is_normalised_but_kept(check):
    model = check({"model": " IID ", "id": "u"})
    assert model["random"] == [{"model": " IID ", "id": "u"}]


@pytest.mark.parametrize("given", [{"id": "u"}, {"model": None, "id": "u"}, {"model": "generic", "id": "u"},
                                  {"model": "bym", "id": "u"}],
                         ids=["no-model", "None", "generic", "bym"])
def test_only_allowed_models(refusal, check, given):
    assert str(refusal(check, [given])) == ONLY_MODELS


@pytest.mark.parametrize("given, message", [
    ({"model": "iid", "id": "u", "scale.model": True},
     "unknown key(s) scale.model for 'iid' random effect. Allowed keys: constr, diagonal, fixed, hyper, id, initial, "
     "model, n."),
    ({"model": "LINEAR ", "covariate": "x", "hyper": [], "zz": 1},
     "unknown key(s) hyper, zz for 'linear' random effect. Allowed keys: covariate, diagonal, id, mean.linear, model, "
     "prec.linear."),
    ({"model": "iid", "covariate": "x", "id": "u"},
     "unknown key(s) covariate for 'iid' random effect. Allowed keys: constr, diagonal, fixed, hyper, id, initial, "
     "model, n."),
    ({"model": "z", "id": "u", "Z": [[1]], "season.length": 2},
     "unknown key(s) season.length for 'z' random effect. Allowed keys: Cmatrix, Z, constr, diagonal, extraconstr, "
     "hyper, id, model, precision."),
    ({"model": "besag", "id": "u", "extraconstr": None},
     "unknown key(s) extraconstr for 'besag' random effect. Allowed keys: adjust.for.con.comp, compute, constr, "
     "control.group, diagonal, graph, group, hyper, id, model, n, ngroup, nrep, rankdef, replicate, scale.model, "
     "values, vb.correct."),
    ({"model": "bym2", "id": "u", "adjust.for.con.comp": True},
     "unknown key(s) adjust.for.con.comp for 'bym2' random effect. Allowed keys: compute, constr, control.group, "
     "diagonal, extraconstr, graph, group, hyper, id, model, n, ngroup, nrep, rankdef, replicate, scale.model, "
     "values, vb.correct."),
    ({"model": "iid", "id": "u", "__spde_object__": False},
     "unknown key(s) __spde_object__ for 'iid' random effect. Allowed keys: constr, diagonal, fixed, hyper, id, "
     "initial, model, n."),
], ids=["iid", "linear", "iid-covariate", "z", "besag", "bym2", "spde-flag-false"])
def test_unknown_keys(refusal, check, given, message):
    assert str(refusal(check, [given])) == PREFIX + message


@pytest.mark.parametrize("model, keys", [
    ("iidkd", {"n": 3, "order": 2, "constr": True, "diagonal": 1e-4}),
    ("rw1", {"cyclic": True, "scale.model": True, "values": [1, 2]}),
    ("rw2", {"n": 5, "constr": False}),
    ("ar1", {"cyclic": False, "extraconstr": "not looked at"}),
    ("besag", {"graph": "g", "adjust.for.con.comp": True, "group": [1], "replicate": [1], "vb.correct": True}),
    ("bym2", {"graph": "g", "extraconstr": [], "rankdef": 1, "compute": True}),
    ("clinear", {"covariate": "x"}),
    ("generic1", {"Cmatrix": np.eye(2), "extraconstr": 1}),
], ids=lambda v: v if isinstance(v, str) else None)
def test_allowed_keys_pass_through_unchecked(check, model, keys):
    given = {"model": model, "id": "u", **keys}
    assert check([given])["random"] == [given]


def test_linear_takes_its_covariate_as_id(check):
    assert check([{"model": "linear", "covariate": "x"}])["random"] == [
        {"model": "linear", "covariate": "x", "id": "x"}]


def test_falsy_id_with_covariate_is_kept(check):
    assert check([{"model": "clinear", "id": "", "covariate": "x"}])["random"][0]["id"] == ""


def test_unknown_keys_that_are_not_text_fail_to_sort(safety, check):
    with pytest.raises(TypeError):
        check([{"model": "iid", "id": "u", 3: 1}])


# ---------------------------------------------------------------- clinear range

@pytest.mark.parametrize("rng", [(0, 1), [0, math.inf], (-math.inf, math.inf), ("0", "1"), None, (0.5, 2)],
                         ids=["finite", "to-inf", "both-inf", "texts", "None", "floats"])
def test_clinear_ranges_accepted(check, rng):
    given = {"model": "clinear", "covariate": "x", "range": rng}
    assert check([given])["random"][0]["range"] is rng


def test_clinear_without_range(check):
    assert check([{"model": "clinear", "covariate": "x"}])["random"][0] == {"model": "clinear", "covariate": "x",
                                                                            "id": "x"}


@pytest.mark.parametrize("rng, message", [
    ((-math.inf, 1), RANGE_RVESK),
    ((1, 1), RANGE_ORDER),
    ((2, 1), RANGE_ORDER),
    ((math.nan, 1), RANGE_ORDER),
    ((0, math.nan), RANGE_ORDER),
    ((math.inf, math.inf), RANGE_ORDER),
    ((0, 1, 2), RANGE_PAIR),
    ("01", RANGE_PAIR),
    ({0: 1, 1: 2}, RANGE_PAIR),
    (np.array([0, 1]), RANGE_PAIR),
    ([1], RANGE_PAIR),
], ids=["minus-inf", "equal", "reversed", "nan-low", "nan-high", "inf-inf", "three", "text", "dict", "array",
        "one"])
def test_clinear_ranges_refused(refusal, check, rng, message):
    assert str(refusal(check, [{"model": "clinear", "covariate": "x", "range": rng}])) == message


@pytest.mark.parametrize("rng, cause", [(("a", 1), ValueError), ((0, None), TypeError), ((0, [1]), TypeError)])
def test_clinear_range_conversion_refusal_carries_its_cause(refusal, check, rng, cause):
    error = refusal(check, [{"model": "clinear", "covariate": "x", "range": rng}])
    assert str(error) == RANGE_NUMERIC
    assert type(error.__cause__) is cause


def test_clinear_range_uses_the_modules_math(safety, check, monkeypatch):
    class Math:
        isnan = staticmethod(lambda x: x == 0.5)
        isinf = staticmethod(math.isinf)
        isfinite = staticmethod(math.isfinite)

    monkeypatch.setattr(safety, "math", Math)
    with pytest.raises(safety.SafetyError, match=re.escape(RANGE_ORDER)):
        check([{"model": "clinear", "covariate": "x", "range": (0.5, 1)}])


# ---------------------------------------------------------------- SPDE terms

def spde_entry(spde_model, **extra):
    return {"model": spde_model, "id": "s", "A.local": np.ones((3, 2)), **extra}


def test_spde_entry_passes_and_is_marked(check, spde_model):
    given = spde_entry(spde_model)
    model = check([{"model": "iid", "id": "u"}, given])
    assert model["random"][1] == {**given, "__spde_object__": True}
    assert "__spde_object__" not in given


@pytest.mark.parametrize("extra, unexpected", [({"hyper": {}}, "hyper"), ({"n": 1, "constr": True}, "constr, n")])
def test_spde_keys_are_limited(refusal, check, spde_model, extra, unexpected):
    assert str(refusal(check, [spde_entry(spde_model, **extra)])) == SPDE_KEYS + unexpected + "."


def test_spde_requires_id_and_projection(refusal, check, spde_model):
    assert str(refusal(check, [{"model": spde_model, "A.local": np.ones((2, 2))}])) == SPDE_ID
    assert str(refusal(check, [{"model": spde_model, "id": None}])) == SPDE_A


def test_spde_id_value_is_not_looked_at(check, spde_model):
    assert check([spde_entry(spde_model, id=None)])["random"][0]["id"] is None


@pytest.mark.parametrize("a_local", [np.ones(3), np.ones((2, 2, 2)), [[1, 0], [0, 1]], None],
                         ids=["1d", "3d", "nested-list", "None"])
def test_spde_projection_must_be_a_matrix(refusal, check, spde_model, a_local):
    assert str(refusal(check, [spde_entry(spde_model, **{"A.local": a_local})])) == SPDE_A_SHAPE


def test_spde_projection_may_be_sparse(check, spde_model):
    a_local = scipy.sparse.csr_matrix(np.eye(3))
    assert check([spde_entry(spde_model, **{"A.local": a_local})])["random"][0]["A.local"] is a_local


def test_sparse_projection_needs_scipy(refusal, check, spde_model, without_scipy):
    a_local = scipy.sparse.csr_matrix(np.eye(3))
    assert str(refusal(check, [spde_entry(spde_model, **{"A.local": a_local})])) == SPDE_A_SHAPE


def test_without_numpy_only_a_sparse_projection_passes(check, refusal, spde_model, without_numpy):
    assert str(refusal(check, [spde_entry(spde_model)])) == SPDE_A_SHAPE
    a_local = scipy.sparse.csr_matrix(np.eye(3))
    check([spde_entry(spde_model, **{"A.local": a_local})])


def test_spde_flag_makes_an_spde_entry(check):
    given = {"model": "iid", "id": "u", "A.local": np.ones((2, 2)), "__spde_object__": 1}
    assert check([given])["random"][0]["__spde_object__"] is True


def test_only_the_class_name_counts(refusal, check):
    class Sub(type("SPDE2PcMatern", (), {})):
        pass

    assert str(refusal(check, [{"model": Sub(), "id": "s"}])) == ONLY_MODELS


def test_spde_terms_are_judged_first(refusal, check, spde_model):
    random = [{"model": "iid", "id": "u", "bad": 1}, {"model": spde_model, "id": "s"}]
    assert str(refusal(check, random)) == SPDE_A


def test_entries_are_judged_in_order_through_all_steps(refusal, check):
    # The first entry's hyperparameter block is refused before the second
    # entry's model is looked at.
    random = [{"model": "iid", "id": "u", "hyper": ()}, {"model": "nope", "id": "v"}]
    assert "iid model 'hyper' must be a list" in str(refusal(check, random))


# ---------------------------------------------------------------- copies and write-back

def test_user_specifications_are_never_modified(check, spde_model):
    iid = {"model": "iid", "hyper": {"prec": {"prior": "loggamma"}}}
    spde = spde_entry(spde_model)
    before = [dict(iid), dict(spde)]
    random = {"u": iid, "s": spde}
    model = check(random)
    assert [iid, spde] == before and random == {"u": iid, "s": spde}
    assert model["random"][0] == {"model": "iid", "hyper": [{"prior": "loggamma"}], "id": "u"}


def test_a_refusal_leaves_random_as_given(safety):
    random = [{"model": "iid", "id": "u"}, {"model": "iid"}]
    model = {"random": random}
    with pytest.raises(safety.SafetyError):
        safety.enforce_random_structure({"model": model})
    assert model["random"] is random and random == [{"model": "iid", "id": "u"}, {"model": "iid"}]


def test_values_inside_entries_stay_the_users(check):
    values = [1, 2, 3]
    assert check([{"model": "rw1", "id": "t", "values": values}])["random"][0]["values"] is values


def test_dict_subclasses_are_read_and_copied(safety):
    class Term(dict):
        pass

    class Model(dict):
        calls = []

        def get(self, key, default=None):
            self.calls.append(key)
            return super().get(key, default)

        def __setitem__(self, key, value):
            self.calls.append(("set", key))
            super().__setitem__(key, value)

    model = Model(random=[Term(model="iid", id="u")])
    safety.enforce_random_structure({"model": model})
    assert Model.calls == ["random", ("set", "random")]
    assert type(model["random"][0]) is dict


def test_mapping_block_is_read_through_its_own_items(check, safety):
    class Block(dict):
        def items(self):
            return [("renamed", {"model": "iid"})]

    class Broken(dict):
        def items(self):
            raise LookupError("no items")

    assert check(Block(u={"model": "iid"}))["random"] == [{"model": "iid", "id": "renamed"}]
    with pytest.raises(LookupError, match="no items"):
        check(Broken(u={"model": "iid"}))


def test_errors_of_a_model_value_conversion_pass_through(refusal, check):
    class Odd:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        check([{"model": Odd(), "id": "u"}])
