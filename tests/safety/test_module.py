"""Start-up of corvel._safety: module values, SafetyError, __all__ and the
declared functions."""
import inspect
import math
import typing

import pytest

EXPORTED = [
    "SafetyError",
    "capture_user_call",
    "enforce_allowed_family",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_scale_usage",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_family_variant",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_untested_arguments",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
    "enforce_offset_values",
    "enforce_weights_values",
]

# Start-up order of the module's functions.
DEFINITION_ORDER = [
    "_is_truthy", "capture_user_call", "_normalize_family_spec", "_normalize_link_value",
    "enforce_allowed_family", "_validate_gaussian_family_block", "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure", "enforce_beta_hyperstructure", "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure", "enforce_sn_hyperstructure", "enforce_t_hyperstructure",
    "enforce_scale_usage", "enforce_control_structure", "_normalize_positive_sequence", "_as_float_list",
    "_coerce_length", "_infer_observation_count", "_get_response_object", "_extract_response_array",
    "_normalize_hyper_entries", "enforce_compute_section", "enforce_exposure_usage", "enforce_random_structure",
    "enforce_poisson_exposure", "enforce_nbinomial_exposure", "enforce_binomial_trials",
    "enforce_binomial_family_variant", "enforce_gamma_support", "enforce_beta_support",
    "enforce_survival_response", "enforce_untested_arguments", "enforce_poisson_support",
    "enforce_nbinomial_support", "enforce_binomial_support", "enforce_exponential_support",
    "enforce_lognormal_support", "enforce_weibull_support", "enforce_loglogistic_support",
    "enforce_gaussian_support", "enforce_logistic_support", "enforce_t_support", "enforce_sn_support",
    "enforce_offset_values", "enforce_weights_values",
]


def test_module_values(safety):
    import numpy
    import scipy.sparse

    import corvel.surv

    assert safety.__doc__ == "Safety gate helpers for corvel public entry points."
    assert safety.math is math
    for name in ("Any", "Dict", "Iterable", "List", "Optional", "Tuple"):
        assert getattr(safety, name) is getattr(typing, name)
    assert safety.is_vesk_surv is corvel.surv.is_vesk_surv
    assert safety.np is numpy
    assert safety.sp is scipy.sparse
    assert safety._HAVE_SCIPY is True
    assert safety.__all__ == EXPORTED and type(safety.__all__) is list


def test_start_up_binds_in_documented_order(run_python):
    # A fresh interpreter: tests elsewhere rebind module attributes.
    proc = run_python("""
        import corvel._safety as s
        print(" ".join(vars(s)))
    """)
    assert proc.returncode == 0, proc.stderr
    names = proc.stdout.split()
    values = ["math", "Any", "Dict", "Iterable", "List", "Optional", "Tuple", "is_vesk_surv", "np", "sp",
              "_HAVE_SCIPY", "__all__", "SafetyError"]
    assert [n for n in names if n in values] == values
    functions = names[names.index("SafetyError") + 1:]
    assert functions == [n for n in DEFINITION_ORDER if n in functions]
    assert set(functions) >= {"capture_user_call", "enforce_allowed_family", "_as_float_list",
                              "_normalize_hyper_entries", "enforce_untested_arguments"}


def test_safety_error(safety):
    err = safety.SafetyError
    assert err.__bases__ == (RuntimeError,)
    assert err.__module__ == "corvel._safety" and err.__qualname__ == "SafetyError"
    assert err.__doc__ == "Raised when user input violates the temporary safety restrictions."

    class Reference(RuntimeError):
        """A plain class with no members of its own."""

    # Newer interpreters add bookkeeping of their own to classes written in
    # Python (3.13: __static_attributes__, __firstlineno__); those are not
    # members of either class.
    interpreter_added = {"__static_attributes__", "__firstlineno__"}
    assert set(vars(err)) - interpreter_added == set(vars(Reference)) - interpreter_added
    with pytest.raises(RuntimeError, match="^corvel safety check: x$") as info:
        raise err("corvel safety check: x")
    assert info.value.args == ("corvel safety check: x",)


@pytest.mark.parametrize("binding, raised", [
    (LookupError, LookupError),
    (lambda message: message, TypeError),
], ids=["exception class", "no exception"])
def test_refusals_raise_what_the_module_binds_as_safety_error(safety, monkeypatch, binding, raised):
    # Looked up when the refusal is raised; a binding that makes no exception
    # gives the TypeError of a bad raise, chained like the refusal would be.
    monkeypatch.setattr(safety, "SafetyError", binding)
    with pytest.raises(raised):
        safety.enforce_allowed_family({})
    with pytest.raises(raised) as info:
        safety._as_float_list("x", "abc")
    assert type(info.value.__context__) is ValueError


def test_star_import_skips_loglogistic_hyperstructure(safety, road):
    namespace = {}
    exec("from corvel._safety import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(EXPORTED)
    assert "enforce_loglogistic_hyperstructure" not in namespace
    assert "_as_float_list" not in namespace


def test_allowed_family_default_is_the_allow_list(safety):
    f = safety.enforce_allowed_family
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == {"allowed": (
        "gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial", "nbinomial2", "beta",
        "betabinomial", "exponential", "exponentialsurv", "gammasurv", "lognormal", "lognormalsurv",
        "logistic", "loglogistic", "loglogisticsurv", "sn", "t", "weibull", "weibullsurv")}
    # Built once: every call shares the same object.
    assert inspect.signature(f).parameters["allowed"].default is f.__kwdefaults__["allowed"]
    assert inspect.signature(f).parameters["allowed"].kind is inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize("name, first_line, whole", [
    ("capture_user_call", "Snapshot the raw arguments supplied by the user.", False),
    ("_normalize_link_value", "Normalize a link value to a lowercase string.", False),
    ("enforce_allowed_family", "Ensure the caller supplied an explicit family drawn from the allow-list.", True),
    ("_is_truthy", "Best-effort coercion of user-supplied flags to booleans.", True),
])
def test_docstrings(safety, name, first_line, whole):
    doc = getattr(safety, name).__doc__
    assert doc.splitlines()[0] == first_line
    if whole:
        assert doc == first_line


def test_import_without_numpy_or_scipy(run_python):
    proc = run_python("""
        import sys
        sys.modules["numpy"] = None
        sys.modules["scipy"] = None
        sys.modules["scipy.sparse"] = None
        import corvel._safety as s
        print(s.np, s.sp, s._HAVE_SCIPY)
        print(s._as_float_list("x", ["1", 2, 3.5]))
        print(s._extract_response_array({"model": {"response": (1, 2, 3)}}))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["None None False", "[1.0, 2.0, 3.5]", "[1, 2, 3]"]


def test_import_without_scipy_only(run_python):
    proc = run_python("""
        import sys
        sys.modules["scipy.sparse"] = None
        import corvel._safety as s
        print(s.np is not None, s.sp, s._HAVE_SCIPY)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True None False"


@pytest.mark.parametrize("breakage, error", [
    ("sys.modules['corvel.surv'] = None", "ModuleNotFoundError: import of corvel.surv halted"),
    ("import corvel.surv; del corvel.surv.is_vesk_surv", "ImportError: cannot import name 'is_vesk_surv' from "
                                                        "'corvel.surv'"),
])
def test_survival_predicate_is_required(run_python, breakage, error):
    proc = run_python(f"""
        import sys
        {breakage}
        import corvel._safety
    """)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1].startswith(error)


def test_interrupt_during_optional_import_fails_the_import(run_python):
    proc = run_python("""
        import sys

        class Interrupting:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise KeyboardInterrupt
                return None

        sys.meta_path.insert(0, Interrupting())
        try:
            import corvel._safety
        except KeyboardInterrupt:
            print("interrupted")
        print("corvel._safety" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["interrupted", "False"]
