"""enforce_untested_arguments: untested top-level arguments and quantiles."""
import numpy as np
import pytest

DESCRIPTIONS = {
    "strata": "stratification specification",
    "lp_scale": "linear predictor scale",
    "link_covariates": "link function covariates",
    "selection": "selection specification",
    "silent": "silent mode",
    "vesk_call": "custom VESK binary path",
    "vesk_arg": "custom VESK arguments",
    "safe": "safe mode retry behavior",
    "debug": "debug mode",
    "dry_run": "dry run mode",
    "collect": "result collection flag",
}

QUANTILES = ("corvel safety check: custom 'quantiles' values are not yet tested for input file parity with R-VESK. "
             "Please use the default quantiles (0.025, 0.5, 0.975) or omit the argument.")


def untested(key):
    return (f"corvel safety check: '{key}' ({DESCRIPTIONS[key]}) is not yet tested for input file parity with "
            "R-VESK. This feature will be enabled once testing coverage is complete.")


def test_none_passes(safety):
    assert safety.enforce_untested_arguments({key: None for key in DESCRIPTIONS} | {"quantiles": None}) is None
    assert safety.enforce_untested_arguments({}) is None


@pytest.mark.parametrize("kwargs, key", [
    ({"strata": []}, "strata"),
    ({"silent": False}, "silent"),
    ({"debug": False}, "debug"),
    ({"dry_run": False}, "dry_run"),
    ({"vesk_call": "/opt/vesk"}, "vesk_call"),
    ({"vesk_arg": ""}, "vesk_arg"),
    ({"link_covariates": [1]}, "link_covariates"),
    ({"safe": False}, "safe"),
    ({"safe": 1}, "safe"),
    ({"safe": np.bool_(True)}, "safe"),
    ({"collect": False}, "collect"),
    ({"collect": "yes"}, "collect"),
    ({"collect": 1}, "collect"),
    ({"collect": np.bool_(True)}, "collect"),
    ({"debug": True, "lp_scale": 1}, "lp_scale"),
    ({"silent": True, "selection": {}}, "selection"),
    ({"collect": 0, "strata": 1, "safe": 0}, "strata"),
])
def test_untested_arguments_are_refused(safety, kwargs, key):
    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_untested_arguments(kwargs)
    assert str(info.value) == untested(key)


@pytest.mark.parametrize("key", ["safe", "collect"])
def test_safe_and_collect_may_be_true(safety, key):
    assert safety.enforce_untested_arguments({key: True}) is None


@pytest.mark.parametrize("quantiles", [
    [0.025, 0.5, 0.975],
    (0.025, 0.5, 0.975),
    np.array([0.025, 0.5, 0.975]),
    ["0.025", "0.5", "0.975"],
    0.5,
    [None, 0.5],
    ["a"],
    "0.5",
])
def test_quantiles_that_pass(safety, quantiles):
    assert safety.enforce_untested_arguments({"quantiles": quantiles}) is None


@pytest.mark.parametrize("quantiles", [
    (0.5, 0.025, 0.975),
    (0.025, 0.5),
    (0.025, 0.5, 0.975, 0.99),
    [],
    "",
    [float("nan"), 0.5, 0.975],
])
def test_custom_quantiles_are_refused(safety, quantiles):
    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_untested_arguments({"quantiles": quantiles})
    assert str(info.value) == QUANTILES


def test_other_conversion_errors_pass_through(safety):
    with pytest.raises(OverflowError):
        safety.enforce_untested_arguments({"quantiles": [10**400]})

    class Broken:
        def __float__(self):
            raise KeyError("broken")

    with pytest.raises(KeyError):
        safety.enforce_untested_arguments({"quantiles": [Broken()]})


def test_arguments_are_checked_before_quantiles(safety):
    with pytest.raises(safety.SafetyError, match="'silent'"):
        safety.enforce_untested_arguments({"quantiles": [0.1], "silent": 1})


def test_snapshot_is_only_read(safety):
    kwargs = {"quantiles": [0.025, 0.5, 0.975], "safe": True}
    safety.enforce_untested_arguments(kwargs)
    assert kwargs == {"quantiles": [0.025, 0.5, 0.975], "safe": True}

