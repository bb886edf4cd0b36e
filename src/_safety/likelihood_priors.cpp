// Priors on the likelihoods' own hyperparameters, given through
// control['family']['hyper']: the block is normalised (and written back) by
// `_normalize_hyper_entries`, then every entry must name a prior that its
// hyperparameter supports.
#include "_safety/safety.hpp"

#include <span>
#include <vector>

namespace corvel::safety {

namespace {

// The priors a rule accepts, compared with the entry's normalised prior in
// this order.
using PriorNames = std::span<const char* const>;
constexpr const char* precision_priors[] = {"loggamma", "pc.prec"};
constexpr const char* skew_priors[] = {"pc.sn"};
constexpr const char* dof_priors[] = {"pc.dof", "pcdof"};

// The priors an entry may name, and the refusal of any other.
struct PriorRule {
    PriorNames priors;
    const char* refusal;
};

struct HyperCheck {
    Priors check;
    std::vector<const char*> runs_for;  // any of these families
    // Names passed as `allowed_names`; empty: the keyword is not passed.
    std::vector<const char*> allowed_names;
    const char* no_prior;                    // refusal of an entry without prior
    bool fixed_skips_missing_prior = false;  // ... unless the entry is fixed
    PriorRule rule;                          // every entry's prior ...
    const char* named = nullptr;             // ... but the one of this name,
    PriorRule named_rule = {};               // which follows this rule
};

// clang-format off
const HyperCheck hyper_checks[] = {
    {.check = Priors::gamma,
     .runs_for = {"gamma", "gammasurv"},
     .allowed_names = {"prec"},
     .no_prior = "corvel safety check: gamma/gammasurv hyperparameters require explicit 'prior'.",
     .rule = {.priors = precision_priors,
              .refusal = "corvel safety check: gamma/gammasurv hyperparameters currently support only 'loggamma' or "
                         "'pc.prec' prior."}},
    {.check = Priors::beta,
     .runs_for = {"beta"},
     .allowed_names = {},
     .no_prior = "corvel safety check: beta hyperparameters require explicit 'prior'.",
     .rule = {.priors = precision_priors,
              .refusal = "corvel safety check: beta hyperparameters currently support only 'loggamma' or 'pc.prec' "
                         "prior."}},
    {.check = Priors::logistic,
     .runs_for = {"logistic"},
     .allowed_names = {"prec"},
     .no_prior = "corvel safety check: logistic hyperparameters require explicit 'prior'.",
     .rule = {.priors = precision_priors,
              .refusal = "corvel safety check: logistic hyperparameters currently support only 'loggamma' or "
                         "'pc.prec' prior."}},
    {.check = Priors::loglogistic,
     .runs_for = {"loglogistic", "loglogisticsurv"},
     .allowed_names = {"alpha"},
     .no_prior = "corvel safety check: loglogistic hyperparameters require explicit 'prior'.",
     .rule = {.priors = precision_priors,
              .refusal = "corvel safety check: loglogistic hyperparameters currently support only 'loggamma' or "
                         "'pc.prec' prior."}},
    {.check = Priors::sn,
     .runs_for = {"sn"},
     .allowed_names = {"prec", "skew"},
     .no_prior = "corvel safety check: skew-normal hyperparameters require explicit 'prior'.",
     .fixed_skips_missing_prior = true,
     .rule = {.priors = precision_priors,
              .refusal = "corvel safety check: precision parameter for skew-normal supports only 'loggamma' or "
                         "'pc.prec' prior."},
     .named = "skew",
     .named_rule = {.priors = skew_priors,
                    .refusal = "corvel safety check: skew parameter for skew-normal supports only 'pc.sn' prior."}},
    {.check = Priors::t,
     .runs_for = {"t"},
     .allowed_names = {"prec", "dof"},
     .no_prior = "corvel safety check: student-t hyperparameters require explicit 'prior'.",
     .fixed_skips_missing_prior = true,
     .rule = {.priors = dof_priors,
              .refusal = "corvel safety check: degrees-of-freedom parameter for student-t supports only 'pc.dof' "
                         "prior."},
     .named = "prec",
     .named_rule = {.priors = precision_priors,
                    .refusal = "corvel safety check: precision parameter for student-t supports only 'loggamma' or "
                               "'pc.prec' prior."}},
};
// clang-format on

const HyperCheck& hyper_check(Priors which) {
    for (const HyperCheck& check : hyper_checks) {
        if (check.check == which) return check;
    }
    return hyper_checks[0];
}

// `_normalize_hyper_entries(family_block[, allowed_names=[...]])`, looked up
// by name now.
py::object normalized_entries(const Call& c, const HyperCheck& check, const py::object& family_block) {
    if (check.allowed_names.empty()) return c.call("_normalize_hyper_entries", family_block);
    py::list names;
    for (const char* name : check.allowed_names) names.append(py::str(name));
    return c.call("_normalize_hyper_entries", family_block, py::arg("allowed_names") = names);
}

}  // namespace

void enforce_hyperstructure(const Call& c, Priors which, const py::dict& kwargs, py::handle families) {
    const HyperCheck& check = hyper_check(which);
    py::object family_block = requested_family_block(c, kwargs, families, check.runs_for);
    if (family_block.is_none()) return;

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
        const PriorRule& rule = check.named != nullptr && equals(name, check.named) ? check.named_rule : check.rule;
        if (!equals_any(prior_norm, rule.priors)) refuse(c, rule.refusal);
    }
}

}  // namespace corvel::safety
