"""capture_user_call: the call snapshot and the fixed order of checks.

The checks of the later subsystems are bound as stand-ins on the module (the
`road` fixture), so the whole road can be followed here."""
import pytest


def test_snapshot_of_a_plain_request(safety, road):
    kwargs = {"family": "gaussian"}
    snapshot = safety.capture_user_call((), kwargs)
    assert snapshot is not kwargs
    assert list(snapshot.items()) == [("family", "gaussian"), ("__args__", ()), ("__families__", ("gaussian",))]
    assert kwargs == {"family": "gaussian"}


def test_snapshot_shares_the_callers_values(safety, road):
    control = {"family": {}}
    args = (1, [2])
    snapshot = safety.capture_user_call(args, {"family": "poisson", "control": control})
    assert snapshot["control"] is control
    assert snapshot["__args__"] is args


def test_caller_keys_named_like_the_snapshot_keys_are_replaced(safety, road):
    snapshot = safety.capture_user_call((7,), {"__args__": "mine", "family": ["Gaussian", "gaussian "],
                                               "__families__": "mine"})
    assert list(snapshot) == ["__args__", "family", "__families__"]
    assert snapshot["__args__"] == (7,)
    assert snapshot["__families__"] == ("gaussian", "gaussian")


def test_every_check_runs_in_the_fixed_order(safety, road, gate_order):
    snapshot = safety.capture_user_call((), {"family": ["Gaussian", "gaussian "]})
    assert road.names == [name for name, _ in gate_order]
    families = snapshot["__families__"]
    assert families == ("gaussian", "gaussian")
    for (name, takes_families), (_, received, kw) in zip(gate_order, road.calls):
        assert received is snapshot
        assert kw == ({"families": families} if takes_families else {}), name
        if takes_families:
            assert kw["families"] is families


def test_missing_family_is_refused_before_any_check(safety, road):
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: please pass the 'family' argument "
                                                 r"explicitly\.$"):
        safety.capture_user_call((), {})
    assert road.calls == []


def test_first_refusal_ends_the_request(safety, road):
    """A refusal at step 10 leaves the rewrites of earlier steps in place and
    keeps later steps (the random-effect rewrite) from running."""

    def normalise_hyper(kwargs, *, families):
        safety._normalize_hyper_entries(kwargs["control"]["family"], allowed_names=["prec"])

    def rewrite_random(kwargs):
        kwargs["model"]["random"] = ["rewritten"]

    road.bind("enforce_gamma_hyperstructure", effect=normalise_hyper)
    road.bind("enforce_random_structure", effect=rewrite_random)
    road.refuse_at("enforce_control_structure", "corvel safety check: bad control.")
    entry = {"prior": "loggamma"}
    control = {"family": {"hyper": entry}}
    model = {"random": [{"model": "iid"}]}
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: bad control\.$"):
        safety.capture_user_call((), {"family": "gamma", "control": control, "model": model})
    assert road.names[-1] == "enforce_control_structure" and len(road.calls) == 10
    assert control["family"]["hyper"] == [entry] and control["family"]["hyper"][0] is not entry
    assert model["random"] == [{"model": "iid"}]


def test_errors_of_checks_pass_through_unchanged(safety, road):
    error = LookupError("not a refusal")

    def boom(kwargs, **kw):
        raise error

    road.bind("enforce_offset_values", effect=boom)
    with pytest.raises(LookupError) as info:
        safety.capture_user_call((), {"family": "t"})
    assert info.value is error
    assert road.names[-1] == "enforce_offset_values"


def test_results_of_checks_are_discarded(safety, road):
    road.bind("enforce_t_support", effect=lambda kwargs, **kw: "ignored")
    snapshot = safety.capture_user_call((), {"family": "t"})
    assert snapshot["family"] == "t"


def test_checks_are_looked_up_at_call_time(safety, road):
    safety.capture_user_call((), {"family": "t"})
    seen = []
    road.bind("enforce_t_support", effect=lambda kwargs, **kw: seen.append(kw))
    safety.capture_user_call((), {"family": "t"})
    assert seen == [{"families": ("t",)}]
    assert road.names.count("enforce_t_support") == 2 and road.names[-5] == "enforce_t_support"


@pytest.mark.parametrize("missing", ["enforce_gaussian_hyperstructure", "enforce_random_structure",
                                     "enforce_sn_support", "enforce_untested_arguments"])
def test_a_missing_check_fails_with_name_error(safety, road, monkeypatch, missing, gate_order):
    monkeypatch.delattr(safety, missing)
    with pytest.raises(NameError, match=rf"^name '{missing}' is not defined$"):
        safety.capture_user_call((), {"family": "gaussian"})
    names = [name for name, _ in gate_order]
    assert road.names == names[:names.index(missing)]


def test_missing_allowed_family_check(safety, road, monkeypatch):
    monkeypatch.delattr(safety, "enforce_allowed_family")
    with pytest.raises(NameError, match=r"^name 'enforce_allowed_family' is not defined$"):
        safety.capture_user_call((), {"family": "gaussian"})
    assert road.calls == []


def test_a_rebound_family_check_gives_the_families(safety, road, monkeypatch):
    monkeypatch.setattr(safety, "enforce_allowed_family", lambda kwargs: ["Custom"])
    # The control-structure check declares its families an exact tuple.
    road.bind("enforce_control_structure")
    snapshot = safety.capture_user_call((), {})
    assert snapshot["__families__"] == ("Custom",)
    # The checks get the result itself; the snapshot holds it as a tuple.
    assert road.calls[0][2]["families"] == ["Custom"]


def test_the_real_untested_argument_check_ends_the_road(safety, road):
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: 'debug' \(debug mode\)"):
        safety.capture_user_call((), {"family": "gaussian", "debug": False})
    assert road.names[-1] == "enforce_untested_arguments" and len(road.calls) == 33


class DictSub(dict):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    (None, {}, "Argument 'args' has incorrect type (expected tuple, got NoneType)"),
    ([], {}, "Argument 'args' has incorrect type (expected tuple, got list)"),
    ((), None, "Argument 'kwargs' has incorrect type (expected dict, got NoneType)"),
    ((), DictSub(family="t"), "Argument 'kwargs' has incorrect type (expected dict, got DictSub)"),
    (None, None, "Argument 'args' has incorrect type (expected tuple, got NoneType)"),
])
def test_argument_types(safety, road, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        safety.capture_user_call(args, kwargs)
    assert str(info.value).startswith(message)
    assert road.calls == []


@pytest.mark.parametrize("args, kwargs, message", [
    (((),), {}, "capture_user_call() takes exactly 2 positional arguments (1 given)"),
    (((), {}, None), {}, "capture_user_call() takes exactly 2 positional arguments (3 given)"),
    (((), {}), {"extra": 1}, "capture_user_call() got an unexpected keyword argument 'extra'"),
])
def test_bad_calls(safety, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        safety.capture_user_call(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_call(safety, road):
    assert safety.capture_user_call(kwargs={"family": "t"}, args=())["__families__"] == ("t",)
