"""Support checks of the positive and finite likelihoods, and the skeleton
that every support check shares (family list, trigger, response, array path
with its plain fall-back)."""
import numpy as np
import pandas as pd
import pytest

NAN = float("nan")
INF = float("inf")

POSITIVE = "likelihood requires strictly positive response values; found invalid entries (showing up to 5): "
FINITE = "likelihood requires finite response values (no Inf); found invalid entries (showing up to 5): "

# (check, trigger, display name, rule prefix)
MEMBERS = [
    ("enforce_gamma_support", "gamma", "gamma", POSITIVE),
    ("enforce_exponential_support", "exponential", "exponential", POSITIVE),
    ("enforce_lognormal_support", "lognormal", "lognormal", POSITIVE),
    ("enforce_weibull_support", "weibull", "weibull", POSITIVE),
    ("enforce_loglogistic_support", "loglogistic", "loglogistic", POSITIVE),
    ("enforce_gaussian_support", "gaussian", "gaussian", FINITE),
    ("enforce_logistic_support", "logistic", "logistic", FINITE),
    ("enforce_t_support", "t", "student-t", FINITE),
    ("enforce_sn_support", "sn", "skew-normal", FINITE),
]
POSITIVE_MEMBERS = [m for m in MEMBERS if m[3] is POSITIVE]
FINITE_MEMBERS = [m for m in MEMBERS if m[3] is FINITE]
IDS = [m[1] for m in MEMBERS]


def prefix(display, rule):
    return f"corvel safety check: {display} {rule}"


def unreadable(display):
    return f"corvel safety check: could not interpret response values for {display} likelihood."


@pytest.mark.parametrize("check, trigger, display, rule", POSITIVE_MEMBERS, ids=[m[1] for m in POSITIVE_MEMBERS])
def test_positive_rule_shows_the_first_five_offending_values(safety, refusal, snapshot, path, check, trigger,
                                                              display, rule):
    response = [3.0, 0.0, -1.5, NAN, INF, 2.0, -INF, -0.0, -7.0]
    err = refusal(getattr(safety, check), snapshot(response), families=(trigger,))
    shown = "[0.0, -1.5, inf, -inf, -0.0]"
    if check == "enforce_gamma_support" and path == "array":
        shown = str(np.array([0.0, -1.5, INF, -INF, -0.0]))
    assert str(err) == prefix(display, rule) + shown
    assert err.__cause__ is None and err.__context__ is None


@pytest.mark.parametrize("check, trigger, display, rule", FINITE_MEMBERS, ids=[m[1] for m in FINITE_MEMBERS])
def test_finite_rule_refuses_only_infinities(safety, refusal, snapshot, path, check, trigger, display, rule):
    err = refusal(getattr(safety, check), snapshot([1.0, NAN, -INF, -2.0, INF]), families=(trigger,))
    assert str(err) == prefix(display, rule) + "[-inf, inf]"
    assert getattr(safety, check)(snapshot([NAN, -2.0, 0.0, 1e308]), families=(trigger,)) is None


def test_gamma_shows_numpy_text_on_the_array_path_only(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_gamma_support, snapshot([2.0, -1.0, 0.0]), families=("gamma",))
    assert str(err).endswith("[-1.  0.]" if path == "array" else "[-1.0, 0.0]")


def test_gamma_numpy_text_follows_print_options(safety, refusal, snapshot):
    with np.printoptions(precision=2):
        err = refusal(safety.enforce_gamma_support, snapshot([-1.23456, 5.0]), families=("gamma",))
    assert str(err).endswith("[-1.23]")


def test_t_single_infinity(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_t_support, snapshot([INF]), families=("t",))
    assert str(err) == prefix("student-t", FINITE) + "[inf]"


@pytest.mark.parametrize("check, trigger, display, rule", MEMBERS, ids=IDS)
@pytest.mark.parametrize("response", [[], [NAN, NAN], [0.5, 2.0, NAN]], ids=["empty", "all NaN", "valid"])
def test_acceptable_responses_pass(safety, snapshot, path, check, trigger, display, rule, response):
    assert getattr(safety, check)(snapshot(response), families=(trigger,)) is None


@pytest.mark.parametrize("check, trigger, display, rule", MEMBERS, ids=IDS)
def test_not_triggered(safety, snapshot, check, trigger, display, rule):
    f = getattr(safety, check)
    bad = snapshot([-INF, "x"])
    assert f(bad, families=()) is None
    assert f(bad, families=(trigger.upper(),)) is None  # a given family list is used as it is
    assert f(bad, families=(trigger + "surv",)) is None
    assert f({**bad, "family": ["other"]}) is None


@pytest.mark.parametrize("family", [" Gamma ", ["x", "GAMMA"], ("gamma",), {"gamma"}])
def test_family_of_the_snapshot_is_normalised(safety, refusal, snapshot, family):
    err = refusal(safety.enforce_gamma_support, {**snapshot([-1.0]), "family": family})
    assert str(err).endswith("[-1.]")


def test_families_may_be_any_iterable(safety, refusal, snapshot):
    refusal(safety.enforce_gamma_support, snapshot([-1.0]), families=iter(["gaussian", "gamma"]))
    refusal(safety.enforce_gamma_support, snapshot([-1.0]), families=["gamma"])


@pytest.mark.parametrize("kwargs", [{}, {"model": {}}, {"model": {"response": None}}, {"model": "y ~ x"},
                                    {"model": {"response": "y"}, "data": {"z": [-1.0]}}],
                         ids=["no model", "no response", "None response", "formula text", "missing column"])
@pytest.mark.parametrize("check, trigger, display, rule", MEMBERS, ids=IDS)
def test_no_response_passes(safety, path, kwargs, check, trigger, display, rule):
    assert getattr(safety, check)(kwargs, families=(trigger,)) is None


@pytest.mark.parametrize("kwargs", [
    {"model": {"response": ("y", [1.0, -2.0])}},
    {"formula": {"response": [1.0, -2.0]}},
    {"model": {"response": "y"}, "data": {"y": [1.0, -2.0]}},
    {"model": {"response": "y"}, "data": pd.DataFrame({"y": [1.0, -2.0]})},
    {"model": {"response": np.array([[1.0, -2.0]])}},
    {"model": {"response": pd.Series([1.0, -2.0])}},
], ids=["pair", "formula", "dict column", "frame column", "2-d array", "series"])
def test_response_is_found_where_the_model_says(safety, refusal, kwargs):
    err = refusal(safety.enforce_lognormal_support, kwargs, families=("lognormal",))
    assert str(err).endswith("[-2.0]")


def test_whole_response_is_tested_by_every_requested_family(safety, refusal, snapshot):
    kwargs = snapshot([1.0, 2.0, -2.0])
    families = ("gaussian", "gamma")
    assert safety.enforce_gaussian_support(kwargs, families=families) is None
    err = refusal(safety.enforce_gamma_support, kwargs, families=families)
    assert str(err).endswith("[-2.]")


def test_two_dimensional_response(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_lognormal_support, snapshot([[1, -1], [0, 2]]), families=("lognormal",))
    if path == "array":
        assert str(err) == prefix("lognormal", POSITIVE) + "[-1.0, 0.0]"
    else:  # the rows do not convert
        assert str(err) == unreadable("lognormal")
        assert isinstance(err.__cause__, TypeError)


def test_none_is_missing_on_the_array_path_only(safety, refusal, snapshot, path):
    kwargs = snapshot([1.0, None, 2.0])
    if path == "array":
        assert safety.enforce_weibull_support(kwargs, families=("weibull",)) is None
    else:
        err = refusal(safety.enforce_weibull_support, kwargs, families=("weibull",))
        assert str(err) == unreadable("weibull")
        assert type(err.__cause__) is TypeError and err.__context__ is err.__cause__


def test_text_that_is_no_number_is_refused_on_both_paths(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_t_support, snapshot([1.0, "x"]), families=("t",))
    assert str(err) == unreadable("student-t")
    assert type(err.__cause__) is ValueError


def test_numeric_texts_convert_on_both_paths(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_exponential_support, snapshot(["1.5", " -2 "]), families=("exponential",))
    assert str(err).endswith("[-2.0]")


def test_single_number(safety, refusal, snapshot, path):
    kwargs = snapshot(5.0)
    if path == "array":
        assert safety.enforce_gamma_support(kwargs, families=("gamma",)) is None
        assert str(refusal(safety.enforce_gamma_support, snapshot(-5), families=("gamma",))).endswith("[-5.]")
    else:
        err = refusal(safety.enforce_gamma_support, kwargs, families=("gamma",))
        assert str(err) == unreadable("gamma")
        assert type(err.__cause__) is TypeError


class Float:
    """Converts with float() but not as a numpy element of a plain array."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_objects_with_float_conversion(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_gaussian_support, snapshot([Float(1.0), Float(-INF)]), families=("gaussian",))
    assert str(err).endswith("[-inf]")


@pytest.mark.parametrize("values", [[Float(-1.0), Float(2.0)], np.array([-1, 2]), np.array([-1.0, 2.0])],
                         ids=["objects", "int array", "float array"])
def test_array_failure_leaves_no_trace_on_the_plain_refusal(safety, refusal, snapshot, monkeypatch, values):
    # numpy gives up on the values; the plain path converts them itself.
    def broken(kwargs):
        return values

    class Refuses:
        def __init__(self, *a):
            raise ValueError("no")

    monkeypatch.setattr(safety, "_extract_response_array", broken)
    monkeypatch.setattr(np, "asarray", Refuses)
    err = refusal(safety.enforce_weibull_support, {}, families=("weibull",))
    assert str(err) == prefix("weibull", POSITIVE) + "[-1.0]"
    assert err.__cause__ is None and err.__context__ is None


def test_large_numpy_response_is_read_from_its_buffer(safety, refusal, snapshot):
    y = np.linspace(1.0, 2.0, 1_000_000)
    y[[10, 500_000, -2]] = [-3.0, 0.0, -INF]
    y[::7] = np.nan
    err = refusal(safety.enforce_loglogistic_support, snapshot(y), families=("loglogistic",))
    assert str(err).endswith("[-3.0, 0.0, -inf]")
    fortran = np.asfortranarray(np.array([[1.0, -1.0], [-2.0, 3.0]]))
    err = refusal(safety.enforce_loglogistic_support, snapshot(fortran), families=("loglogistic",))
    assert str(err).endswith("[-1.0, -2.0]")  # row-major order


@pytest.mark.parametrize("dtype", ["int8", "uint16", "int64", "float32", "bool", ">f8", "object"])
def test_numpy_element_types(safety, refusal, snapshot, dtype):
    y = np.array([1, 0, 1], dtype=dtype)
    err = refusal(safety.enforce_exponential_support, snapshot(y), families=("exponential",))
    assert str(err).endswith("[0.0]")
