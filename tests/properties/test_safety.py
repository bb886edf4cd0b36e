"""Generated calls of every exported function of ``corvel._safety``."""

import pytest
from hypothesis import given, strategies as st

import corvel._safety as safety
from strategies import SubDict, arrays, check_outcome, floats, ints, texts, values, wire_mutators

FAMILIES = ["gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial", "nbinomial2", "beta",
            "betabinomial", "exponential", "exponentialsurv", "gammasurv", "lognormal", "lognormalsurv",
            "logistic", "loglogistic", "loglogisticsurv", "sn", "t", "weibull", "weibullsurv"]

# What a gate function may raise: its refusal; the interpreter's TypeError for
# argument types and for sorting or joining refused keys that are not texts;
# the errors of dict() on a malformed hyperparameter element (TypeError,
# ValueError); AttributeError of a hyperparameter map key that is not a text;
# OverflowError of an integer too large for a float (quantiles,
# beta.censor.value) or an infinite season.length or order; ImportError when
# numpy is missing.  A hostile object's own exception may pass through.
ALLOWED = (safety.SafetyError, TypeError, ValueError, AttributeError, OverflowError, ImportError)


anything = values()
family_names = st.sampled_from(FAMILIES).map(lambda s: s).flatmap(
    lambda s: st.sampled_from([s, s.upper(), " %s " % s, s.title()]))
family_values = st.one_of(family_names, st.lists(family_names, max_size=3),
                          st.lists(family_names, max_size=3).map(tuple), anything)

numbers = st.one_of(floats(), ints())
numeric = st.one_of(st.lists(numbers, max_size=5), arrays(), numbers, anything)

hyper_entry = st.dictionaries(
    st.sampled_from(["prior", "param", "initial", "fixed", "to_theta", "from_theta", "other"]),
    st.one_of(st.sampled_from(["pc.prec", "loggamma", "normal", "gaussian"]), numeric, st.booleans()), max_size=4)
hyper_block = st.one_of(hyper_entry, st.lists(hyper_entry, max_size=3),
                        st.dictionaries(st.sampled_from(["prec", "theta", "precision", "dof", "skew", "x", "\x00"]),
                                        hyper_entry, max_size=3), anything)
link = st.one_of(st.sampled_from(["log", "logit", "probit", "identity", "quantile", "cloglog", "neglog"]),
                 st.fixed_dictionaries({}, optional={"model": st.sampled_from(["log", "quantile", "neglog"]),
                                                     "quantile": st.one_of(numbers, texts(), anything)}), anything)
family_block = st.fixed_dictionaries({}, optional={
    "hyper": hyper_block, "link": link, "control.link": link, "control_link": link,
    "variant": st.one_of(ints(), anything), "beta.censor.value": st.one_of(numbers, anything),
    "other": anything})
vesk_block = st.fixed_dictionaries({}, optional={
    "strategy": st.one_of(st.sampled_from(["auto", "Simplified_Laplace", "laplace", "bad"]), anything),
    "int.strategy": st.one_of(st.sampled_from(["ccd", "USER_STD", "grid"]), anything),
    "int_strategy": anything, "adaptive_max": anything,
    "control_vb": st.one_of(st.fixed_dictionaries({}, optional={
        "strategy": st.one_of(st.sampled_from(["mean", "variance"]), anything),
        "hessian_strategy": anything, "iter_max": anything, "enable": anything}), anything),
    "bad": anything})
control = st.one_of(st.fixed_dictionaries({}, optional={
    "family": st.one_of(family_block, family_block.map(SubDict), anything),
    "predictor": st.one_of(st.fixed_dictionaries({}, optional={"compute": anything, "link": anything,
                                                               "control.link": link}), anything),
    "vesk": st.one_of(vesk_block, anything),
    "compute": st.one_of(st.dictionaries(st.sampled_from(["return_marginals", "config", "dic", "waic", "x"]),
                                         anything, max_size=3), anything),
    "fixed": anything, "other": anything}), anything)

random_entry = st.fixed_dictionaries(
    {"model": st.one_of(st.sampled_from(["iid", "rw1", "rw2", "ar", "z", "generic0", "besag", "bym2", "seasonal",
                                         "linear", "clinear", "ar1", "iidkd", "spde"]), anything)},
    optional={"id": anything, "hyper": hyper_block, "n": anything, "order": anything, "Z": numeric,
              "Cmatrix": numeric, "precision": anything, "extraconstr": anything, "season.length": anything,
              "covariate": anything, "range": anything, "A.local": numeric, "__spde_object__": anything,
              "constr": anything, "bad key": anything})
random_block = st.one_of(random_entry, st.lists(random_entry, max_size=3),
                         st.dictionaries(texts(), random_entry, max_size=2), anything)
response = st.one_of(st.text(max_size=3), numeric, st.tuples(texts(), numeric), anything)
model = st.one_of(st.fixed_dictionaries({}, optional={"response": response, "random": random_block,
                                                      "fixed": anything}), anything)
data = st.one_of(st.dictionaries(st.sampled_from(["y", "x", "E", ""]), numeric, max_size=3), numeric, anything)

gate_kwargs = st.fixed_dictionaries({}, optional={
    "family": family_values, "control": control, "model": model, "formula": model, "data": data,
    "scale": numeric, "E": numeric, "Ntrials": numeric, "offset": numeric, "weights": numeric,
    "quantiles": st.one_of(st.just((0.025, 0.5, 0.975)), numeric), "strata": anything,
    "lp_scale": anything, "link_covariates": anything, "selection": anything, "silent": anything,
    "vesk_call": anything, "vesk_arg": anything, "debug": anything, "dry_run": anything,
    "safe": st.one_of(st.just(True), anything), "collect": anything, "__args__": anything,
    "__families__": anything, "unknown": anything})

CHECKS = [name for name in safety.__all__ if name.startswith("enforce_")]
FAMILY_KW = {name for name in CHECKS if name not in ("enforce_random_structure", "enforce_compute_section",
                                                     "enforce_offset_values", "enforce_weights_values",
                                                     "enforce_untested_arguments", "enforce_allowed_family",
                                                     "enforce_control_structure")}
families_arg = st.one_of(st.none(), st.lists(st.sampled_from(FAMILIES), max_size=3).map(tuple), anything)


def _call(fn, args=(), kwargs=None, root=None):
    wire_mutators(root if root is not None else (args, kwargs))
    return check_outcome(fn, args, kwargs, ALLOWED)


@pytest.mark.parametrize("name", CHECKS)
@given(data=st.data())
def test_check_never_fails_badly(name, data):
    fn = getattr(safety, name)
    kwargs = data.draw(st.one_of(gate_kwargs, gate_kwargs.map(SubDict), anything)
                       if data.draw(st.integers(0, 9)) == 0 else gate_kwargs, label="kwargs")
    extra = {}
    if name in FAMILY_KW and data.draw(st.booleans()):
        extra["families"] = data.draw(families_arg, label="families")
    elif name == "enforce_control_structure" and data.draw(st.booleans()):
        extra["families"] = data.draw(families_arg, label="families")
    elif name == "enforce_allowed_family" and data.draw(st.booleans()):
        extra["allowed"] = data.draw(st.one_of(st.lists(st.sampled_from(FAMILIES)), anything), label="allowed")
    wire_mutators(kwargs)
    result = _call(fn, (kwargs,), extra, root=kwargs)
    if name != "enforce_allowed_family":
        assert result is None
    elif result is not None:
        assert isinstance(result, tuple) and all(type(f) is str for f in result)


@given(args=st.one_of(st.lists(anything, max_size=2).map(tuple), anything), kwargs=gate_kwargs)
def test_capture_user_call_never_fails_badly(args, kwargs):
    wire_mutators(kwargs)
    snapshot = _call(safety.capture_user_call, (args, kwargs), root=kwargs)
    if snapshot is not None:
        assert type(snapshot) is dict
        assert type(snapshot["__args__"]) is tuple and type(snapshot["__families__"]) is tuple


@given(fn=st.sampled_from(["capture_user_call"] + CHECKS), args=st.lists(anything, max_size=3),
       kwargs=st.dictionaries(st.sampled_from(["kwargs", "families", "allowed", "args", "x"]), anything, max_size=2))
def test_any_call_shape(fn, args, kwargs):
    """Wrong arity, wrong keywords and wrong types end in the interpreter's
    TypeError or a refusal, never in anything worse."""
    _call(getattr(safety, fn), tuple(args), kwargs)
