"""control['compute']: seven known output flags, each a yes/no value."""

import pytest

FLAGS = "config, cpo, dic, mlik, po, return_marginals, waic"
NOT_DICT = "corvel safety check: control['compute'] must be a dict if provided."


def boolean(key):
    return f"corvel safety check: control['compute']['{key}'] must be boolean."


class Int(int):
    pass


@pytest.mark.parametrize("kwargs", [
    {},
    {"control": None},
    {"control": {}},
    {"control": []},
    {"control": 0},
    {"control": [1, 2]},
    {"control": "text"},
    {"control": {"family": "x"}},
    {"control": {"compute": None}},
    {"control": {"compute": {}}},
    {"control": {"compute": {"dic": 1, "cpo": False, "waic": True, "config": 0}}},
    {"control": {"compute": {"mlik": True, "return_marginals": 0, "po": 1}}},
    {"control": {"compute": {"po": Int(1), "dic": Int(0)}}},
], ids=repr)
def test_accepted(safety, unchanged, kwargs):
    before = unchanged(kwargs)
    assert safety.enforce_compute_section(kwargs) is None
    before.check()


@pytest.mark.parametrize("compute, message", [
    ([], NOT_DICT),
    ([("dic", 1)], NOT_DICT),
    ("dic", NOT_DICT),
    ({"dic": 1, "graph": 1}, f"corvel safety check: unsupported keys in control['compute']: graph. Allowed: {FLAGS}."),
    ({"zeta": 1, "alpha": 1}, f"corvel safety check: unsupported keys in control['compute']: alpha, zeta. "
                              f"Allowed: {FLAGS}."),
    # An unknown key is reported before any value is tested.
    ({"dic": 2, "graph": 1}, f"corvel safety check: unsupported keys in control['compute']: graph. Allowed: {FLAGS}."),
    ({"dic": 2}, boolean("dic")),
    ({"dic": -1}, boolean("dic")),
    ({"waic": 1.0}, boolean("waic")),
    ({"mlik": "true"}, boolean("mlik")),
    ({"po": None}, boolean("po")),
    ({"config": 2**100}, boolean("config")),
    ({"return_marginals": Int(2)}, boolean("return_marginals")),
    ({"cpo": [True]}, boolean("cpo")),
])
def test_refused(safety, refused, unchanged, compute, message):
    kwargs = {"control": {"compute": compute}}
    before = unchanged(kwargs)
    with refused(message):
        safety.enforce_compute_section(kwargs)
    before.check()


def test_two_bad_values_give_one_refusal_naming_either(safety):
    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_compute_section({"control": {"compute": {"dic": 2, "cpo": 3}}})
    assert str(info.value) in (boolean("dic"), boolean("cpo"))


def test_sections_pass_the_instance_test(safety, refused):
    class Mapping(dict):
        pass

    with refused(boolean("dic")):
        safety.enforce_compute_section({"control": Mapping(compute=Mapping(dic="yes"))})


def test_odd_values(safety, refused):
    np = pytest.importorskip("numpy")
    for value in (np.True_, np.int64(1), np.float64(0.0)):
        with refused(boolean("dic")):
            safety.enforce_compute_section({"control": {"compute": {"dic": value}}})

    class Odd(int):
        def __eq__(self, other):
            raise LookupError("no comparison")

        __hash__ = int.__hash__

    with pytest.raises(LookupError):
        safety.enforce_compute_section({"control": {"compute": {"dic": Odd(1)}}})
    with pytest.raises(ValueError):
        # The truth value of a several-element array.
        safety.enforce_compute_section({"control": np.zeros(3)})
    with pytest.raises(TypeError):
        # A key that is not text fails when the message is built.
        safety.enforce_compute_section({"control": {"compute": {1: True, "x": 1}}})


@pytest.mark.parametrize("kwargs", [None, (), type("D", (dict,), {})()])
def test_kwargs_must_be_a_dict(safety, kwargs):
    with pytest.raises(TypeError, match="^Argument 'kwargs' has incorrect type"):
        safety.enforce_compute_section(kwargs)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        safety.enforce_compute_section({}, ())
