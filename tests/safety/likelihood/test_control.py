"""The control dictionary: sections, keys, engine choices and the gamma link block."""
import math

import pytest

GAMMA_ONLY = "corvel safety check: control.link is only allowed for gamma likelihoods."
LINK_NOT_DICT = "corvel safety check: control.link configuration must be a dict."
MODEL = "corvel safety check: control.link['model'] must be specified."
GAMMASURV_MODELS = "corvel safety check: only 'log', 'neglog', or 'quantile' control.link model is allowed for gammasurv."
GAMMA_MODELS = "corvel safety check: only 'quantile' control.link model is allowed for gamma."
QUANTILE_MISSING = "corvel safety check: control.link['quantile'] must be provided when model='quantile'."
NUMERIC = "corvel safety check: quantile must be numeric."
RANGE = "corvel safety check: quantile must be in (0,1)."
VESK_KEYS = "adaptive_max, control_vb, int.strategy, int_strategy, strategy"
VB_KEYS = "emergency, enable, f_enable_limit, hessian_strategy, hessian_update, iter_max, strategy, verbose"
STRATEGIES = "adaptive, auto, gaussian, laplace, simplified.laplace"
INT_STRATEGIES = "auto, ccd, eb, grid, user, user.std"


def choice(name, choices, got):
    return f"corvel safety check: control['vesk']['{name}'] must be one of {choices}; got '{got}'."


def quantile_link(q=0.5, model="quantile"):
    return {"model": model, "quantile": q}


def check(safety, control, families=None):
    kwargs = {"control": control}
    if families is None:
        return safety.enforce_control_structure(kwargs)
    return safety.enforce_control_structure(kwargs, families)


ACCEPTED = [
    (None, ()),
    ({}, ()),
    ({key: [key] for key in ("fixed", "mode", "expert", "hazard", "lincomb", "update", "lp_scale", "pardiso",
                                "stiles", "taucs", "numa", "only_hyperparam")}, ()),
    ({"compute": "not judged here"}, ()),
    ({"family": None, "predictor": None, "vesk": None}, ()),
    ({"family": {"hyper": "not judged here", "link": 3}}, ()),
    ({"family": {"control.link": quantile_link()}}, ("gamma",)),
    ({"family": {"control_link": quantile_link("0.25", " QUANTILE ")}}, ("poisson", "gamma")),
    ({"family": {"control.link": quantile_link(0.999)}}, ("gamma", "gamma")),
    # A false control.link with no control_link is not validated.
    ({"family": {"control.link": {}}}, ()),
    ({"family": {"control.link": None}}, ()),
    ({"family": {"control.link": 0}}, ()),
    ({"family": {"control.link": []}}, ()),
    ({"family": {"control.link": {"model": "log"}}}, ("gammasurv",)),
    ({"family": {"control.link": {"model": " NegLog ", "quantile": 7}}}, ("gammasurv", "gamma")),
    ({"family": {"control.link": quantile_link(0.1)}}, ("gammasurv",)),
    ({"family": {"control.link": {"model": "quantile", "quantile": True and 0.5}}}, ("gamma",)),
    ({"predictor": {}}, ()),
    ({"predictor": {"compute": False, "link": 3}}, ()),
    ({"predictor": {"compute": True}}, ()),
    ({"predictor": {"control.link": quantile_link()}}, ("gamma",)),
    ({"predictor": {"control_link": quantile_link(), "compute": True}}, ("gamma",)),
    ({"predictor": {"control.link": None, "control_link": quantile_link()}}, ("gamma",)),
    ({"vesk": {}}, ()),
    ({"vesk": {"strategy": "Simplified_Laplace", "adaptive_max": "not judged"}}, ()),
    ({"vesk": {"strategy": " AUTO "}}, ()),
    ({"vesk": {"int.strategy": "USER_STD"}}, ()),
    ({"vesk": {"int_strategy": "CCD"}}, ()),
    ({"vesk": {"int.strategy": "ccd", "int_strategy": "unknown"}}, ()),
    ({"vesk": {"int.strategy": None, "int_strategy": "grid"}}, ()),
    ({"vesk": {"int.strategy": None, "int_strategy": None}}, ()),
    ({"vesk": {"control_vb": None}}, ()),
    ({"vesk": {"control_vb": {"strategy": " Mean ", "hessian_strategy": "Partial"}}}, ()),
    ({"vesk": {"control_vb": {"strategy": "VARIANCE", "hessian_strategy": "diagonal", "enable": "x",
                              "iter_max": "x", "hessian_update": "x", "verbose": "x", "f_enable_limit": "x",
                              "emergency": "x"}}}, ()),
    ({"vesk": {"control_vb": {"strategy": None, "hessian_strategy": None}}}, ()),
]


@pytest.mark.parametrize("control, families", ACCEPTED, ids=[repr(a) for a, _ in ACCEPTED])
def test_accepted(safety, unchanged, control, families):
    before = unchanged(control)
    assert check(safety, control, families) is None
    before.check()


REFUSED = [
    ([], (), "corvel safety check: 'control' must be a dict when provided."),
    ("x", (), "corvel safety check: 'control' must be a dict when provided."),
    ({"zeta": 1, "alpha": 2, "family": {}}, (), "corvel safety check: unsupported keys in 'control': alpha, zeta."),
    ({"control_vb": {}}, (), "corvel safety check: unsupported keys in 'control': control_vb."),
    ({"family": []}, (), "corvel safety check: control['family'] must be a dict."),
    ({"family": "gamma"}, ("gamma",), "corvel safety check: control['family'] must be a dict."),
    ({"family": {"control.link": quantile_link()}}, ("gaussian",), GAMMA_ONLY),
    ({"family": {"control.link": quantile_link()}}, (), GAMMA_ONLY),
    ({"family": {"control.link": quantile_link()}}, ("Gamma",), GAMMA_ONLY),
    ({"family": {"control.link": {}, "control_link": {}}}, ("gamma",), MODEL),
    ({"family": {"control.link": {"model": None}}}, ("gamma",), MODEL),
    ({"family": {"control.link": {"quantile": 0.5}}}, ("gamma",), MODEL),
    ({"family": {"control.link": {"model": "log"}}}, ("gamma",), GAMMA_MODELS),
    ({"family": {"control.link": {"model": "logit"}}}, ("gamma", "gammasurv"), GAMMASURV_MODELS),
    ({"family": {"control.link": {"model": "quantile"}}}, ("gamma",), QUANTILE_MISSING),
    ({"family": {"control.link": {"model": "quantile", "quantile": None}}}, ("gammasurv",), QUANTILE_MISSING),
    ({"family": {"control.link": quantile_link(0)}}, ("gamma",), RANGE),
    ({"family": {"control.link": quantile_link(1)}}, ("gamma",), RANGE),
    ({"family": {"control.link": quantile_link(True)}}, ("gamma",), RANGE),
    ({"family": {"control.link": quantile_link(math.nan)}}, ("gamma",), RANGE),
    ({"family": {"control.link": quantile_link("-0.5")}}, ("gamma",), RANGE),
    ({"predictor": []}, (), "corvel safety check: control['predictor'] must be a dict."),
    ({"predictor": {"control.link": None}}, ("gamma",), LINK_NOT_DICT),
    ({"predictor": {"control.link": None}}, ("poisson",), GAMMA_ONLY),
    ({"predictor": {"control_link": {}}}, ("gamma",), MODEL),
    ({"predictor": {"control.link": quantile_link(2)}}, ("gamma",), RANGE),
    ({"predictor": {"b": 1, "a": 2}}, (), "corvel safety check: unsupported keys in control['predictor']: a, b."),
    # Only the spelling whose block was validated is a known key.
    ({"predictor": {"control.link": quantile_link(), "control_link": "unread"}}, ("gamma",),
     "corvel safety check: unsupported keys in control['predictor']: control_link."),
    ({"predictor": {"compute": 1}}, (), "corvel safety check: control['predictor']['compute'] must be True/False."),
    ({"predictor": {"compute": None}}, (), "corvel safety check: control['predictor']['compute'] must be True/False."),
    ({"predictor": {"compute": "True"}}, (), "corvel safety check: control['predictor']['compute'] must be True/False."),
    ({"vesk": 5}, (), "corvel safety check: control['vesk'] must be a dict when provided."),
    ({"vesk": {"zeta": 1, "mode": 2}}, (),
     f"corvel safety check: control['vesk'] currently supports only {VESK_KEYS} overrides; found mode, zeta."),
    ({"vesk": {"control_vb": []}}, (), "corvel safety check: control['vesk']['control_vb'] must be a dict."),
    ({"vesk": {"control_vb": {"x": 1}}}, (),
     f"corvel safety check: control['vesk']['control_vb'] supports only {VB_KEYS} keys; found x."),
    ({"vesk": {"control_vb": {"strategy": "mean_field"}}}, (),
     "corvel safety check: control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got 'mean_field'."),
    ({"vesk": {"control_vb": {"strategy": 1}}}, (),
     "corvel safety check: control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got '1'."),
    ({"vesk": {"control_vb": {"hessian_strategy": " Dense "}}}, (),
     "corvel safety check: control['vesk']['control_vb']['hessian_strategy'] must be one of 'default', 'full', "
     "'partial', 'diagonal'; got ' Dense '."),
    ({"vesk": {"strategy": 5}}, (), choice("strategy", STRATEGIES, "5")),
    ({"vesk": {"strategy": "simplified-laplace"}}, (), choice("strategy", STRATEGIES, "simplified-laplace")),
    ({"vesk": {"int_strategy": "Unknown"}}, (), choice("int.strategy", INT_STRATEGIES, "Unknown")),
    ({"vesk": {"int.strategy": "user-std"}}, (), choice("int.strategy", INT_STRATEGIES, "user-std")),
    # Sections are judged in order: family, predictor, vesk (control_vb before the strategies).
    ({"vesk": {"strategy": "x", "control_vb": {"strategy": "x"}}, "predictor": {"compute": 0}}, (),
     "corvel safety check: control['predictor']['compute'] must be True/False."),
    ({"vesk": {"strategy": "x", "int.strategy": "y", "control_vb": {"hessian_strategy": "z"}}}, (),
     "corvel safety check: control['vesk']['control_vb']['hessian_strategy'] must be one of 'default', 'full', "
     "'partial', 'diagonal'; got 'z'."),
    ({"vesk": {"strategy": "x", "int.strategy": "y"}}, (), choice("strategy", STRATEGIES, "x")),
]


@pytest.mark.parametrize("control, families, message", REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_refused(safety, refused, unchanged, control, families, message):
    before = unchanged(control)
    with refused(message):
        check(safety, control, families)
    before.check()


@pytest.mark.parametrize("quantile, cause", [([0.5], TypeError), ("half", ValueError), (object(), TypeError),
                                             ({}, TypeError)])
def test_a_quantile_that_does_not_convert_carries_the_cause(safety, refused, quantile, cause):
    with refused(NUMERIC, cause):
        check(safety, {"family": {"control.link": quantile_link(quantile)}}, ("gamma",))


def test_a_choice_without_text_carries_the_cause(safety, refused):
    class NoText:
        def __str__(self):
            raise LookupError("no text")

    with refused("corvel safety check: control['vesk']['int.strategy'] must be a string.", LookupError):
        check(safety, {"vesk": {"int_strategy": NoText()}})


class Mapping(dict):
    pass


@pytest.mark.parametrize("section, link, families", [
    ("family", [quantile_link()], ("gamma",)),
    ("family", Mapping(quantile_link()), ("gamma",)),
    ("family", "quantile", ()),
    ("predictor", 0.5, ("gamma",)),
    ("predictor", Mapping(model="quantile"), ()),
])
def test_a_link_block_that_is_not_exactly_a_dict(safety, section, link, families):
    with pytest.raises(TypeError, match=f"^Expected dict, got {type(link).__name__}$"):
        check(safety, {section: {"control.link": link}}, families)


def test_sections_pass_the_instance_test(safety, refused):
    control = Mapping(family=Mapping(), predictor=Mapping(compute=True), vesk=Mapping(control_vb=Mapping()))
    assert check(safety, control, ("gamma",)) is None
    with refused(GAMMA_ONLY):
        check(safety, Mapping(family=Mapping({"control.link": quantile_link()})))


@pytest.mark.parametrize("families", [["gamma"], None, "gamma"])
def test_families_must_be_a_tuple(safety, families):
    with pytest.raises(TypeError, match=r"^Argument 'families' has incorrect type \(expected tuple, got "):
        safety.enforce_control_structure({"control": None}, families)
    with pytest.raises(TypeError, match=r"^Argument 'families' has incorrect type"):
        safety.enforce_control_structure({}, families=families)


def test_families_given_by_keyword_and_never_derived(safety, refused):
    kwargs = {"family": "gamma", "control": {"family": {"control.link": quantile_link()}}}
    with refused(GAMMA_ONLY):
        safety.enforce_control_structure(kwargs)
    assert safety.enforce_control_structure(kwargs, families=("gamma",)) is None


@pytest.mark.parametrize("kwargs", [None, [], type("D", (dict,), {})()])
def test_kwargs_must_be_a_dict(safety, kwargs):
    with pytest.raises(TypeError, match="^Argument 'kwargs' has incorrect type"):
        safety.enforce_control_structure(kwargs)


def test_non_text_keys_fail_when_the_message_is_built(safety):
    with pytest.raises(TypeError):
        check(safety, {1: "x", "b": 2})
    # A lone key that is not text sorts, but does not join.
    with pytest.raises(TypeError):
        check(safety, {"vesk": {(1, 2): 3}})


def test_odd_objects(safety, refused):
    np = pytest.importorskip("numpy")
    # The truth value of a several-element array.
    with pytest.raises(ValueError):
        check(safety, {"family": {"control.link": np.zeros(3)}}, ("gamma",))
    with refused("corvel safety check: control['predictor']['compute'] must be True/False."):
        check(safety, {"predictor": {"compute": np.True_}})
    assert check(safety, {"family": {"control.link": quantile_link(np.float32(0.5))}}, ("gamma",)) is None
    with refused(RANGE):
        check(safety, {"family": {"control.link": quantile_link(np.array(1.5))}}, ("gamma",))
    with refused(NUMERIC, TypeError):
        check(safety, {"family": {"control.link": quantile_link(np.zeros(2))}}, ("gamma",))
    with refused(choice("strategy", STRATEGIES, "10")):
        check(safety, {"vesk": {"strategy": 10}})
