"""enforce_binomial_trials: whether Ntrials may be given, its values, and the
0/1 response that stands in for it."""

import numpy as np
import pandas as pd
import pytest

NAN, INF = float("nan"), float("inf")

ONLY_FOR_BINOMIAL = ("corvel safety check: 'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 "
                     "likelihoods.")
PROVIDE = "corvel safety check: provide 'Ntrials' for aggregated binomial responses (currently missing)."
UNREADABLE = "corvel safety check: could not interpret response when validating missing 'Ntrials'."
NOT_BINARY = "corvel safety check: aggregated binomial data requires 'Ntrials'; response contains values other than 0/1."
EMPTY = "corvel safety check: 'Ntrials' may not be empty for binomial models."
UNCONVERTIBLE = "corvel safety check: could not interpret 'Ntrials' as numeric values."


def not_positive(shown):
    return f"corvel safety check: 'Ntrials' must be positive; found invalid values: {shown}."


def not_integer(shown):
    return f"corvel safety check: 'Ntrials' must be integers; found non-integer values: {shown}."


def length(n, n_obs):
    return f"corvel safety check: 'Ntrials' length ({n}) must match number of observations ({n_obs})."


@pytest.fixture
def trials(safety):
    return lambda kwargs, families=("binomial",): safety.enforce_binomial_trials(kwargs, families=families)


@pytest.fixture(params=[False, True], ids=["numpy", "plain"])
def either_path(request):
    """The 0/1 test gives the same verdicts with and without numpy."""
    if request.param:
        request.getfixturevalue("without_numpy")
    return request.param


@pytest.mark.parametrize("families", [("gaussian",), (), ("Binomial", "nbinomial"), ("poisson", " binomial")])
@pytest.mark.parametrize("ntrials", [[], 5, [1, 2], "x"])
def test_trials_are_only_permitted_for_the_binomial_kind(trials, refused, families, ntrials):
    with refused(ONLY_FOR_BINOMIAL):
        trials({"Ntrials": ntrials}, families)


@pytest.mark.parametrize("families", [("gaussian",), ()])
def test_no_trials_without_the_binomial_kind_passes(trials, families):
    assert trials({"Ntrials": None, "model": {"response": [5, 7]}}, families) is None
    assert trials({"model": {"response": [5, 7]}}, families) is None


def test_families_default_to_the_snapshot_family(safety, refused):
    with refused(NOT_BINARY):
        safety.enforce_binomial_trials({"family": ["Gaussian", " XBinomial"], "model": {"response": [3]}})
    with refused(ONLY_FOR_BINOMIAL):
        safety.enforce_binomial_trials({"Ntrials": 3})


@pytest.mark.parametrize("family", ["binomial", "xbinomial", "betabinomial", "nbinomial2"])
def test_each_binomial_kind_requires_trials_or_a_binary_response(trials, refused, family):
    assert trials({"model": {"response": [0, 1, 1]}}, ("gaussian", family)) is None
    with refused(NOT_BINARY):
        trials({"model": {"response": [0, 3, 1]}}, (family,))
    with refused(EMPTY):
        trials({"Ntrials": []}, (family,))


@pytest.mark.parametrize("response", [
    [0, 1, NAN, 1],
    [],
    [True, False],
    [1.0, INF, -INF, 0.0, -0.0],
    ("label", [0, 1]),
], ids=["nan", "empty", "bools", "infinities", "pair"])
def test_binary_responses_pass(trials, either_path, response):
    assert trials({"model": {"response": response}}) is None


@pytest.mark.parametrize("response", [[0, 1, 2], [0.5], [-1, 0], ("label", [1, 2])],
                         ids=["two", "half", "minus one", "pair"])
def test_other_responses_are_refused(trials, refused, either_path, response):
    with refused(NOT_BINARY):
        trials({"model": {"response": response}})


@pytest.mark.parametrize("response, passes", [
    (np.array([[0, 1], [1, 0]]), True),
    (pd.Series([0.0, 1.0, None]), True),
    (np.array([0, 1, 1], dtype=object), True),
    (1, True),
    ([0, None], True),
    (np.array([[0, 1], [2, 0]]), False),
    (3, False),
], ids=["2-d array", "series", "object array", "scalar one", "None is NaN", "2-d array with two", "scalar three"])
def test_array_responses(trials, refused, response, passes):
    if passes:
        assert trials({"model": {"response": response}}) is None
    else:
        with refused(NOT_BINARY):
            trials({"model": {"response": response}})


@pytest.mark.parametrize("response", [1, [0, None]], ids=["scalar", "None item"])
def test_without_numpy_the_items_must_convert(trials, refused, without_numpy, response):
    # The plain path converts the response's items: a number has none, and
    # None is no number there.
    with refused(UNREADABLE, TypeError):
        trials({"model": {"response": response}})


def test_a_response_column_from_data(trials, refused):
    assert trials({"model": {"response": "y"}, "data": pd.DataFrame({"y": [0, 1]})}) is None
    with refused(NOT_BINARY):
        trials({"model": {"response": "y"}, "data": {"y": np.array([0, 4])}})


@pytest.mark.parametrize("kwargs", [
    {},
    {"model": {"response": "y"}},
    {"model": {"response": "y"}, "data": {"x": [0, 1]}},
    {"model": "y ~ x"},
], ids=["no model", "no data", "no such column", "formula text"])
def test_a_missing_response_is_refused(trials, refused, kwargs):
    with refused(PROVIDE):
        trials(kwargs)


class Bomb:
    def __float__(self):
        raise ArithmeticError("no float")


@pytest.mark.parametrize("response, cause", [
    (["a", "b"], ValueError),
    ([[0, 1], [1]], TypeError),
    ([0, Bomb()], ArithmeticError),
], ids=["texts", "ragged", "float raises"])
def test_an_unreadable_response_is_refused(trials, refused, either_path, response, cause):
    with refused(UNREADABLE, cause):
        trials({"model": {"response": response}})


def test_the_plain_path_reads_the_response_items(safety, trials, refused, monkeypatch):
    # A rebound lookup may hand over anything; the 0/1 test converts its items.
    monkeypatch.setattr(safety, "_extract_response_array", lambda kwargs: object())
    with refused(UNREADABLE, TypeError):
        trials({})
    monkeypatch.setattr(safety, "_extract_response_array", lambda kwargs: iter(["1", "0"]))
    assert trials({}) is None
    monkeypatch.setattr(safety, "_extract_response_array", lambda kwargs: None)
    with refused(PROVIDE):
        trials({"model": {"response": [0, 1]}})


@pytest.mark.parametrize("ntrials, message", [
    ([10, 0, -1, 2.5, NAN], not_positive("[0.0, -1.0]")),
    ([10, 2.5, NAN], not_integer("[2.5, nan]")),
    ([-1, -2, -3, -4, -5, -6, 1.5], not_positive("[-1.0, -2.0, -3.0, -4.0, -5.0]")),
    ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], not_integer("[0.1, 0.2, 0.3, 0.4, 0.5]")),
    ([3, -0.0], not_positive("[-0.0]")),
    (-INF, not_positive("[-inf]")),
    (np.array([[1.5, 2.0], [3.0, 4.25]], order="F"), not_integer("[1.5, 4.25]")),
    ("2.5", not_integer("[2.5]")),
    # An infinite count of trials is no whole number.
    (INF, not_integer("[inf]")),
    ([10, INF, 2.5, NAN], not_integer("[inf, 2.5, nan]")),
    ([INF, -1], not_positive("[-1.0]")),
], ids=["positivity first", "integrality", "first five", "first five fractions", "negative zero", "minus inf",
        "array", "text", "inf", "inf among fractions", "positivity before inf"])
def test_trial_values(trials, refused, ntrials, message):
    with refused(message):
        trials({"Ntrials": ntrials})


@pytest.mark.parametrize("ntrials", [1e300, [1, 2, 3], np.array([4.0, 1e15]), True, "7", pd.Series([2, 3])],
                         ids=["huge", "list", "array", "true", "text", "series"])
def test_whole_positive_trials_pass(trials, ntrials):
    assert trials({"Ntrials": ntrials}) is None


@pytest.mark.parametrize("ntrials, cause", [
    ("ten", ValueError),
    ([1, [2, 3]], TypeError),
    (Bomb(), ArithmeticError),
    (10 ** 400, OverflowError),
], ids=["text", "ragged", "float raises", "huge int"])
def test_unconvertible_trials_are_refused(trials, refused, ntrials, cause):
    with refused(UNCONVERTIBLE, cause):
        trials({"Ntrials": ntrials})


def test_trials_without_numpy(trials, refused, without_numpy):
    with refused(EMPTY):
        trials({"Ntrials": []})
    with refused(UNCONVERTIBLE, ValueError):
        trials({"Ntrials": ["ten"]})
    for ntrials in ([1.0], 3, [0.5]):
        with pytest.raises(ImportError):
            trials({"Ntrials": ntrials})


@pytest.mark.parametrize("kwargs, message", [
    ({"Ntrials": 10, "data": {"y": list(range(20))}}, length(1, 20)),
    ({"Ntrials": np.full((3, 2), 5), "model": {"response": [0, 1, 2]}}, length(6, 3)),
    ({"Ntrials": [5, 5], "data": pd.DataFrame({"y": [1, 2, 3]})}, length(2, 3)),
], ids=["scalar", "3 x 2 array", "data frame"])
def test_length_must_match_the_observations(trials, refused, kwargs, message):
    with refused(message):
        trials(kwargs)


@pytest.mark.parametrize("kwargs", [
    {"Ntrials": 10},
    {"Ntrials": 10, "model": {"response": "y"}},
    {"Ntrials": np.full((3, 2), 5), "data": {"y": np.zeros(6)}},
], ids=["no count", "named response", "equal"])
def test_length_passes_when_unknown_or_equal(trials, kwargs):
    assert trials(kwargs) is None


def test_value_rules_come_before_length(trials, refused):
    with refused(not_integer("[1.5]")):
        trials({"Ntrials": [1.5], "data": {"y": [1, 2]}})


def test_many_trials(trials, refused):
    values = np.full(2_000_000, 12.0)
    assert trials({"Ntrials": values, "data": {"y": values}}) is None
    values[[5, 1_999_999]] = [0.5, -3.0]
    with refused(not_positive("[-3.0]")):
        trials({"Ntrials": values})
    values[1_999_999] = 1.0
    with refused(not_integer("[0.5]")):
        trials({"Ntrials": values})


def test_module_helpers_are_looked_up_at_call_time(safety, trials, refused, monkeypatch):
    seen = []

    def as_float_list(name, values):
        seen.append(name)
        return [2.0, 3.0]

    monkeypatch.setattr(safety, "_as_float_list", as_float_list)
    monkeypatch.setattr(safety, "_infer_observation_count", lambda kwargs: 4)
    with refused(length(2, 4)):
        trials({"Ntrials": "anything"})
    assert seen == ["Ntrials"]
    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: ("betabinomial",))
    with refused(length(2, 4)):
        safety.enforce_binomial_trials({"Ntrials": "anything"})


def test_errors_of_the_response_lookup_pass_through(safety, trials, monkeypatch):
    def boom(kwargs):
        raise LookupError("lookup")

    monkeypatch.setattr(safety, "_extract_response_array", boom)
    with pytest.raises(LookupError):
        trials({})
    monkeypatch.setattr(safety, "_infer_observation_count", boom)
    with pytest.raises(LookupError):
        trials({"Ntrials": 1})
