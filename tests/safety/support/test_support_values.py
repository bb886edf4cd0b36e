"""Offset and weights checks."""
import numpy as np
import pytest

NAN = float("nan")
INF = float("inf")

OFFSET = ("corvel safety check: 'offset' must contain finite values (no NaN/Inf); found invalid entries "
          "(showing up to 5): ")
WEIGHTS = ("corvel safety check: 'weights' must be strictly positive (> 0) and finite; found invalid entries "
           "(showing up to 5): ")
CHECKS = [("enforce_offset_values", "offset"), ("enforce_weights_values", "weights")]


def unreadable(name):
    return f"corvel safety check: could not interpret '{name}' as numeric values."


@pytest.mark.parametrize("check, name", CHECKS, ids=["offset", "weights"])
@pytest.mark.parametrize("kwargs", [{}, {"offset": None, "weights": None}, {"offset": [], "weights": []},
                                    {"family": "nothing", "model": {"response": [-INF]}}],
                         ids=["absent", "None", "empty", "any family"])
def test_absent_or_empty_passes(safety, path, check, name, kwargs):
    assert getattr(safety, check)(kwargs) is None


@pytest.mark.parametrize("check, value, shown", [
    ("enforce_offset_values", [0.0, -3.5, 12.0], None),
    ("enforce_offset_values", [1.0, NAN, INF, -INF], OFFSET + "[nan, inf, -inf]"),
    ("enforce_weights_values", [0.5, 3.0, 1e-300], None),
    ("enforce_weights_values", [1.0, 0.0, -2.0, NAN, INF, 0.5, -0.0, -1.0], WEIGHTS + "[0.0, -2.0, nan, inf, -0.0]"),
    ("enforce_weights_values", (True, False), WEIGHTS + "[0.0]"),
    ("enforce_offset_values", ["1.5", " inf "], OFFSET + "[inf]"),
], ids=["offset ok", "offset bad", "weights ok", "weights bad", "booleans", "texts"])
def test_rules(safety, refusal, path, check, value, shown):
    name = "offset" if "offset" in check else "weights"
    if shown is None:
        assert getattr(safety, check)({name: value}) is None
    else:
        err = refusal(getattr(safety, check), {name: value})
        assert str(err) == shown and err.__cause__ is None and err.__context__ is None


@pytest.mark.parametrize("check, name", CHECKS, ids=["offset", "weights"])
def test_none_item(safety, refusal, path, check, name):
    err = refusal(getattr(safety, check), {name: [1.0, None]})
    if path == "array":
        assert str(err).endswith("[nan]")
    else:
        assert str(err) == unreadable(name) and type(err.__cause__) is TypeError


@pytest.mark.parametrize("check, name", CHECKS, ids=["offset", "weights"])
def test_text_is_refused(safety, refusal, path, check, name):
    err = refusal(getattr(safety, check), {name: [1.0, "x"]})
    assert str(err) == unreadable(name) and type(err.__cause__) is ValueError


@pytest.mark.parametrize("check, name", CHECKS, ids=["offset", "weights"])
def test_single_number(safety, refusal, path, check, name):
    if path == "array":
        assert getattr(safety, check)({name: 2.0}) is None
    else:
        err = refusal(getattr(safety, check), {name: 2.0})
        assert str(err) == unreadable(name) and type(err.__cause__) is TypeError


def test_every_value_of_an_array_is_tested(safety, refusal):
    weights = np.ones((3, 2))
    weights[2, 1] = 0.0
    assert str(refusal(safety.enforce_weights_values, {"weights": weights})) == WEIGHTS + "[0.0]"
    offset = np.full((1000, 1000), 0.5)[::2, ::3]  # strided
    offset[-1, -1] = NAN
    assert str(refusal(safety.enforce_offset_values, {"offset": offset})) == OFFSET + "[nan]"


def test_plain_path_reads_items_of_the_value(safety, refusal, without_numpy):
    # Without numpy a mapping gives its keys and a text its characters.
    assert safety.enforce_weights_values({"weights": {"1": "a", "2.5": "b"}}) is None
    err = refusal(safety.enforce_offset_values, {"offset": "1.5"})
    assert str(err) == unreadable("offset") and type(err.__cause__) is ValueError


def test_families_keyword_is_refused(safety):
    with pytest.raises(TypeError, match=r"^enforce_weights_values\(\) got an unexpected keyword argument 'families'$"):
        safety.enforce_weights_values({}, families=())
