// The control['family'] block per requested likelihood: its keys, `variant`,
// the form of `hyper`, `beta.censor.value`, and then the link allow-lists.
#include "_safety/safety.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace corvel::safety {

namespace {

// Trigger flags, each true when some requested name equals one of its names.
enum Flag {
    // Each flag indexes Flags::set_; a new one goes before flag_count and needs a row in
    // flag_names, or it always reads false.
    has_binomial,
    has_nbinomial,
    has_nbinomial2,
    has_betabinomial,
    has_beta,
    has_logistic,
    has_loglogistic,
    // Unlike has_loglogistic, which 'loglogisticsurv' also sets, this one is set only by
    // 'loglogistic', so each of the two gets its own link list.
    has_loglogistic_only,
    has_loglogisticsurv,
    has_weibull,
    has_weibullsurv,
    has_exponential,
    has_exponentialsurv,
    has_lognormal,
    has_lognormalsurv,
    has_sn,
    has_t,
    has_gaussian,
    has_poisson,
    has_gamma,
    has_gammasurv,
    flag_count,
};

struct FlagNames {
    Flag flag;
    // The flag is set when any requested name equals any of these; one name may set several flags.
    std::initializer_list<const char*> names;
};

// Computed in this order, before anything else is read.
const FlagNames flag_names[] = {
    {has_binomial, {"binomial", "xbinomial"}},
    {has_nbinomial, {"nbinomial"}},
    {has_nbinomial2, {"nbinomial2"}},
    {has_betabinomial, {"betabinomial"}},
    {has_beta, {"beta"}},
    {has_logistic, {"logistic"}},
    {has_loglogistic, {"loglogistic", "loglogisticsurv"}},
    {has_loglogistic_only, {"loglogistic"}},
    {has_loglogisticsurv, {"loglogisticsurv"}},
    {has_weibull, {"weibull"}},
    {has_weibullsurv, {"weibullsurv"}},
    {has_exponential, {"exponential"}},
    {has_exponentialsurv, {"exponentialsurv"}},
    {has_lognormal, {"lognormal"}},
    {has_lognormalsurv, {"lognormalsurv"}},
    {has_sn, {"sn"}},
    {has_t, {"t"}},
    {has_gaussian, {"gaussian"}},
    {has_poisson, {"poisson"}},
    {has_gamma, {"gamma"}},
    {has_gammasurv, {"gammasurv"}},
};

class Flags {
public:
    // Filled once per call from the normalised names; the later checks read only these flags, not
    // the list.
    explicit Flags(const py::list& normalized) {
        for (const FlagNames& f : flag_names) set_[f.flag] = requests_any(normalized, f.names);
    }
    bool operator[](Flag f) const { return set_[f]; }
    // An empty list gives false, as does a list whose flags are all unset.
    bool any(std::initializer_list<Flag> flags) const {
        for (Flag f : flags) {
            if (set_[f]) return true;
        }
        return false;
    }

private:
    // Value-initialised, so every flag starts false before the constructor's loop.
    bool set_[flag_count] = {};
};

// Every likelihood but the two loglogistic refinements; together they cover
// the whole family allow-list.
const std::initializer_list<Flag> early_return_flags = {
    has_binomial,        has_nbinomial,   has_nbinomial2,    has_betabinomial, has_beta,
    has_logistic,        has_loglogistic, has_weibull,       has_weibullsurv,  has_exponential,
    has_exponentialsurv, has_lognormal,   has_lognormalsurv, has_sn,           has_t,
    has_gaussian,        has_poisson,     has_gamma,         has_gammasurv,
};

struct KeyRule {
    const char* key;
    std::initializer_list<Flag> flags;  // allowed when any is set
};

// The key set is the union of keys whose flags match: with only gaussian requested the allowed
// keys are 'hyper' and 'link', so 'variant' is refused; 'link' uses early_return_flags and so is
// allowed for every request that reaches check_keys.
const KeyRule allowed_key_rules[] = {
    {"variant",
     {has_binomial, has_betabinomial, has_nbinomial, has_nbinomial2, has_loglogistic, has_weibull, has_weibullsurv}},
    {"hyper",
     {has_nbinomial, has_nbinomial2, has_betabinomial, has_beta, has_logistic, has_weibull, has_weibullsurv,
      has_lognormal, has_lognormalsurv, has_loglogistic, has_sn, has_t, has_gaussian, has_gamma, has_gammasurv,
      has_exponentialsurv}},
    {"beta.censor.value", {has_beta}},
    {"link", early_return_flags},
    {"control.link", {has_gamma, has_gammasurv, has_weibull, has_weibullsurv, has_nbinomial}},
};

// Likelihoods that take a `hyper` block (nbinomial2 is allowed the key but
// takes no block).
const std::initializer_list<Flag> hyper_rule_flags = {
    has_nbinomial,       has_betabinomial, has_beta, has_logistic, has_lognormal, has_lognormalsurv, has_weibull,
    has_weibullsurv,     has_loglogistic,  has_sn,   has_t,        has_gaussian,  has_gamma,         has_gammasurv,
    has_exponentialsurv,
};

// Link allow-lists, run in this order; names sorted by code point, as the
// refusal lists them.
struct LinkBlock {
    Flag flag;
    const char* name;
    // Serves both as the allowed set and, in table order, as the list shown in the refusal.
    std::initializer_list<const char*> allowed_links;
};

// Every matching row checks the same link: with beta and poisson requested together, link 'probit'
// passes the beta row and is refused by the poisson row.
const LinkBlock link_blocks[] = {
    {has_beta, "beta", {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit"}},
    {has_exponential, "exponential", {"default", "log"}},
    {has_exponentialsurv, "exponentialsurv", {"default", "log", "neglog"}},
    {has_lognormal, "lognormal", {"default", "identity"}},
    {has_lognormalsurv, "lognormalsurv", {"default", "identity"}},
    {has_logistic, "logistic", {"default", "identity"}},
    {has_sn, "sn", {"default", "identity"}},
    {has_loglogistic_only, "loglogistic", {"default", "log", "neglog"}},
    {has_loglogisticsurv, "loglogisticsurv", {"default", "log", "neglog"}},
    {has_weibull, "weibull", {"default", "log", "neglog", "quantile"}},
    {has_weibullsurv, "weibullsurv", {"default", "log", "neglog", "quantile"}},
    {has_t, "t", {"default", "identity"}},
    {has_gaussian, "gaussian", {"cauchit", "default", "identity", "log", "loga", "logit", "logoffset"}},
    {has_poisson, "poisson", {"default", "log", "logoffset", "quantile"}},
    {has_binomial,
     "binomial",
     {"cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit", "logitoffset", "loglog",
      "powerlogit", "pquantile", "probit", "quantile", "robit", "sn", "sslogit"}},
    {has_gamma, "gamma", {"default", "log", "quantile"}},
    {has_nbinomial, "nbinomial", {"default", "log", "logoffset", "quantile"}},
    {has_betabinomial,
     "betabinomial",
     {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit", "robit", "sn"}},
    {has_gammasurv, "gammasurv", {"default", "log", "neglog", "quantile"}},
};

constexpr const char* kBlockNotDict =
    "corvel safety check: control['family'] must be a dict when specifying family options.";
constexpr const char* kVariantNotInteger =
    "corvel safety check: control['family']['variant'] must be an integer (0 or 1).";
constexpr const char* kHyperNotAllowed =
    "corvel safety check: control['family']['hyper'] is only allowed for "
    "gaussian/gamma/gammasurv/exponentialsurv/nbinomial/betabinomial/beta/logistic/lognormal/lognormalsurv/weibull/"
    "weibullsurv/loglogistic/loglogisticsurv/sn/t.";
constexpr const char* kHyperForm = "corvel safety check: control['family']['hyper'] must be a dict or list of dicts.";
constexpr const char* kCensorNotNumber =
    "corvel safety check: control['family']['beta.censor.value'] must be a number.";

// The interpreter's list form of names or integers that need no escaping.
template <class Items, class Show>
std::string list_form(const Items& items, Show show) {
    // Example: {0, 1} shown with std::to_string gives "[0, 1]"; an empty range gives "[]".
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        out += show(item);
        first = false;
    }
    return out + "]";
}

void check_keys(const Call& c, const py::object& family_block, const Flags& flags) {
    // Built fresh per call from the flags, then used both for the test and for the message.
    py::set allowed_keys;
    for (const KeyRule& rule : allowed_key_rules) {
        if (flags.any(rule.flags)) allowed_keys.add(py::str(rule.key));
    }
    // keys_outside gives a set here, which sorted_joined orders for the message.
    py::set extra_keys = keys_outside(family_block, allowed_keys);
    if (extra_keys.empty()) return;
    // Keys that are not text fail the sorting or joining here, as a TypeError.
    const std::string accepted = sorted_joined(allowed_keys);
    refuse(c, "corvel safety check: control['family'] only accepts " + accepted +
                  " for these likelihoods: " + sorted_joined(extra_keys) + ".");
}

void check_variant(const Call& c, const py::object& family_block, const Flags& flags) {
    // The value goes through PyNumber_Long, so 1.9 becomes 1 and passes, True counts as 1 and the
    // string '1' parses to 1; None or 'x' fail the conversion and go to refuse_on_error with
    // kVariantNotInteger.
    py::object variant = refuse_on_error(c, kVariantNotInteger, [&] {
        return corvel::steal_or_throw<py::object>(PyNumber_Long(mapping_get(family_block, "variant").ptr()));
    });

    std::vector<long> allowed_variant_values = {0, 1};
    if (flags[has_nbinomial]) allowed_variant_values.push_back(2);
    // Runs after the nbinomial line, so with nbinomial and nbinomial2 both requested the list is
    // just {0} and a 2 is refused.
    if (flags[has_nbinomial2]) allowed_variant_values = {0};

    int overflow = 0;
    // An int beyond long long sets overflow and is refused with the allowed list rather than
    // raised as an error.
    const long long variant_val = PyLong_AsLongLongAndOverflow(variant.ptr(), &overflow);
    // -1 is a valid result too, so only the error indicator marks a failed read.
    if (variant_val == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Example: variant 2 with nbinomial meets the list {0, 1, 2} and passes; with binomial only,
    // the list is {0, 1} and the refusal shows "[0, 1]".
    const bool allowed = overflow == 0 && std::find(allowed_variant_values.begin(), allowed_variant_values.end(),
                                                    variant_val) != allowed_variant_values.end();
    if (!allowed) {
        refuse(c, "corvel safety check: control['family']['variant'] must be one of " +
                      list_form(allowed_variant_values, [](long v) { return std::to_string(v); }) +
                      " for the requested family.");
    }
}

void check_hyper(const Call& c, const py::object& family_block, const Flags& flags) {
    py::object hyper_block = mapping_get(family_block, "hyper");
    // An explicit None hyper counts as absent, though check_keys has already accepted the key.
    if (hyper_block.is_none()) return;
    // nbinomial2 passes check_keys with 'hyper' but is not in hyper_rule_flags, so a hyper block
    // with only nbinomial2 requested is refused here.
    if (!flags.any(hyper_rule_flags)) refuse(c, kHyperNotAllowed);
    // Its entries are judged by the hyperparameter checks.
    if (!PyDict_Check(hyper_block.ptr()) && !PyList_Check(hyper_block.ptr())) refuse(c, kHyperForm);
}

void check_censor_value(const Call& c, const py::object& family_block) {
    py::object censor_val = mapping_get(family_block, "beta.censor.value");
    // None counts as no censoring value, the same test censoring_enabled applies in the beta
    // response check.
    if (censor_val.is_none()) return;
    double censor_float = 0.0;
    try {
        censor_float = float_value(censor_val);
    } catch (py::error_already_set& e) {
        // An OverflowError (an integer beyond a double) is no refusal.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        // TypeError and ValueError, such as from a string like 'abc', become the 'must be a
        // number' refusal.
        refuse_from(c, kCensorNotNumber, e);
    }
    // NaN lies in no interval: it is refused like any value outside [0, 0.5).
    if (!(censor_float >= 0 && censor_float < 0.5)) {
        // The converted float is shown, so an int 1 appears as 1.0.
        refuse(c, "corvel safety check: control['family']['beta.censor.value'] must be in [0, 0.5); got " +
                      corvel::repr(py::float_(censor_float)) + ".");
    }
}

void check_links(const Call& c, const py::object& family_block, const Flags& flags) {
    for (const LinkBlock& block : link_blocks) {
        // The presence test repeats for each row; a block without 'link' skips every row.
        if (!flags[block.flag] || !corvel::contains(family_block, py::str("link"))) continue;
        py::object link_val = mapping_get(family_block, "link");
        if (link_val.is_none()) continue;
        // The normalised name decides; when link_name gives None the link passes.
        py::object link_norm = link_name(c, link_val);
        py::set allowed_links = text_set(block.allowed_links);
        if (link_norm.is_none() || corvel::contains(allowed_links, link_norm)) continue;
        // The message lists the allowed names in table order and shows the link through text_of,
        // not in its normalised form.
        refuse(c, std::string("corvel safety check: control['family']['link'] for ") + block.name + " must be one of " +
                      list_form(block.allowed_links, [](const char* n) { return "'" + std::string(n) + "'"; }) +
                      "; got '" + text_of(link_val) + "'.");
    }
}

}  // namespace

void enforce_binomial_family_variant(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    const Flags flags(normalized);
    // A request naming none of these likelihoods skips the whole block, its key checks included.
    if (!flags.any(early_return_flags)) return;

    py::object control = control_section(kwargs);
    if (control.is_none()) return;
    py::object family_block = mapping_get(control, "family");
    if (family_block.is_none()) return;
    // A present non-dict block is refused before any key is read.
    if (!PyDict_Check(family_block.ptr())) refuse(c, kBlockNotDict);

    // Keys are checked first, so an unknown key is refused before a bad variant, hyper or link
    // value.
    check_keys(c, family_block, flags);
    // Only a present variant key is checked, and an explicit None variant is refused, since
    // PyNumber_Long fails on None.
    if (corvel::contains(family_block, py::str("variant"))) check_variant(c, family_block, flags);
    check_hyper(c, family_block, flags);
    // Without beta requested, check_keys has already refused this key, so only beta requests reach
    // the value test.
    if (flags[has_beta] && corvel::contains(family_block, py::str("beta.censor.value"))) {
        check_censor_value(c, family_block);
    }
    // Links come last, each requested family's list in link_blocks order.
    check_links(c, family_block, flags);
}

}  // namespace corvel::safety
