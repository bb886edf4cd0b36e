"""Priors of the likelihoods' own hyperparameters (gamma, beta, logistic, loglogistic, sn, t)."""
import re

import pytest

PROVIDE = "corvel safety check: provide hyperparameters as a list or map by known keys for this likelihood."
NOT_ENTRY = "corvel safety check: hyperparameter entries must be dicts (with 'prior', 'param', etc.)."
NOT_LIST_OR_DICT = ("corvel safety check: control['family']['hyper'] must be a list or dict when overriding "
                    "hyperparameters.")


def plain(word):
    return (f"corvel safety check: {word} hyperparameters require explicit 'prior'.",
            f"corvel safety check: {word} hyperparameters currently support only 'loggamma' or 'pc.prec' prior.")


GAMMA_NO, GAMMA_OTHER = plain("gamma/gammasurv")
BETA_NO, BETA_OTHER = plain("beta")
LOGISTIC_NO, LOGISTIC_OTHER = plain("logistic")
LOGLOGISTIC_NO, LOGLOGISTIC_OTHER = plain("loglogistic")
SN_NO = "corvel safety check: skew-normal hyperparameters require explicit 'prior'."
SN_PREC = "corvel safety check: precision parameter for skew-normal supports only 'loggamma' or 'pc.prec' prior."
SN_SKEW = "corvel safety check: skew parameter for skew-normal supports only 'pc.sn' prior."
T_NO = "corvel safety check: student-t hyperparameters require explicit 'prior'."
T_PREC = "corvel safety check: precision parameter for student-t supports only 'loggamma' or 'pc.prec' prior."
T_DOF = "corvel safety check: degrees-of-freedom parameter for student-t supports only 'pc.dof' prior."

# check, a family it runs for, its names for the by-name form, its two plain messages (None for sn and t)
PLAIN = [
    ("enforce_gamma_hyperstructure", "gamma", ["prec"], GAMMA_NO, GAMMA_OTHER),
    ("enforce_gamma_hyperstructure", "gammasurv", ["prec"], GAMMA_NO, GAMMA_OTHER),
    ("enforce_beta_hyperstructure", "beta", None, BETA_NO, BETA_OTHER),
    ("enforce_logistic_hyperstructure", "logistic", ["prec"], LOGISTIC_NO, LOGISTIC_OTHER),
    ("enforce_loglogistic_hyperstructure", "loglogistic", ["alpha"], LOGLOGISTIC_NO, LOGLOGISTIC_OTHER),
    ("enforce_loglogistic_hyperstructure", "loglogisticsurv", ["alpha"], LOGLOGISTIC_NO, LOGLOGISTIC_OTHER),
]
CHECKS = [
    ("enforce_gamma_hyperstructure", "gamma"),
    ("enforce_beta_hyperstructure", "beta"),
    ("enforce_logistic_hyperstructure", "logistic"),
    ("enforce_loglogistic_hyperstructure", "loglogistic"),
    ("enforce_sn_hyperstructure", "sn"),
    ("enforce_t_hyperstructure", "t"),
]


def request(family, hyper, **block):
    block["hyper"] = hyper
    return {"family": family, "control": {"family": block}}


def run(safety, check, kwargs, **kw):
    return getattr(safety, check)(kwargs, **kw)


@pytest.mark.parametrize("check, family, names, no_prior, other", PLAIN, ids=[p[1] for p in PLAIN])
def test_plain_checks(safety, refused, check, family, names, no_prior, other):
    kwargs = request(family, [{"prior": " PC.Prec "}, {"prior": "LOGGAMMA", "param": "not read"}])
    original = kwargs["control"]["family"]["hyper"]
    assert run(safety, check, kwargs) is None
    written = kwargs["control"]["family"]["hyper"]
    assert written == original and written is not original and written[0] is not original[0]

    # `fixed` is not read by these checks: an entry without prior is refused.
    for entry, message in [({"fixed": True, "initial": 1}, no_prior), ({"prior": None}, no_prior),
                           ({"prior": "pc.sn"}, other), ({"prior": "pc.dof"}, other), ({"prior": 1}, other)]:
        with refused(message):
            run(safety, check, request(family, [entry]))

    # One entry dictionary: normalised to a one-entry list.
    kwargs = request(family, {"prior": "pc.prec", "initial": 2})
    run(safety, check, kwargs)
    assert kwargs["control"]["family"]["hyper"] == [{"prior": "pc.prec", "initial": 2}]

    if names is None:
        for hyper in ({"prec": {"prior": "pc.prec"}}, {}):
            with refused(PROVIDE):
                run(safety, check, request(family, hyper))
    else:
        kwargs = request(family, {names[0]: {"prior": "loggamma"}})
        run(safety, check, kwargs)
        assert kwargs["control"]["family"]["hyper"] == {names[0]: {"prior": "loggamma"}}
        with refused(f"corvel safety check: unsupported hyperparameter keys skew for this likelihood."):
            run(safety, check, request(family, {"skew": {"prior": "pc.sn"}}))
        assert run(safety, check, request(family, {})) is None


@pytest.mark.parametrize("check, hyper, message", [
    ("enforce_sn_hyperstructure", [{"fixed": True, "initial": 1}], None),
    ("enforce_sn_hyperstructure", [{"fixed": " Yes "}], None),
    ("enforce_sn_hyperstructure", [{"fixed": "no"}], SN_NO),
    ("enforce_sn_hyperstructure", [{"fixed": 0}], SN_NO),
    ("enforce_sn_hyperstructure", [{"fixed": None}], SN_NO),
    ("enforce_sn_hyperstructure", [{"initial": 1}], SN_NO),
    ("enforce_sn_hyperstructure", [{"prior": "loggamma"}, {"prior": "pc.prec"}], None),
    # List entries carry no name and follow the precision rule.
    ("enforce_sn_hyperstructure", [{"prior": "pc.sn"}], SN_PREC),
    ("enforce_sn_hyperstructure", {"prior": "pc.sn"}, SN_PREC),
    ("enforce_sn_hyperstructure", {"skew": {"prior": " PC.SN "}, "prec": {"prior": "pc.prec"}}, None),
    ("enforce_sn_hyperstructure", {"skew": {"prior": "pc.prec"}}, SN_SKEW),
    ("enforce_sn_hyperstructure", {"skew": {"fixed": True}}, None),
    ("enforce_sn_hyperstructure", {"prec": {"prior": "pc.sn"}}, SN_PREC),
    ("enforce_t_hyperstructure", [{"fixed": True}], None),
    ("enforce_t_hyperstructure", [{"fixed": "false"}], T_NO),
    # List entries carry no name and follow the degrees-of-freedom rule.
    ("enforce_t_hyperstructure", [{"prior": "loggamma"}], T_DOF),
    ("enforce_t_hyperstructure", [{"prior": "pc.dof"}, {"prior": " PCDOF "}], None),
    # One entry dictionary carries the first name, prec.
    ("enforce_t_hyperstructure", {"prior": "loggamma"}, None),
    ("enforce_t_hyperstructure", {"prior": "pc.dof"}, T_PREC),
    ("enforce_t_hyperstructure", {"dof": {"prior": "PCDOF"}, "prec": {"prior": "pc.prec"}}, None),
    ("enforce_t_hyperstructure", {"dof": {"prior": "loggamma"}}, T_DOF),
    ("enforce_t_hyperstructure", {"prec": {"prior": "pc.dof"}}, T_PREC),
    ("enforce_t_hyperstructure", {"prec": {"prior": None, "fixed": "on"}}, None),
    ("enforce_t_hyperstructure", {"skew": {"prior": "pc.sn"}},
     "corvel safety check: unsupported hyperparameter keys skew for this likelihood."),
    # The first entry in order decides: the by-name form follows the likelihood's order.
    ("enforce_t_hyperstructure", {"dof": {"prior": "x"}, "prec": {"prior": "y"}}, T_PREC),
    ("enforce_sn_hyperstructure", [{"prior": "x"}, {}], SN_PREC),
])
def test_sn_and_t(safety, refused, check, hyper, message):
    kwargs = request(check.split("_")[1], hyper)
    if message is None:
        assert run(safety, check, kwargs) is None
    else:
        with refused(message):
            run(safety, check, kwargs)


@pytest.mark.parametrize("check, family", CHECKS)
@pytest.mark.parametrize("hyper, message", [
    ((({"prior": "pc.prec"},)), NOT_LIST_OR_DICT),
    ("pc.prec", NOT_LIST_OR_DICT),
    ([{"prior": "pc.prec"}, "x"], NOT_ENTRY),
])
def test_block_shape_refusals_leave_the_block_alone(safety, refused, unchanged, check, family, hyper, message):
    kwargs = request(family, hyper)
    before = unchanged(kwargs)
    with refused(message):
        run(safety, check, kwargs)
    before.check()


def test_a_refused_entry_leaves_the_block_normalised(safety, refused):
    kwargs = request("gamma", {"prior": "gamma", "param": [1, 2]}, link="log")
    with refused(GAMMA_OTHER):
        safety.enforce_gamma_hyperstructure(kwargs)
    assert kwargs["control"]["family"] == {"hyper": [{"prior": "gamma", "param": [1, 2]}], "link": "log"}


def test_sn_then_t_see_the_form_the_first_wrote(safety, refused):
    hyper = {"skew": {"prior": "pc.sn"}, "prec": {"prior": "loggamma"}}
    kwargs = request(["sn", "t"], hyper)
    safety.enforce_sn_hyperstructure(kwargs)
    written = kwargs["control"]["family"]["hyper"]
    assert list(written) == ["prec", "skew"] and written is not hyper
    with refused("corvel safety check: unsupported hyperparameter keys skew for this likelihood."):
        safety.enforce_t_hyperstructure(kwargs)


@pytest.mark.parametrize("check, family", CHECKS)
@pytest.mark.parametrize("kwargs", [
    {},
    {"control": None},
    {"control": []},
    {"control": "text"},
    {"control": {}},
    {"control": {"family": None}},
    {"control": {"family": [{"prior": "bad"}]}},
    {"control": {"family": {}}},
    {"control": {"family": {"hyper": None, "link": "log"}}},
    {"control": {"family": {"hyper": []}}},
], ids=repr)
def test_nothing_to_judge(safety, unchanged, check, family, kwargs):
    kwargs = dict(kwargs, family=family)
    before = unchanged(kwargs)
    assert run(safety, check, kwargs) is None
    before.check()


@pytest.mark.parametrize("check, family", CHECKS)
def test_other_families_read_nothing(safety, unreadable, check, family):
    kwargs = {"family": family, "control": unreadable}
    assert run(safety, check, kwargs, families=("gaussian", family + "x")) is None
    # Without `families` the names come from the snapshot's family.
    with pytest.raises(AssertionError, match="read"):
        run(safety, check, kwargs)
    assert run(safety, check, {"control": unreadable}) is None


@pytest.mark.parametrize("families", [["GAMMA"], ("gammasurv",), iter(["poisson", "gamma"])])
def test_families_given(safety, refused, families):
    kwargs = request("poisson", [{}])
    if families == ["GAMMA"]:
        # Compared exactly with the given names.
        assert safety.enforce_gamma_hyperstructure(kwargs, families=families) is None
    else:
        with refused(GAMMA_NO):
            safety.enforce_gamma_hyperstructure(kwargs, families=families)


def test_a_dict_subclass_block_reaches_the_normalisers_type_test(safety):
    class Block(dict):
        pass

    kwargs = {"family": "t", "control": {"family": Block(hyper=[])}}
    with pytest.raises(TypeError, match=r"^Argument 'family_block' has incorrect type \(expected dict, got Block\)"):
        safety.enforce_t_hyperstructure(kwargs)


@pytest.mark.parametrize("check, family, names", [
    ("enforce_gamma_hyperstructure", "gammasurv", ["prec"]),
    ("enforce_beta_hyperstructure", "beta", None),
    ("enforce_logistic_hyperstructure", "logistic", ["prec"]),
    ("enforce_loglogistic_hyperstructure", "loglogisticsurv", ["alpha"]),
    ("enforce_sn_hyperstructure", "sn", ["prec", "skew"]),
    ("enforce_t_hyperstructure", "t", ["prec", "dof"]),
])
def test_the_normaliser_is_looked_up_when_the_check_runs(safety, monkeypatch, refused, check, family, names):
    calls = []

    def normalize(family_block, **kw):
        calls.append((family_block, kw))
        return [(None, {"prior": "loggamma"}), ["dof", {"prior": "junk"}]]

    monkeypatch.setattr(safety, "_normalize_hyper_entries", normalize)
    block = {"hyper": "anything"}
    with pytest.raises(safety.SafetyError):
        run(safety, check, {"family": family, "control": {"family": block}})
    assert calls == [(block, {} if names is None else {"allowed_names": names})]
    assert calls[0][0] is block


@pytest.mark.parametrize("entries, error, message", [
    ([(None,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([(None, {}, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_pairs_are_unpacked(safety, monkeypatch, entries, error, message):
    monkeypatch.setattr(safety, "_normalize_hyper_entries", lambda block, **kw: entries)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        safety.enforce_t_hyperstructure(request("t", []))


def test_fixed_flags_go_through_the_modules_truth_helper(safety, monkeypatch, refused):
    seen = []

    def truthy(value):
        seen.append(value)
        return False

    monkeypatch.setattr(safety, "_is_truthy", truthy)
    with refused(SN_NO):
        safety.enforce_sn_hyperstructure(request("sn", [{"fixed": "yes"}]))
    assert seen == ["yes"]


def test_family_names_go_through_the_modules_normaliser(safety, monkeypatch, refused):
    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: ("beta",))
    with refused(BETA_NO):
        safety.enforce_beta_hyperstructure(request("anything", [{}]))


def test_odd_priors(safety, refused):
    class BadText:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        safety.enforce_logistic_hyperstructure(request("logistic", [{"prior": BadText()}]))
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError):
        # The truth value of a several-element array.
        safety.enforce_t_hyperstructure(request("t", [{"fixed": np.ones(3)}]))
    with refused(T_DOF):
        safety.enforce_t_hyperstructure(request("t", [{"prior": np.str_("pc.prec"), "fixed": np.True_}]))
