"""The link allow-lists at the end of enforce_binomial_family_variant."""
import pytest

# Requested likelihood, the name its refusal shows, and its allowed links.
LINK_LISTS = [
    ("beta", "beta", ["cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit"]),
    ("exponential", "exponential", ["default", "log"]),
    ("exponentialsurv", "exponentialsurv", ["default", "log", "neglog"]),
    ("lognormal", "lognormal", ["default", "identity"]),
    ("lognormalsurv", "lognormalsurv", ["default", "identity"]),
    ("logistic", "logistic", ["default", "identity"]),
    ("sn", "sn", ["default", "identity"]),
    ("loglogistic", "loglogistic", ["default", "log", "neglog"]),
    ("loglogisticsurv", "loglogisticsurv", ["default", "log", "neglog"]),
    ("weibull", "weibull", ["default", "log", "neglog", "quantile"]),
    ("weibullsurv", "weibullsurv", ["default", "log", "neglog", "quantile"]),
    ("t", "t", ["default", "identity"]),
    ("gaussian", "gaussian", ["cauchit", "default", "identity", "log", "loga", "logit", "logoffset"]),
    ("poisson", "poisson", ["default", "log", "logoffset", "quantile"]),
    ("binomial", "binomial", ["cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit",
                              "logitoffset", "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn",
                              "sslogit"]),
    ("xbinomial", "binomial", ["cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit",
                               "logitoffset", "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn",
                               "sslogit"]),
    ("gamma", "gamma", ["default", "log", "quantile"]),
    ("nbinomial", "nbinomial", ["default", "log", "logoffset", "quantile"]),
    ("betabinomial", "betabinomial", ["cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit",
                                      "robit", "sn"]),
    ("gammasurv", "gammasurv", ["default", "log", "neglog", "quantile"]),
]

ALL_LINKS = ["default", "log", "neglog", "identity", "quantile", "logoffset", "logit", "loga", "cauchit", "probit",
             "cloglog", "ccloglog", "loglog", "sslogit", "logitoffset", "pquantile", "robit", "sn", "powerlogit",
             "gevit", "cgevit"]


def link_message(name, allowed, got):
    return f"corvel safety check: control['family']['link'] for {name} must be one of {allowed}; got '{got}'."


@pytest.fixture
def check(safety):
    def run(link, *families):
        return safety.enforce_binomial_family_variant({"control": {"family": {"link": link}}}, families=families)

    return run


@pytest.mark.parametrize("family, name, allowed", LINK_LISTS, ids=[row[0] for row in LINK_LISTS])
def test_each_likelihood_has_its_list(check, refused, family, name, allowed):
    for link in ALL_LINKS:
        if link in allowed:
            assert check(link, family) is None
            assert check({"model": f" {link.upper()} "}, family) is None
        else:
            with refused(link_message(name, allowed, link)):
                check(link, family)


@pytest.mark.parametrize("link", [None, {}, {"model": None}, {"quantile": 0.5}])
def test_no_link_passes_every_list(check, link):
    assert check(link, *[row[0] for row in LINK_LISTS]) is None


def test_no_link_key_passes(safety):
    assert safety.enforce_binomial_family_variant({"control": {"family": {}}}, families=("t", "beta")) is None


@pytest.mark.parametrize("link, family, shown", [
    ("Identity", "beta", "Identity"),
    ({"model": "identity"}, "poisson", "{'model': 'identity'}"),
    (1, "gamma", "1"),
    ("", "t", ""),
    ("  ", "t", "  "),
    ("lo\u0301g", "exponential", "lo\u0301g"),
], ids=["raw text", "dict", "number", "empty", "blank", "non-ascii"])
def test_the_message_shows_the_raw_link(check, refused, link, family, shown):
    row = next(row for row in LINK_LISTS if row[0] == family)
    with refused(link_message(row[1], row[2], shown)):
        check(link, family)


def test_a_lone_surrogate_is_shown(check, refused):
    with refused(link_message("exponential", ["default", "log"], "\udcff")):
        check("\udcff", "exponential")


@pytest.mark.parametrize("families, link, name", [
    (("binomial", "poisson"), "logit", "poisson"),
    (("binomial", "gamma"), "logit", "gamma"),
    (("loglogisticsurv", "loglogistic"), "identity", "loglogistic"),
    (("gammasurv", "beta"), "log", "beta"),
    (("xbinomial", "t"), "logit", "t"),
])
def test_the_first_refusing_block_in_table_order_is_named(check, refused, families, link, name):
    allowed = next(row[2] for row in LINK_LISTS if row[1] == name)
    with refused(link_message(name, allowed, link)):
        check(link, *families)


@pytest.mark.parametrize("families, link", [
    (("binomial", "gamma"), "quantile"),
    (("weibull", "weibullsurv", "gammasurv"), "neglog"),
    (("nbinomial2",), "identity"),
    (("nbinomial2",), "anything"),
])
def test_a_link_in_every_requested_list_passes(check, families, link):
    assert check(link, *families) is None


def test_the_link_normaliser_is_looked_up_at_call_time(safety, check, refused, monkeypatch):
    seen = []

    def normalise(link_val):
        seen.append(link_val)
        return "log"

    monkeypatch.setattr(safety, "_normalize_link_value", normalise)
    assert check("Anything", "poisson", "gamma") is None
    assert seen == ["Anything", "Anything"]
    monkeypatch.setattr(safety, "_normalize_link_value", lambda link_val: None)
    assert check("bogus", "poisson") is None
    monkeypatch.setattr(safety, "_normalize_link_value", lambda link_val: ["unhashable"])
    with pytest.raises(TypeError, match="unhashable"):
        check("bogus", "poisson")


def test_each_applying_block_reads_the_link_anew(safety, refused):
    class Block(dict):
        reads = 0

        def get(self, key, default=None):
            if key == "link":
                Block.reads += 1
                return "log" if Block.reads == 1 else "logit"
            return super().get(key, default)

    with refused(link_message("gamma", ["default", "log", "quantile"], "logit")):
        safety.enforce_binomial_family_variant({"control": {"family": Block(link="x")}},
                                               families=("poisson", "gamma"))
    assert Block.reads == 2


class Unprintable:
    def __str__(self):
        raise LookupError("no text")


def test_errors_while_normalising_or_showing_pass_through(check):
    with pytest.raises(LookupError, match="no text"):
        check(Unprintable(), "poisson")

    class Odd(dict):
        def get(self, key, default=None):
            raise KeyError("model lookup")

    with pytest.raises(KeyError, match="model lookup"):
        check(Odd(), "poisson")

    class Shown:
        # Normalises to a text outside every list, then cannot be shown.
        calls = 0

        def __str__(self):
            Shown.calls += 1
            if Shown.calls > 1:
                raise LookupError("no second text")
            return "bogus"

    with pytest.raises(LookupError, match="no second text"):
        check(Shown(), "poisson")
