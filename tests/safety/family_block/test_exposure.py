"""enforce_poisson_exposure and enforce_nbinomial_exposure: the values of E."""
import types

import numpy as np
import pandas as pd
import pytest

CHECKS = [
    pytest.param(("enforce_poisson_exposure", "poisson", ""), id="poisson"),
    pytest.param(("enforce_nbinomial_exposure", "nbinomial", " for nbinomial"), id="nbinomial"),
]

NAN, INF = float("nan"), float("inf")


def empty_message(suffix):
    return f"corvel safety check: 'E' (exposure) may not be empty{suffix}."


def positive_message(suffix, shown):
    return f"corvel safety check: 'E' (exposure) must be strictly positive{suffix}; found invalid values: {shown}."


def length_message(suffix, n, n_obs):
    return f"corvel safety check: 'E' length ({n}) must match number of observations ({n_obs}){suffix}."


@pytest.fixture(params=CHECKS)
def exposure(request, safety):
    name, family, suffix = request.param
    check = getattr(safety, name)
    # `run` requests the check's own family.
    return types.SimpleNamespace(family=family, suffix=suffix, check=check,
                                 run=lambda kwargs: check(kwargs, families=(family,)))


def test_docstrings(safety):
    assert safety.enforce_poisson_exposure.__doc__ is None
    assert safety.enforce_nbinomial_exposure.__doc__ == (
        "Validate exposure (E) for nbinomial likelihood: must be strictly positive.")


@pytest.mark.parametrize("families", [(), ("gaussian",), ("Poisson", "NBinomial"), ("nbinomial2", "poisson ")])
def test_not_requested_returns_at_once(exposure, families):
    assert exposure.check({"family": exposure.family, "E": "not numbers"}, families=families) is None


def test_nbinomial2_does_not_count(safety):
    assert safety.enforce_nbinomial_exposure({"E": [-1]}, families=("nbinomial2",)) is None


def test_families_default_to_the_snapshot_family(exposure, refused):
    with refused(positive_message(exposure.suffix, "[0.0]")):
        exposure.check({"family": [None, f" {exposure.family.upper()} "], "E": 0})
    assert exposure.check({"E": 0}) is None
    assert exposure.check({"family": "gaussian", "E": 0}) is None


@pytest.mark.parametrize("value", [None, "missing"])
def test_no_exposure_passes_without_numpy(exposure, without_numpy, value):
    kwargs = {} if value == "missing" else {"E": value}
    assert exposure.run(kwargs) is None


@pytest.mark.parametrize("values, shown", [
    ([1, 0, -1, NAN, -INF, 5, -3], "[0.0, -1.0, nan, -inf, -3.0]"),
    ([-1, -2, 0, -0.0, -5, -6, -7], "[-1.0, -2.0, 0.0, -0.0, -5.0]"),
    (np.array([[2.0, -0.5], [NAN, 1.0]]), "[-0.5, nan]"),
    ("-2", "[-2.0]"),
    (False, "[0.0]"),
    ([1.0, None], "[nan]"),
    ([INF, 2.0, -1.0], "[inf, -1.0]"),
    (np.array([1.0, INF]), "[inf]"),
], ids=["mixed", "first five only", "array", "numeric text", "bool", "None is NaN", "inf", "inf in an array"])
def test_non_positive_values_are_refused(exposure, refused, values, shown):
    with refused(positive_message(exposure.suffix, shown)):
        exposure.run({"E": values})


@pytest.mark.parametrize("values", [[1e300, 2.0], 1e-300, [True], np.arange(1, 7).reshape(2, 3), pd.Series([1.5, 2])],
                         ids=["huge", "tiny", "true", "int array", "series"])
def test_positive_values_pass(exposure, values):
    assert exposure.run({"E": values}) is None


def test_values_are_read_in_row_major_order(exposure, refused):
    grid = np.asfortranarray([[1.0, -1.0, 1.0], [-2.0, 1.0, -3.0]])
    with refused(positive_message(exposure.suffix, "[-1.0, -2.0, -3.0]")):
        exposure.run({"E": grid})
    strided = np.array([1.0, -9.0, -4.0, -9.0, 2.0, -9.0])[::2]
    with refused(positive_message(exposure.suffix, "[-4.0]")):
        exposure.run({"E": strided})


def test_many_values(exposure, refused):
    values = np.full(1_000_003, 3.0)
    values[[17, 500_000, 999_999, 1_000_000, 1_000_001, 1_000_002]] = [0.0, -1.0, NAN, -INF, -2.0, -7.0]
    with refused(positive_message(exposure.suffix, "[0.0, -1.0, nan, -inf, -2.0]")):
        exposure.run({"E": values})
    values = np.ones(1_000_003)
    with refused(length_message(exposure.suffix, 1_000_003, 3)):
        exposure.run({"E": values, "data": {"y": [1, 2, 3]}})


@pytest.mark.parametrize("values", [[], (), np.empty((0, 3)), pd.Series([], dtype=float)],
                         ids=["list", "tuple", "empty array", "empty series"])
def test_empty_exposure_is_refused(exposure, refused, values):
    with refused(empty_message(exposure.suffix)):
        exposure.run({"E": values})


def test_empty_exposure_is_refused_without_numpy(exposure, refused, without_numpy):
    with refused(empty_message(exposure.suffix)):
        exposure.run({"E": []})


@pytest.mark.parametrize("values", [[1.0, 2.0], 2.0, [-1.0]])
def test_values_need_numpy(exposure, without_numpy, values):
    with pytest.raises(ImportError):
        exposure.run({"E": values})


def test_unconvertible_values_without_numpy_are_refused_first(exposure, refused, without_numpy):
    with refused("corvel safety check: could not interpret 'E' as numeric values.", ValueError):
        exposure.run({"E": ["x"]})


class Bomb:
    def __float__(self):
        raise ArithmeticError("no float")


@pytest.mark.parametrize("values, cause", [
    ("abc", ValueError),
    ([1.0, "x"], ValueError),
    ([[1.0, 2.0], [3.0]], TypeError),
    ({"a": 1}, ValueError),
    (Bomb(), ArithmeticError),
    ([1.0, Bomb()], ArithmeticError),
    (np.array([Bomb(), 1.0], dtype=object), ArithmeticError),
    (np.array(Bomb(), dtype=object), TypeError),
    (10 ** 400, OverflowError),
], ids=["text", "text item", "ragged", "mapping", "float raises", "item raises", "object array",
        "0-d object array", "huge int"])
def test_unconvertible_values_are_refused(exposure, refused, values, cause):
    with refused("corvel safety check: could not interpret 'E' as numeric values.", cause):
        exposure.run({"E": values})


@pytest.mark.parametrize("kwargs, n, n_obs", [
    ({"E": 2.0, "data": {"y": list(range(10))}}, 1, 10),
    ({"E": np.ones((5, 2)), "data": pd.DataFrame({"y": range(5)})}, 10, 5),
    ({"E": [1.0, 2.0], "model": {"response": [1, 2, 3]}}, 2, 3),
], ids=["scalar", "5 x 2 array", "inline response"])
def test_length_must_match_the_observations(exposure, refused, kwargs, n, n_obs):
    with refused(length_message(exposure.suffix, n, n_obs)):
        exposure.run(kwargs)


@pytest.mark.parametrize("kwargs", [
    {"E": 2.0},
    {"E": 2.0, "model": {"response": "y"}},
    {"E": np.ones((5, 2)), "data": {"y": list(range(10))}},
], ids=["no count", "named response", "5 x 2 array counts 10"])
def test_length_passes_when_unknown_or_equal(exposure, kwargs):
    assert exposure.run(kwargs) is None


def test_positivity_is_reported_before_length(exposure, refused):
    with refused(positive_message(exposure.suffix, "[-1.0]")):
        exposure.run({"E": [-1.0], "data": {"y": [1, 2, 3]}})


def test_module_helpers_are_looked_up_at_call_time(safety, exposure, refused, monkeypatch):
    seen = []

    def as_float_list(name, values):
        seen.append((name, values))
        return [1.0, -2.0]

    monkeypatch.setattr(safety, "_as_float_list", as_float_list)
    with refused(positive_message(exposure.suffix, "[-2.0]")):
        exposure.run({"E": "anything"})
    assert seen == [("E", "anything")]

    monkeypatch.setattr(safety, "_as_float_list", lambda name, values: [1.0, 2.0])
    monkeypatch.setattr(safety, "_infer_observation_count", lambda kwargs: np.int64(7))
    with refused(length_message(exposure.suffix, 2, 7)):
        exposure.run({"E": "anything"})

    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: iter([exposure.family]))
    with refused(length_message(exposure.suffix, 2, 7)):
        exposure.check({"E": "anything"})


def test_a_rebound_conversion_may_refuse(safety, exposure, monkeypatch):
    def as_float_list(name, values):
        raise safety.SafetyError("corvel safety check: rebound.")

    monkeypatch.setattr(safety, "_as_float_list", as_float_list)
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: rebound\.$"):
        exposure.run({"E": [1.0]})


def test_reads_without_writing(exposure):
    values = np.array([1.0, 2.0])
    values.flags.writeable = False
    kwargs = {"E": values, "data": {"y": [1, 2]}}
    assert exposure.run(kwargs) is None
    assert list(kwargs) == ["E", "data"] and kwargs["E"] is values
