"""Response lookup: _get_response_object and _extract_response_array."""
import numpy as np
import pandas as pd
import pytest

FRAME = pd.DataFrame({"y": [1.0, 2.0], "x": [3, 4]})
COLUMN = [7, 8, 9]
VALUES = [1, 2, 3]


@pytest.mark.parametrize("kwargs, expected", [
    ({"model": {"response": "y"}, "data": {"y": COLUMN}}, COLUMN),
    ({"model": {"response": "y"}, "data": {"x": COLUMN}}, None),
    ({"model": {"response": "z"}, "data": FRAME}, None),
    ({"model": {"response": "y"}, "data": [1, 2]}, None),
    ({"model": {"response": "y"}}, None),
    ({"model": {"response": ("y", VALUES)}, "data": {"y": COLUMN}}, VALUES),
    ({"model": {"response": ["y", VALUES]}}, ["y", VALUES]),
    ({"model": {"response": ("y", 1, 2)}}, ("y", 1, 2)),
    ({"model": {"response": 5}}, 5),
    ({"formula": {"response": VALUES}}, VALUES),
    ({"model": {}, "formula": {"response": VALUES}}, VALUES),
    ({"model": "y ~ x", "formula": {"response": VALUES}}, None),
    ({"model": {"other": 1}}, None),
    ({}, None),
])
def test_get_response_object(safety, kwargs, expected):
    result = safety._get_response_object(kwargs)
    if isinstance(expected, list):
        assert result is expected or result == expected
    else:
        assert result == expected


def test_named_data_frame_column(safety):
    column = safety._get_response_object({"model": {"response": "y"}, "data": FRAME})
    assert isinstance(column, pd.Series) and column.tolist() == [1.0, 2.0]


def test_pair_values_are_returned_themselves(safety):
    assert safety._get_response_object({"model": {"response": ("y", VALUES)}}) is VALUES


def test_response_name_must_be_exactly_text(safety):
    with pytest.raises(TypeError, match=r"^Expected str, got numpy\.str_$"):
        safety._get_response_object({"model": {"response": np.str_("y")}, "data": {"y": COLUMN}})


def test_model_description_may_be_a_dict_subclass(safety):
    class Model(dict):
        def get(self, key, default=None):
            return ("label", VALUES) if key == "response" else default

    assert safety._get_response_object({"model": Model(a=1)}) is VALUES


@pytest.mark.parametrize("response, expected, dtype", [
    ([1, 2, 3], [1, 2, 3], np.int64),
    ([[1, 2], [3, 4]], [1, 2, 3, 4], np.int64),
    (5, [5], np.int64),
    ([True, False], [True, False], np.bool_),
    (["a", "b"], ["a", "b"], np.dtype("<U1")),
])
def test_extract_response_array(safety, response, expected, dtype):
    arr = safety._extract_response_array({"model": {"response": response}})
    assert isinstance(arr, np.ndarray) and arr.ndim == 1 and arr.dtype == dtype
    assert arr.tolist() == expected


@pytest.mark.parametrize("response", [[], np.zeros((0, 2)), ()])
def test_empty_response_gives_a_new_empty_list(safety, response):
    kwargs = {"model": {"response": response}}
    first = safety._extract_response_array(kwargs)
    assert first == [] and type(first) is list
    assert safety._extract_response_array(kwargs) is not first


def test_extracted_array_shares_the_callers_memory(safety):
    y = np.arange(6.0).reshape(2, 3)
    arr = safety._extract_response_array({"model": {"response": y}})
    assert np.shares_memory(arr, y) and arr.shape == (6,)


def test_extract_without_response(safety):
    assert safety._extract_response_array({"model": {"response": "y"}}) is None
    assert safety._extract_response_array({}) is None


@pytest.mark.parametrize("response, expected", [
    ([1, 2, 3], [1, 2, 3]),
    ((1, 2, 3), [1, 2, 3]),
    (range(2), [0, 1]),
    (5, 5),
    (("label", "abc"), "abc"),
    (b"ab", b"ab"),
])
def test_extract_without_numpy(safety, without_numpy, response, expected):
    result = safety._extract_response_array({"model": {"response": response}})
    assert result == expected and type(result) is type(expected)
    if isinstance(response, list):
        assert result is not response


def test_extract_falls_back_when_numpy_refuses(safety):
    class Ragged(list):
        pass

    ragged = Ragged([[1], [1, 2]])
    assert safety._extract_response_array({"model": {"response": ragged}}) == [[1], [1, 2]]


def test_extract_goes_through_the_module_lookup(safety, monkeypatch):
    monkeypatch.setattr(safety, "_get_response_object", lambda kwargs: [[4, 5]])
    assert safety._extract_response_array({}).tolist() == [4, 5]
