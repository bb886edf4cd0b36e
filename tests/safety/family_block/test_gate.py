"""The family-block, trials and exposure checks on the gate's road."""
import pytest

OWN_CHECKS = ["enforce_poisson_exposure", "enforce_nbinomial_exposure", "enforce_binomial_trials",
              "enforce_binomial_family_variant"]


def test_an_accepted_request(safety):
    control = {"family": {"link": "log", "variant": 0}}
    kwargs = {"family": " NBinomial", "E": [1.0, 2.5, 4.0], "model": {"response": [0, 3, 1]}, "control": control}
    snapshot = safety.capture_user_call((), kwargs)
    assert snapshot["__families__"] == ("nbinomial",)
    assert snapshot["control"] is control and control == {"family": {"link": "log", "variant": 0}}


@pytest.mark.parametrize("kwargs, message", [
    ({"family": "poisson", "E": [1.0, 0.0], "model": {"response": [1, 2]}},
     "corvel safety check: 'E' (exposure) must be strictly positive; found invalid values: [0.0]."),
    ({"family": ["nbinomial", "poisson"], "E": [1.0], "model": {"response": [1, 2]}},
     "corvel safety check: 'E' length (1) must match number of observations (2)."),
    ({"family": "binomial", "model": {"response": [0, 1, 2]}},
     "corvel safety check: aggregated binomial data requires 'Ntrials'; response contains values other than 0/1."),
    ({"family": "binomial", "Ntrials": [3, 2.5], "model": {"response": [0, 1]}},
     "corvel safety check: 'Ntrials' must be integers; found non-integer values: [2.5]."),
    ({"family": "binomial", "model": {"response": [0, 1]}, "control": {"family": {"variant": 2}}},
     "corvel safety check: control['family']['variant'] must be one of [0, 1] for the requested family."),
    ({"family": "poisson", "model": {"response": [0, 1]}, "control": {"family": {"link": "Logit"}}},
     "corvel safety check: control['family']['link'] for poisson must be one of "
     "['default', 'log', 'logoffset', 'quantile']; got 'Logit'."),
], ids=["exposure", "poisson wording first", "binary response", "trials", "variant", "link"])
def test_refusals_end_the_request(safety, kwargs, message):
    with pytest.raises(safety.SafetyError) as info:
        safety.capture_user_call((), kwargs)
    assert info.value.args == (message,)


def test_the_checks_run_at_their_steps(safety, road):
    road.refuse_at("enforce_beta_support", "corvel safety check: stop here.")
    with pytest.raises(safety.SafetyError, match="stop here"):
        safety.capture_user_call((), {"family": "binomial", "Ntrials": 4, "control": {"family": {"variant": 1}}})
    steps = road.names
    assert steps[13:17] == OWN_CHECKS and steps[-1] == "enforce_beta_support"
    for name, _, kw in road.calls[13:17]:
        assert kw == {"families": ("binomial",)}


def test_without_numpy_in_a_fresh_interpreter(run_python):
    proc = run_python("""
        import sys
        sys.modules["numpy"] = None
        import corvel._safety as s
        assert s.np is None
        for check, family, key in [(s.enforce_poisson_exposure, "poisson", "E"),
                                   (s.enforce_nbinomial_exposure, "nbinomial", "E"),
                                   (s.enforce_binomial_trials, "binomial", "Ntrials")]:
            assert check({key: None, "model": {"response": [0, 1]}}, families=(family,)) is None
            try:
                check({key: []}, families=(family,))
            except s.SafetyError as e:
                assert "may not be empty" in e.args[0], e
            else:
                raise AssertionError("no refusal")
            try:
                check({key: [1.0]}, families=(family,))
            except ImportError:
                pass
            else:
                raise AssertionError("no ImportError")
        assert s.enforce_binomial_trials({"model": {"response": (0, 1.0, float("nan"))}},
                                         families=("binomial",)) is None
        assert s.enforce_binomial_family_variant({"control": {"family": {"link": "logit", "variant": 1}}},
                                                 families=("binomial",)) is None
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
