// Priors on the likelihoods' own hyperparameters, given through
// control['family']['hyper']: the block is normalised (and written back) by
// `_normalize_hyper_entries`, then every entry must name a prior that its
// hyperparameter supports.
#include "_safety/safety.hpp"

#include <utility>
#include <vector>

namespace corvel::safety {

namespace {

// Which prior an entry may name.
enum class PriorRule {
    precision,  // loggamma or pc.prec
    skew,       // pc.sn
    dof,        // pc.dof or pcdof
};

struct HyperCheck {
    std::vector<const char*> runs_for;  // any of these families
    // Names passed as `allowed_names`; empty: the keyword is not passed.
    std::vector<const char*> allowed_names;
    bool fixed_skips_missing_prior;  // an entry without prior passes when fixed
    // The rule for an entry named `special`, and for every other entry.
    const char* special;
    PriorRule special_rule;
    PriorRule other_rule;
    const char* no_prior;
    // Message for each rule that an entry of this likelihood can fail.
    const char* precision_message;
    const char* skew_message;
    const char* dof_message;
};

const HyperCheck& hyper_check(Priors which) {
    static const HyperCheck gamma = {
        {"gamma", "gammasurv"},
        {"prec"},
        false,
        nullptr,
        PriorRule::precision,
        PriorRule::precision,
        "corvel safety check: gamma/gammasurv hyperparameters require explicit 'prior'.",
        "corvel safety check: gamma/gammasurv hyperparameters currently support only 'loggamma' or 'pc.prec' prior.",
        nullptr,
        nullptr};
    static const HyperCheck beta = {
        {"beta"},
        {},
        false,
        nullptr,
        PriorRule::precision,
        PriorRule::precision,
        "corvel safety check: beta hyperparameters require explicit 'prior'.",
        "corvel safety check: beta hyperparameters currently support only 'loggamma' or 'pc.prec' prior.",
        nullptr,
        nullptr};
    static const HyperCheck logistic = {
        {"logistic"},
        {"prec"},
        false,
        nullptr,
        PriorRule::precision,
        PriorRule::precision,
        "corvel safety check: logistic hyperparameters require explicit 'prior'.",
        "corvel safety check: logistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior.",
        nullptr,
        nullptr};
    static const HyperCheck loglogistic = {
        {"loglogistic", "loglogisticsurv"},
        {"alpha"},
        false,
        nullptr,
        PriorRule::precision,
        PriorRule::precision,
        "corvel safety check: loglogistic hyperparameters require explicit 'prior'.",
        "corvel safety check: loglogistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior.",
        nullptr,
        nullptr};
    static const HyperCheck sn = {
        {"sn"},
        {"prec", "skew"},
        true,
        "skew",
        PriorRule::skew,
        PriorRule::precision,
        "corvel safety check: skew-normal hyperparameters require explicit 'prior'.",
        "corvel safety check: precision parameter for skew-normal supports only 'loggamma' or 'pc.prec' prior.",
        "corvel safety check: skew parameter for skew-normal supports only 'pc.sn' prior.",
        nullptr};
    static const HyperCheck t = {
        {"t"},
        {"prec", "dof"},
        true,
        "prec",
        PriorRule::precision,
        PriorRule::dof,
        "corvel safety check: student-t hyperparameters require explicit 'prior'.",
        "corvel safety check: precision parameter for student-t supports only 'loggamma' or 'pc.prec' prior.",
        nullptr,
        "corvel safety check: degrees-of-freedom parameter for student-t supports only 'pc.dof' prior."};
    switch (which) {
        case Priors::gamma:
            return gamma;
        case Priors::beta:
            return beta;
        case Priors::logistic:
            return logistic;
        case Priors::loglogistic:
            return loglogistic;
        case Priors::sn:
            return sn;
        case Priors::t:
            return t;
    }
    return gamma;
}

bool equals(py::handle value, const char* word) { return corvel::compare(value, py::str(word), Py_EQ); }

bool satisfies(PriorRule rule, py::handle prior_norm) {
    switch (rule) {
        case PriorRule::precision:
            return equals(prior_norm, "loggamma") || equals(prior_norm, "pc.prec");
        case PriorRule::skew:
            return equals(prior_norm, "pc.sn");
        case PriorRule::dof:
            return equals(prior_norm, "pc.dof") || equals(prior_norm, "pcdof");
    }
    return false;
}

const char* rule_message(const HyperCheck& check, PriorRule rule) {
    switch (rule) {
        case PriorRule::precision:
            return check.precision_message;
        case PriorRule::skew:
            return check.skew_message;
        case PriorRule::dof:
            return check.dof_message;
    }
    return check.precision_message;
}

// `_normalize_hyper_entries(family_block[, allowed_names=[...]])`, looked up
// by name now.
py::object normalized_entries(const Call& c, const HyperCheck& check, const py::object& family_block) {
    py::object allowed_names = py::none();
    if (!check.allowed_names.empty()) {
        py::list names;
        for (const char* name : check.allowed_names) names.append(py::str(name));
        allowed_names = names;
    }
    const auto native = [&] {
        // The normaliser's declared type: a dict subclass found here is refused.
        corvel::require_dict(family_block, "family_block");
        return normalize_hyper_entries(c, py::reinterpret_borrow<py::dict>(family_block), allowed_names);
    };
    if (allowed_names.is_none()) return c.native_or_rebound("_normalize_hyper_entries", native, family_block);
    return c.native_or_rebound("_normalize_hyper_entries", native, family_block,
                               py::arg("allowed_names") = allowed_names);
}

}  // namespace

void enforce_hyperstructure(const Call& c, Priors which, const py::dict& kwargs, py::handle families) {
    const HyperCheck& check = hyper_check(which);
    py::list fams = requested_families(c, kwargs, families);
    bool requested = false;
    for (const char* family : check.runs_for) requested = requested || requests(fams, family);
    if (!requested) return;
    py::object control = control_section(kwargs);
    if (control.is_none()) return;
    py::object family_block = mapping_get(control, "family");
    if (!PyDict_Check(family_block.ptr())) return;

    // From here on the block holds the normalised form, whatever is decided below.
    py::object entries = normalized_entries(c, check, family_block);
    if (!corvel::truthy(entries)) return;

    for (py::handle pair : paced(entries)) {
        auto [name, entry] = unpack_pair(pair);
        bool is_fixed = false;
        if (check.fixed_skips_missing_prior) {
            py::object fixed = mapping_get(entry, "fixed");
            is_fixed = !fixed.is_none() && truthy_flag(c, fixed);
        }
        py::object prior = mapping_get(entry, "prior");
        if (prior.is_none()) {
            if (is_fixed) continue;
            refuse(c, check.no_prior);
        }
        py::object prior_norm = normalized_name(prior);
        const PriorRule rule =
            check.special != nullptr && equals(name, check.special) ? check.special_rule : check.other_rule;
        if (!satisfies(rule, prior_norm)) refuse(c, rule_message(check, rule));
    }
}

}  // namespace corvel::safety
