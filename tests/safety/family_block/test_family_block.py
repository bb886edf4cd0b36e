"""enforce_binomial_family_variant up to the link allow-lists: the keys of
control['family'], its variant, the form of hyper and beta.censor.value."""
import copy

import pytest

NAN = float("nan")

NOT_A_DICT = "corvel safety check: control['family'] must be a dict when specifying family options."
NOT_AN_INTEGER = "corvel safety check: control['family']['variant'] must be an integer (0 or 1)."
HYPER_NOT_ALLOWED = ("corvel safety check: control['family']['hyper'] is only allowed for gaussian/gamma/gammasurv/"
                     "exponentialsurv/nbinomial/betabinomial/beta/logistic/lognormal/lognormalsurv/weibull/weibullsurv/"
                     "loglogistic/loglogisticsurv/sn/t.")
HYPER_FORM = "corvel safety check: control['family']['hyper'] must be a dict or list of dicts."
CENSOR_NOT_A_NUMBER = "corvel safety check: control['family']['beta.censor.value'] must be a number."


def keys_message(accepted, refused_keys):
    return f"corvel safety check: control['family'] only accepts {accepted} for these likelihoods: {refused_keys}."


def variant_message(values):
    return f"corvel safety check: control['family']['variant'] must be one of {values} for the requested family."


def censor_message(shown):
    return f"corvel safety check: control['family']['beta.censor.value'] must be in [0, 0.5); got {shown}."


@pytest.fixture
def check(safety):
    """Runs the check on a family block for the given families."""

    def run(block, *families):
        return safety.enforce_binomial_family_variant({"control": {"family": block}}, families=families)

    return run


class Trap(dict):
    """A control whose reading would fail the test."""

    def get(self, *args):
        raise AssertionError("control was read")


@pytest.mark.parametrize("families", [(), ("Binomial",), (" poisson",), ("mgammasurv", "coxph")])
def test_no_likelihood_of_the_list_returns_at_once(safety, families):
    assert safety.enforce_binomial_family_variant({"family": "binomial", "control": Trap()}, families=families) is None


def test_families_default_to_the_snapshot_family(safety, refused):
    fn = safety.enforce_binomial_family_variant
    assert fn({"control": Trap()}) is None
    assert fn({"family": None, "control": Trap()}) is None
    with refused(NOT_A_DICT):
        fn({"family": [" Binomial "], "control": {"family": []}})


def test_families_must_be_iterable(safety):
    with pytest.raises(TypeError):
        safety.enforce_binomial_family_variant({}, families=3)


@pytest.mark.parametrize("control", [None, {}, 0, "", [1], "text", True, {"family": None}, {"other": 1}],
                         ids=["None", "empty", "zero", "empty text", "list", "text", "True", "family None",
                              "no family"])
def test_controls_without_a_family_block_pass(safety, control):
    assert safety.enforce_binomial_family_variant({"control": control}, families=("binomial",)) is None


@pytest.mark.parametrize("block", [[], "", 0, False, [{"link": "logit"}], "logit"])
def test_a_family_block_that_is_not_a_dict_is_refused(check, refused, block):
    with refused(NOT_A_DICT):
        check(block, "gaussian")


def test_dict_subclasses_count_as_dicts(safety, refused):
    class Block(dict):
        def get(self, key, default=None):
            return "2" if key == "variant" else super().get(key, default)

    class Control(dict):
        def get(self, key, default=None):
            return Block(variant=0) if key == "family" else None

    with refused(variant_message("[0, 1]")):
        safety.enforce_binomial_family_variant({"control": Control(x=1)}, families=("binomial",))


@pytest.mark.parametrize("families, block, accepted, extra", [
    (("binomial",), {"hyper": [], "link": "logit"}, "link, variant", "hyper"),
    (("xbinomial",), {"prior": 1, "control.link": {}}, "link, variant", "control.link, prior"),
    (("beta",), {"variant": 0}, "beta.censor.value, hyper, link", "variant"),
    (("nbinomial",), {"zeta": 1}, "control.link, hyper, link, variant", "zeta"),
    (("nbinomial2",), {"control.link": {}}, "hyper, link, variant", "control.link"),
    (("weibull",), {"beta.censor.value": 0.1}, "control.link, hyper, link, variant", "beta.censor.value"),
    (("gammasurv",), {"variant": 1}, "control.link, hyper, link", "variant"),
    (("poisson", "exponential"), {"hyper": {}, "Link": "log"}, "link", "Link, hyper"),
    (("t", "sn"), {"variant": 1}, "hyper, link", "variant"),
    (("loglogisticsurv",), {"beta.censor.value": 0}, "hyper, link, variant", "beta.censor.value"),
], ids=["binomial", "xbinomial", "beta", "nbinomial", "nbinomial2", "weibull", "gammasurv", "poisson",
        "t and sn", "loglogisticsurv"])
def test_keys_outside_the_allowed_ones_are_refused(check, refused, families, block, accepted, extra):
    with refused(keys_message(accepted, extra)):
        check(block, *families)


@pytest.mark.parametrize("families, block", [
    (("binomial", "gamma"), {"control.link": None, "hyper": None, "variant": 1, "link": None}),
    (("gaussian",), {}),
    (("nbinomial2", "gaussian"), {"hyper": []}),
    (("beta",), {"beta.censor.value": None, "hyper": [], "link": None}),
], ids=["union", "empty block", "nbinomial2 with gaussian", "beta"])
def test_allowed_keys_pass(check, families, block):
    assert check(block, *families) is None


def test_a_key_that_is_not_text_fails_the_message(check):
    with pytest.raises(TypeError, match="expected str instance, int found"):
        check({1: "x"}, "poisson")
    with pytest.raises(TypeError, match="'<' not supported"):
        check({1: "x", "zeta": 2}, "poisson")


@pytest.mark.parametrize("families, variant", [
    (("binomial",), True), (("binomial",), 1), (("binomial",), "1"), (("binomial",), " 1 "), (("binomial",), 1.9),
    (("binomial",), -0.5), (("binomial",), b"0"), (("nbinomial",), 2), (("weibullsurv", "loglogistic"), 0),
    (("nbinomial2",), 0), (("betabinomial",), False),
])
def test_allowed_variants_pass(check, families, variant):
    assert check({"variant": variant}, *families) is None


class NoInt:
    def __int__(self):
        raise ArithmeticError("no int")


@pytest.mark.parametrize("variant, cause", [
    ("1.0", ValueError), (None, TypeError), (NAN, ValueError), (float("inf"), OverflowError), ([1], TypeError),
    (NoInt(), ArithmeticError),
], ids=["text 1.0", "None", "nan", "inf", "list", "int raises"])
def test_a_variant_that_is_no_integer_is_refused(check, refused, variant, cause):
    with refused(NOT_AN_INTEGER, cause):
        check({"variant": variant}, "nbinomial")


@pytest.mark.parametrize("families, variant, values", [
    (("binomial",), 2, "[0, 1]"),
    (("binomial",), -1, "[0, 1]"),
    (("binomial",), 10 ** 30, "[0, 1]"),
    (("nbinomial",), 3, "[0, 1, 2]"),
    (("nbinomial", "nbinomial2"), 2, "[0]"),
    (("nbinomial2",), 1, "[0]"),
])
def test_a_variant_outside_the_allowed_values_is_refused(check, refused, families, variant, values):
    with refused(variant_message(values)):
        check({"variant": variant}, *families)


def test_a_failing_variant_lookup_is_refused_as_no_integer(safety, refused):
    class Block(dict):
        def get(self, key, default=None):
            raise KeyError(key)

    with refused(NOT_AN_INTEGER, KeyError):
        safety.enforce_binomial_family_variant({"control": {"family": Block(variant=1)}}, families=("binomial",))


@pytest.mark.parametrize("hyper", [None, {}, [], ["text"], {"prec": {"prior": "x"}}])
def test_hyper_blocks_in_a_list_or_dict_pass(check, hyper):
    assert check({"hyper": hyper}, "gaussian") is None


@pytest.mark.parametrize("hyper", [(), "hyper", 0, ({"prior": "x"},)])
def test_hyper_of_another_form_is_refused(check, refused, hyper):
    with refused(HYPER_FORM):
        check({"hyper": hyper}, "t")


@pytest.mark.parametrize("hyper", [[], (), "x"])
def test_hyper_for_nbinomial2_alone_is_refused(check, refused, hyper):
    with refused(HYPER_NOT_ALLOWED):
        check({"hyper": hyper}, "nbinomial2", "binomial")


@pytest.mark.parametrize("value", [0, 0.25, "0.49", " 0.1 ", -0.0, None, False, b"0.3"])
def test_censor_values_in_range_pass(check, value):
    assert check({"beta.censor.value": value}, "beta") is None


@pytest.mark.parametrize("value, shown", [
    (0.5, "0.5"), (1, "1.0"), (True, "1.0"), (-0.1, "-0.1"), (1e20, "1e+20"), (float("inf"), "inf"),
    ("-inf", "-inf"), (10 ** 300, "1e+300"),
    # NaN lies in no interval.
    (NAN, "nan"), ("nan", "nan"), (" NaN ", "nan"),
])
def test_censor_values_out_of_range_are_refused(check, refused, value, shown):
    with refused(censor_message(shown)):
        check({"beta.censor.value": value}, "beta")


@pytest.mark.parametrize("value, cause", [("abc", ValueError), ([0.1], TypeError), ({}, TypeError)])
def test_a_censor_value_that_is_no_number_is_refused(check, refused, value, cause):
    with refused(CENSOR_NOT_A_NUMBER, cause):
        check({"beta.censor.value": value}, "beta")


def test_other_errors_of_the_censor_conversion_pass_through(check):
    with pytest.raises(OverflowError):
        check({"beta.censor.value": 10 ** 400}, "beta")
    with pytest.raises(ArithmeticError, match="no float"):
        check({"beta.censor.value": NoFloat()}, "beta")


class NoFloat:
    def __float__(self):
        raise ArithmeticError("no float")


def test_rules_run_in_their_order(check, refused):
    block = {"variant": 5, "hyper": (), "beta.censor.value": 2, "link": "bogus"}
    with refused(keys_message("hyper, link, variant", "beta.censor.value")):
        check(block, "nbinomial2")
    with refused(variant_message("[0, 1]")):
        check(block, "beta", "binomial")
    block["variant"] = 0
    with refused(HYPER_FORM):
        check(block, "beta", "binomial")
    block["hyper"] = []
    with refused(censor_message("2.0")):
        check(block, "beta", "binomial")


@pytest.mark.parametrize("families", [("gaussian",), ("binomial",), ("beta",)])
def test_nothing_is_written(safety, families):
    hyper = [{"prior": "x"}]
    block = {"variant": 1, "hyper": hyper, "link": "Identity"}
    control = {"family": block}
    kwargs = {"family": "gaussian", "control": control}
    before = copy.deepcopy(kwargs)
    with pytest.raises(safety.SafetyError):
        safety.enforce_binomial_family_variant(kwargs, families=families)
    assert kwargs == before and control["family"] is block and block["hyper"] is hyper
