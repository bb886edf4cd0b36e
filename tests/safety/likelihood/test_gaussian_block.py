"""The gaussian family block: keys, entries, priors, precoffset, loggamma parameters."""
import math

import pytest

LIST = "corvel safety check: control['family']['hyper'] must be a list of dicts."
ENTRY = "corvel safety check: entries within control['family']['hyper'] must be dicts."
LOGGAMMA = "corvel safety check: loggamma prior requires two positive parameters (shape, rate)."
READ_ONLY = "corvel safety check: gaussian 'precoffset' prior is read-only (must remain 'none')."
PARAM = "corvel safety check: gaussian 'precoffset' does not accept custom 'param'."
FIXED = "corvel safety check: gaussian 'precoffset' must stay 'fixed = True'."


def block_keys(keys):
    return f"corvel safety check: unsupported keys in control['family'] for gaussian: {keys}."


def entry_keys(keys):
    return f"corvel safety check: unsupported keys in gaussian hyper specification: {keys}."


def prior(shown):
    return f"corvel safety check: unsupported prior '{shown}' for gaussian; allowed: loggamma, pc.prec."


def request(hyper=None, **block):
    if hyper is not None:
        block["hyper"] = hyper
    return {"family": "gaussian", "control": {"family": block}}


@pytest.mark.parametrize("kwargs", [
    {"family": "gaussian"},
    {"family": "gaussian", "control": None},
    {"family": "gaussian", "control": {}},
    {"family": "gaussian", "control": []},
    {"family": "gaussian", "control": "not a dict"},
    {"family": "gaussian", "control": {"family": None}},
    {"family": "gaussian", "control": {"family": [{"prior": "gamma"}]}},
    request(),
    request(hyper=[]),
    request(hyper=()),
    request(hyper={}),
    request(hyper=0),
    request(hyper=""),
    {"family": "gaussian", "control": {"family": {"hyper": None}}},
    request(hyper=({"prior": "pc.prec"}, {"prior": " LogGamma ", "param": [1, 0.01]})),
    request(hyper=[{"prior": "loggamma", "param": (2, "0.5"), "initial": 4, "fixed": False, "id": "prec"}]),
    request(hyper=[{"prior": "pc.prec", "param": "anything"}]),
    request(hyper=[{"param": [-1, -2]}, {"prior": None, "param": "x"}]),
    request(hyper=[{"id": "precoffset"}]),
    request(hyper=[{"id": " PrecOffset ", "prior": "none", "fixed": True}]),
    request(hyper=[{"id": "precoffset", "param": []}]),
    request(hyper=[{"id": "precoffset", "prior": None, "param": None, "fixed": "false"}]),
    request(hyper=[{"id": "precoffset", "prior": " NONE "}]),
], ids=lambda kw: repr(kw.get("control")))
def test_accepted(safety, unchanged, kwargs):
    before = unchanged(kwargs)
    assert safety.enforce_gaussian_hyperstructure(kwargs) is None
    before.check()


@pytest.mark.parametrize("kwargs, message", [
    (request(hyper=[], link="identity"), block_keys("link")),
    (request(variant=1, link="identity"), block_keys("link, variant")),
    (request(**{"control.link": {"model": "quantile"}}), block_keys("control.link")),
    # The block's keys are judged before any entry is looked at.
    (request(hyper=[1], link="identity"), block_keys("link")),
    (request(hyper={"prior": "loggamma"}), LIST),
    (request(hyper="loggamma"), LIST),
    (request(hyper=5), LIST),
    (request(hyper=[{"prior": "pc.prec"}, "pc.prec"]), ENTRY),
    (request(hyper=[None]), ENTRY),
    (request(hyper=[{"prior": "pc.prec", "to_theta": "f"}]), entry_keys("to_theta")),
    (request(hyper=[{"b": 1, "a": 2, "prior": "pc.prec"}]), entry_keys("a, b")),
    (request(hyper=[{"prior": " Gamma "}]), prior(" Gamma ")),
    (request(hyper=[{"prior": 3}]), prior("3")),
    (request(hyper=[{"prior": "none"}]), prior("none")),
    (request(hyper=[{"prior": "none", "id": "prec"}]), prior("none")),
    (request(hyper=[{"prior": "gamma", "id": "precoffset"}]), prior("gamma")),
    (request(hyper=[{"prior": "loggamma"}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": None}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": [1, 0]}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": [1, -2]}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": [1, 2, 3]}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": 1}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": []}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": [1, math.nan]}]), LOGGAMMA),
    (request(hyper=[{"prior": "loggamma", "param": [math.inf, 1]}]), LOGGAMMA),
    (request(hyper=[{"id": "precoffset", "prior": "pc.prec"}]), READ_ONLY),
    (request(hyper=[{"id": "precoffset", "prior": "loggamma", "param": [1, 1]}]), READ_ONLY),
    (request(hyper=[{"id": "precoffset", "param": [1, 2]}]), PARAM),
    (request(hyper=[{"id": "precoffset", "fixed": False}]), FIXED),
    (request(hyper=[{"id": "precoffset", "fixed": 0}]), FIXED),
    (request(hyper=[{"id": "precoffset", "fixed": None}]), FIXED),
    # Entries are judged in order: the first bad one is reported.
    (request(hyper=[{"prior": "gamma"}, {"prior": "loggamma"}]), prior("gamma")),
    (request(hyper=[{"prior": "loggamma"}, {"prior": "gamma"}]), LOGGAMMA),
], ids=lambda v: repr(v.get("control")) if isinstance(v, dict) else None)
def test_refused(safety, refused, unchanged, kwargs, message):
    before = unchanged(kwargs)
    with refused(message):
        safety.enforce_gaussian_hyperstructure(kwargs)
    before.check()
    # The validator judges the block itself the same way.
    with refused(message):
        safety._validate_gaussian_family_block(kwargs["control"]["family"])


def test_unreadable_loggamma_parameters_carry_the_cause(safety, refused):
    with refused("corvel safety check: could not interpret 'param' as numeric values.", ValueError):
        safety.enforce_gaussian_hyperstructure(request(hyper=[{"prior": "loggamma", "param": ["a", "b"]}]))


@pytest.mark.parametrize("families", [("poisson",), ["gamma", "t"], (), iter(["gaussian2"])])
def test_other_families_read_nothing(safety, unreadable, families):
    assert safety.enforce_gaussian_hyperstructure({"family": "gaussian", "control": unreadable},
                                                  families=families) is None


@pytest.mark.parametrize("families", [None, ["gaussian"], ("poisson", "gaussian"), iter(["gaussian"])])
def test_families_given_or_derived(safety, refused, families):
    kwargs = {"family": ["Poisson", " GAUSSIAN "], "control": {"family": {"link": "log"}}}
    with refused(block_keys("link")):
        safety.enforce_gaussian_hyperstructure(kwargs, families=families)


def test_without_family_nothing_is_checked(safety):
    assert safety.enforce_gaussian_hyperstructure({"control": {"family": {"link": "log"}}}) is None


def test_a_dict_subclass_block_reaches_the_validators_type_test(safety):
    class Block(dict):
        pass

    kwargs = {"family": "gaussian", "control": {"family": Block(hyper=[])}}
    with pytest.raises(TypeError, match=r"^Argument 'family_block' has incorrect type \(expected dict, got Block\)"):
        safety.enforce_gaussian_hyperstructure(kwargs)


def test_a_dict_subclass_control_and_entry_pass_the_instance_tests(safety, refused):
    class Mapping(dict):
        pass

    kwargs = {"family": "gaussian", "control": Mapping(family={"hyper": [Mapping(prior="gamma")]})}
    with refused(prior("gamma")):
        safety.enforce_gaussian_hyperstructure(kwargs)


@pytest.mark.parametrize("value", [None, [], Exception])
def test_validator_declares_an_exact_dict(safety, value):
    with pytest.raises(TypeError, match="^Argument 'family_block' has incorrect type"):
        safety._validate_gaussian_family_block(value)
    with pytest.raises(TypeError, match="^Argument 'family_block' has incorrect type"):
        safety._validate_gaussian_family_block(family_block=value)


def test_the_validator_is_looked_up_when_the_check_runs(safety, monkeypatch):
    seen = []
    monkeypatch.setattr(safety, "_validate_gaussian_family_block", seen.append)
    block = {"link": "anything"}
    safety.enforce_gaussian_hyperstructure({"family": "gaussian", "control": {"family": block}})
    assert seen == [block] and seen[0] is block
    monkeypatch.delattr(safety, "_validate_gaussian_family_block")
    with pytest.raises(NameError, match="^name '_validate_gaussian_family_block' is not defined$"):
        safety.enforce_gaussian_hyperstructure({"family": "gaussian", "control": {"family": block}})


def test_module_helpers_are_looked_up_when_used(safety, monkeypatch, refused):
    # The parameters come from the module's `_as_float_list` and are judged with its `math`.
    monkeypatch.setattr(safety, "_as_float_list", lambda name, values: [1.0, 2.0])
    safety._validate_gaussian_family_block({"hyper": [{"prior": "loggamma", "param": "whatever"}]})

    class NothingFinite:
        @staticmethod
        def isfinite(v):
            return False

    monkeypatch.setattr(safety, "math", NothingFinite)
    with refused(LOGGAMMA):
        safety._validate_gaussian_family_block({"hyper": [{"prior": "loggamma", "param": [1, 2]}]})


def test_non_text_keys_fail_when_the_message_is_built(safety):
    with pytest.raises(TypeError):
        safety._validate_gaussian_family_block({"hyper": [], 1: "x", "a": "y"})


def test_errors_of_odd_values_pass_through(safety):
    class BadText:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        safety._validate_gaussian_family_block({"hyper": [{"prior": BadText()}]})
    with pytest.raises(LookupError, match="no text"):
        safety._validate_gaussian_family_block({"hyper": [{"id": BadText()}]})
    np = pytest.importorskip("numpy")
    # The truth value of a several-element array is an error of its own.
    with pytest.raises(ValueError):
        safety._validate_gaussian_family_block({"hyper": np.array([{"prior": "pc.prec"}] * 2)})
    with pytest.raises(ValueError):
        safety._validate_gaussian_family_block({"hyper": [{"id": "precoffset", "param": np.zeros(2)}]})
    # An array of numbers as loggamma parameters is read like a list.
    safety._validate_gaussian_family_block({"hyper": [{"prior": "loggamma", "param": np.array([[1.0], [2.0]])}]})


def test_without_numpy(safety, without_numpy, refused):
    safety._validate_gaussian_family_block({"hyper": [{"prior": "loggamma", "param": ("1", 2.5)}]})
    with refused("corvel safety check: could not interpret 'param' as numeric values.", TypeError):
        safety._validate_gaussian_family_block({"hyper": [{"prior": "loggamma", "param": [[1], [2]]}]})
