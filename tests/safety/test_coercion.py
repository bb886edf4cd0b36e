"""Numeric coercion (_as_float_list and its twin) and the observation count."""
import numpy as np
import pandas as pd
import pytest

CONVERTERS = ["_as_float_list", "_normalize_positive_sequence"]


def numpy_reading(values):
    """What numpy makes of a value: asarray, astype(float), row-major."""
    arr = np.asarray(values)
    if arr.size == 0:
        return []
    return arr.astype(float).reshape(-1).tolist()


def bits(floats):
    return np.asarray(floats, dtype=np.float64).view(np.int64).tolist()


ARRAY_INPUTS = {
    "ints": [1, 2, 3],
    "nested": [[1, 2], [3, 4]],
    "fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "transposed": np.arange(12).reshape(3, 4).T,
    "strided": np.arange(10.0)[::3],
    "big-endian": np.array([1.5, -0.0, np.inf], dtype=">f8"),
    "float32": np.array([0.1, 2.5], dtype=np.float32),
    "uint64": np.array([2**64 - 1, 0], dtype=np.uint64),
    "bool": np.array([True, False]),
    "numeric texts": ["1", " 2.5 ", "nan", "-inf"],
    "objects with None": np.array([1, None, 2.5], dtype=object),
    "zero-dim": np.array(3.25),
    "scalar": np.float64(-0.0),
    "empty 2-d": np.zeros((0, 3)),
    "empty texts": np.array([], dtype="<U3"),
    "series": pd.Series([4, 5, 6]),
    "frame": pd.DataFrame({"a": [1, 2], "b": [3.5, 4.5]}),
    "read-only": np.frombuffer(np.array([7.0, 8.0]).tobytes()),
    "masked": np.ma.array([1.0, 2.0], mask=[False, True]),
    "int scalar": 5,
    "numeric text": "2.5",
    "true": True,
    "empty list": [],
}


@pytest.mark.parametrize("name", CONVERTERS)
@pytest.mark.parametrize("key", list(ARRAY_INPUTS))
def test_array_path_reads_like_numpy(safety, name, key):
    values = ARRAY_INPUTS[key]
    result = getattr(safety, name)("x", values)
    assert type(result) is list and all(type(v) is float for v in result)
    assert bits(result) == bits(numpy_reading(values))


@pytest.mark.parametrize("name", CONVERTERS)
@pytest.mark.parametrize("values, expected", [
    ([], []),
    (5, [5.0]),
    ("2.5", [2.5]),
    (True, [1.0]),
    (["1", "2"], [1.0, 2.0]),
    ({"1": "x"}, [1.0]),
    ((1, 2), [1.0, 2.0]),
    ({3}, [3.0]),
    (b"2.5", [2.5]),
    ([-1, 0], [-1.0, 0.0]),
    (range(3), [0.0, 1.0, 2.0]),
])
def test_plain_path(safety, without_numpy, name, values, expected):
    assert getattr(safety, name)("x", values) == expected


def test_nested_lists_flatten_only_with_numpy(safety, monkeypatch):
    assert safety._as_float_list("v", [[1, 2], [3, 4]]) == [1.0, 2.0, 3.0, 4.0]
    monkeypatch.setitem(__import__("sys").modules, "numpy", None)
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: could not interpret 'v' as numeric "
                                                 r"values\.$") as info:
        safety._as_float_list("v", [[1, 2], [3, 4]])
    assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("numpy_present", [True, False], ids=["numpy", "plain"])
@pytest.mark.parametrize("values, cause", [
    ("abc", ValueError),
    (["1", "x"], ValueError),
    ({"a": 1}, ValueError),
    ([[1], [1, 2]], TypeError),
    (object(), TypeError),
])
def test_refusals_carry_the_conversion_error(safety, monkeypatch, numpy_present, values, cause):
    if not numpy_present:
        monkeypatch.setitem(__import__("sys").modules, "numpy", None)
    for name in CONVERTERS:
        with pytest.raises(safety.SafetyError) as info:
            getattr(safety, name)("E", values)
        assert str(info.value) == "corvel safety check: could not interpret 'E' as numeric values."
        assert type(info.value.__cause__) is cause
        assert info.value.__suppress_context__


def test_refusals_raised_while_the_caller_handles_an_error(safety):
    """A chained refusal has the conversion error as context too (as `raise ...
    from exc` inside the handler); a plain one chains to the caller's error."""
    try:
        raise KeyError("the caller's own")
    except KeyError:
        with pytest.raises(safety.SafetyError) as chained:
            safety._as_float_list("x", "abc")
        with pytest.raises(safety.SafetyError) as plain:
            safety.enforce_allowed_family({})
    assert chained.value.__context__ is chained.value.__cause__
    assert type(chained.value.__cause__) is ValueError
    assert type(chained.value.__cause__.__context__) is KeyError
    assert plain.value.__cause__ is None and type(plain.value.__context__) is KeyError


@pytest.mark.parametrize("values", [None, [None], [1, "x"]])
def test_plain_path_refuses_what_float_refuses(safety, without_numpy, values):
    with pytest.raises(safety.SafetyError, match="could not interpret 'w'"):
        safety._as_float_list("w", values)


def test_none_converts_to_nan_with_numpy(safety):
    assert str(safety._as_float_list("x", [1, None])) == "[1.0, nan]"


def test_iterators_are_consumed(safety):
    it = iter([1, 2])
    assert safety._as_float_list("x", it) == [1.0, 2.0]
    assert list(it) == []


def test_name_must_be_exactly_text(safety):
    class Text(str):
        pass

    for name in (b"x", Text("x"), None):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str"):
            safety._as_float_list(name, [1])


def test_interrupts_are_not_refusals(safety):
    class Stop:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        safety._as_float_list("x", [Stop()])


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (np.zeros((10, 2)), 20),
    (7, 1),
    ("2.5", 1),
    (["a", "b", "c"], 3),
    ("abc", 3),
    ({"a": 1, "b": 2}, 2),
    ({"1": "x", "2": "y"}, 2),
    ([], 0),
    (object(), None),
    ([[1, 2], [3]], 2),
    ([["a", "b"], ["c", "d"], ["e", "f"]], 3),
    (pd.Series(["a", "b"]), 2),
    (np.array([[1, None], [3, 4]], dtype=object), 4),
])
def test_coerce_length(safety, value, expected):
    assert safety._coerce_length(value) == expected


@pytest.mark.parametrize("value, expected", [
    ([1, 2, 3], 3),
    ([[1, 2], [3, 4]], 2),
    ("abc", 3),
    (7, 1),
    (object(), None),
    ({"a": 1}, 1),
])
def test_coerce_length_without_numpy(safety, without_numpy, value, expected):
    assert safety._coerce_length(value) == expected


def test_coerce_length_goes_through_the_module_converter(safety, monkeypatch):
    monkeypatch.setattr(safety, "_as_float_list", lambda name, values: [0.0] * 7)
    assert safety._coerce_length([1]) == 7

    def refuse(name, values):
        assert name == "_probe"
        raise safety.SafetyError("corvel safety check: nope")

    monkeypatch.setattr(safety, "_as_float_list", refuse)
    assert safety._coerce_length([[1, 2, 3], [4, 5, 6]]) == 2

    def fail(name, values):
        raise ValueError("not swallowed")

    monkeypatch.setattr(safety, "_as_float_list", fail)
    with pytest.raises(ValueError, match="not swallowed"):
        safety._coerce_length([1])


FRAME = pd.DataFrame({"a": range(5), "b": range(5), "c": list("abcde")})


@pytest.mark.parametrize("kwargs, expected", [
    ({"data": FRAME}, 5),
    ({"data": {"a": [1, 2, 3], "b": [4, 5, 6]}}, 3),
    ({"data": {"a": None, "b": [1, 2]}}, 2),
    ({"data": {"a": object(), "b": np.zeros((4, 2))}}, 8),
    ({"data": {}}, 0),
    ({"data": {"a": None}}, 1),
    ({"data": [1, 2, 3, 4]}, 4),
    ({"model": {"response": [1, 2, 3]}}, 3),
    ({"model": {"response": "y"}}, None),
    ({"model": {"response": "y"}, "data": {"y": [1, 2]}}, 2),
    ({"model": {}, "formula": {"response": [1, 2]}}, 2),
    ({"model": "y ~ x", "formula": {"response": [1, 2]}}, None),
    ({"model": {"response": None}}, None),
    ({"data": None, "model": {"response": 4.0}}, 1),
    ({"data": object(), "model": {"response": [1, 2]}}, 2),
    ({}, None),
])
def test_infer_observation_count(safety, kwargs, expected):
    assert safety._infer_observation_count(kwargs) == expected


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3, 4, 5], 5),
    (np.zeros((3, 2)), 6),
    ([], 0),
    (None, None),
])
def test_a_label_values_pair_counts_its_values(safety, values, expected):
    # The response is the pair's second item, as the response lookup reads it.
    assert safety._infer_observation_count({"model": {"response": ("y", values)}}) == expected


def test_observation_count_without_pandas(safety, without_pandas):
    assert safety._infer_observation_count({"data": {"a": [1, 2, 3]}}) == 3


def test_observation_count_goes_through_the_module_counter(safety, monkeypatch):
    seen = []
    monkeypatch.setattr(safety, "_coerce_length", lambda value: seen.append(value) or 99)
    column = [1, 2]
    assert safety._infer_observation_count({"data": {"a": column}}) == 99
    assert seen == [column]


def test_observation_count_type_checks(safety):
    with pytest.raises(TypeError, match=r"^Argument 'kwargs' has incorrect type \(expected dict, got list\)"):
        safety._infer_observation_count([])
