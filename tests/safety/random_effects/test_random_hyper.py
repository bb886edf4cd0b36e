"""Hyperparameter blocks of random-effect terms: lists of elements, or
dictionaries by semantic or positional name, stored as lists of plain
dictionaries in the model's positional order."""
import pytest

PREFIX = "corvel safety check: "
NAMES = {
    "iid": "'prec', 'precision'",
    "ar1": "'prec', 'precision', 'rho', 'mean'",
    "iidkd": "'theta1'",
    "generic1": "'prec', 'precision', 'beta', 'b'",
}


def unknown(model, key):
    return (PREFIX + f"{model} model 'hyper' has unknown key '{key}'. Use semantic names like {NAMES[model]} or "
            "positional names like 'theta1', 'theta2', etc.")


def position(model, key, pos):
    return PREFIX + f"{model} model 'hyper' key '{key}' maps to invalid position {pos}."


def exactly(model, count, got):
    return PREFIX + f"{model} model expects exactly {count} hyperparameter entr{'y' if count == 1 else 'ies'}; got {got}."


def between(model, lo, hi, got):
    return PREFIX + f"{model} model expects between {lo} and {hi} hyperparameter entries; got {got}."


def not_a_list(model):
    return PREFIX + f"{model} model 'hyper' must be a list of dicts or a dict with semantic names."


def extra(model, found):
    return PREFIX + f"{model} model 'hyper' only allows fixed, initial, param, prior; found {found}."


A = {"prior": "loggamma", "param": [1, 0.01]}
B = {"prior": "pc.prec", "param": [1, 0.05]}
C = {"initial": 0.5, "fixed": True}


def term(model, hyper, **keys):
    return {"model": model, "id": "u", "hyper": hyper, **keys}


def hyper_after(check, model, hyper, **keys):
    return check([term(model, hyper, **keys)])["random"][0]["hyper"]


@pytest.mark.parametrize("model, hyper, expected", [
    ("iid", {"prec": A}, [A]),
    ("iid", {"PREC": A}, [A]),
    ("iid", {"Precision": A}, [A]),
    ("iid", {"prec": A, "precision": B}, [B]),
    ("iid", {"theta1": A, "prec": B}, [B]),
    ("iid", {"theta": A}, [A]),
    ("iid", [A], [A]),
    ("iid", [[("prior", "pc.prec")]], [{"prior": "pc.prec"}]),
    ("ar1", {"mean": C}, [{}, {}, C]),
    ("ar1", {"rho": B, "prec": A}, [A, B]),
    ("ar", {"pacf10": A}, [{}] * 10 + [A]),
    ("ar", [A, B, C], [A, B, C]),
    ("iidkd", {"theta": A, "theta3": B}, [A, {}, B]),
    ("iidkd", [{}] * 299, [{}] * 299),
    ("generic1", {"b": B, "theta1": A}, [A, B]),
    ("generic2", {"prec.random": B, "theta 1": A}, [A, B]),
    ("bym2", {"phi": B}, [{}, B]),
    ("clinear", {"beta": A}, [A]),
    ("besag", {"theta+1": A}, [A]),
], ids=["iid", "capitals", "Precision", "later-wins", "theta1-then-prec", "theta-alone", "list", "pairs",
        "ar1-mean", "ar1-order", "ar-pacf10", "ar-list", "iidkd", "iidkd-299", "generic1", "generic2", "bym2",
        "clinear", "signed"])
def test_blocks_become_lists_in_positional_order(check, model, hyper, expected):
    keys = {"Cmatrix": [[1, 0], [0, 1]]} if model.startswith("generic") else {}
    keys.update({"order": 10} if model == "ar" else {})
    keys.update({"covariate": "x"} if model == "clinear" else {})
    result = hyper_after(check, model, hyper, **keys)
    assert result == expected
    assert type(result) is list and all(type(e) is dict for e in result)


def test_result_is_new_but_shares_values(check):
    param = [1, 0.01]
    element = {"prior": "loggamma", "param": param}
    block = {"prec": element}
    result = hyper_after(check, "iid", block)
    assert result[0] is not element and result[0]["param"] is param
    assert block == {"prec": element} and element == {"prior": "loggamma", "param": param}
    listed = [element]
    result = hyper_after(check, "iid", listed)
    assert result is not listed and result[0] is not element


@pytest.mark.parametrize("model, hyper, message", [
    ("iid", {"prior": "pc.prec"}, unknown("iid", "prior")),
    ("iid", {"Rho": A}, unknown("iid", "Rho")),
    ("iidkd", {"prec": A}, unknown("iidkd", "prec")),
    ("iid", {"thetax": A}, unknown("iid", "thetax")),
    ("iid", {"theta1.5": A}, unknown("iid", "theta1.5")),
    ("iid", {"theta0": A}, position("iid", "theta0", 0)),
    ("iid", {"theta-2": A}, position("iid", "theta-2", -2)),
    ("iid", {"theta2": A}, exactly("iid", 1, 2)),
    ("iid", {"theta1000000000000000000000": A}, exactly("iid", 1, 1000000000000000000000)),
    ("iidkd", {"theta300": A}, between("iidkd", 1, 299, 300)),
    ("iidkd", {"theta300": A, "bad": B}, unknown("iidkd", "bad")),
    ("iid", [], exactly("iid", 1, 0)),
    ("iid", {}, exactly("iid", 1, 0)),
    ("ar", [], between("ar", 1, 11, 0)),
    ("ar", {}, between("ar", 1, 11, 0)),
    ("ar1", [A, A, A, A], between("ar1", 1, 3, 4)),
    ("generic1", [A], exactly("generic1", 2, 1)),
    ("iid", (A,), not_a_list("iid")),
    ("iid", "prec", not_a_list("iid")),
    ("iid", [{"prior": "x", "to_theta": 1, "from_theta": 2}], extra("iid", "from_theta, to_theta")),
    ("iid", [{"Prior": "x"}], extra("iid", "Prior")),
    ("iid", [A, {"bad": 1}], exactly("iid", 1, 2)),
    ("AR1 ", {"theta9": A}, between("ar1", 1, 3, 9)),
], ids=["bare-entry", "quoted-as-given", "iidkd-positional-only", "theta-letters", "theta-float", "theta0",
        "theta-negative", "too-many", "huge-position", "iidkd-300", "unknown-before-count", "empty-list",
        "empty-dict", "ar-empty", "ar-empty-dict", "ar1-four", "generic1-one", "tuple", "text", "extra-keys",
        "capital-key", "count-first", "normalised-name"])
def test_blocks_refused(refusal, check, model, hyper, message):
    keys = {"Cmatrix": [[1, 0], [0, 1]]} if model.startswith("generic") else {}
    keys.update({"order": 2} if model == "ar" else {})
    assert str(refusal(check, [term(model, hyper, **keys)])) == message


def test_non_integer_position_is_refused_while_handling_the_conversion(refusal, check):
    error = refusal(check, [term("iid", {"theta_x": A})])
    assert str(error) == unknown("iid", "theta_x")
    assert error.__cause__ is None and isinstance(error.__context__, ValueError)


@pytest.mark.parametrize("hyper", [None, "absent"])
def test_no_block_leaves_the_entry(check, hyper):
    given = {"model": "iid", "id": "u"} if hyper == "absent" else term("iid", None)
    assert check([given])["random"][0] == given


@pytest.mark.parametrize("hyper, error", [
    ({1: A}, AttributeError),
    ([5], TypeError),
    ([None], TypeError),
    (["ab"], ValueError),
    ([{"prior": 1, 2: 3}], TypeError),
], ids=["number-key", "number-element", "None-element", "text-element", "non-text-extra-key"])
def test_interpreter_errors_pass_through(check, hyper, error):
    with pytest.raises(error):
        check([term("iid", hyper)])


def test_dict_subclass_block_is_read_by_name(check):
    class Block(dict):
        pass

    assert hyper_after(check, "rw1", Block(prec=A)) == [A]


def test_list_subclass_block_is_accepted(check):
    class Block(list):
        pass

    assert hyper_after(check, "rw2", Block([A])) == [A]
