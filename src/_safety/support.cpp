// Response checks: the support of the response per likelihood, survival
// responses, and the values of `offset` and `weights`.  One entry per
// function (name, docstring, parameters), the logic in support_*.cpp.
#include "_safety/checks.hpp"
#include "_safety/support.hpp"

namespace cs = corvel::safety;
using corvel::Call;
using cs::families_param;
using cs::snapshot_param;

namespace corvel::safety::defs {

namespace {

using FamilyCheck = void (*)(const Call&, const py::dict&, py::handle);
using ValueCheck = void (*)(const Call&, const py::dict&);

// `name(kwargs, *, families=None) -> None` for a row of the support table.
void define_support(py::module_& m, const char* name, const char* doc) {
    // The table row is looked up once, when the function is defined, and the closure keeps a
    // pointer to it. Each call therefore reuses that row, and the name given must be one that
    // support_check can find.
    const cs::SupportCheck* check = &cs::support_check(name);
    // The parameters are declared as snapshot then families. That order is why the families
    // argument is read as c[1] in the bodies below.
    corvel::def(m, {name, doc, {snapshot_param(), families_param()}, "None"}, [check](const Call& c) {
        cs::enforce_support(c, cs::snapshot_arg(c), c[1], *check);
        return py::none();
    });
}

// Used for the checks that do not go through the support table. The docstring may be nullopt, as
// enforce_survival_response passes it.
void define_family_check(py::module_& m, const char* name, std::optional<std::string> doc, FamilyCheck body) {
    corvel::def(m, {name, std::move(doc), {snapshot_param(), families_param()}, "None"}, [body](const Call& c) {
        body(c, cs::snapshot_arg(c), c[1]);
        return py::none();
    });
}

// For checks that take only the snapshot. The offset and weights bodies are called regardless of
// which families are requested.
void define_value_check(py::module_& m, const char* name, const char* doc, ValueCheck body) {
    corvel::def(m, {name, doc, {snapshot_param()}, "None"}, [body](const Call& c) {
        body(c, cs::snapshot_arg(c));
        return py::none();
    });
}

}  // namespace

// Each registration below defines one module function. define_support passes the same text both as
// the function's name and as the key for support_check.
void enforce_gamma_support(py::module_& m) {
    define_support(m, "enforce_gamma_support",
                   "Validate that gamma response values are strictly positive (NaN allowed as missing data).");
}

// The beta check has its own body in the safety namespace rather than a row in the support table.
void enforce_beta_support(py::module_& m) {
    define_family_check(m, "enforce_beta_support",
                        "Validate that beta response values are in valid range (NaN allowed as missing data).",
                        cs::enforce_beta_support);
}

void enforce_survival_response(py::module_& m) {
    define_family_check(m, "enforce_survival_response", std::nullopt, cs::enforce_survival_response);
}

void enforce_poisson_support(py::module_& m) {
    define_support(m, "enforce_poisson_support",
                   "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).");
}

void enforce_nbinomial_support(py::module_& m) {
    define_support(m, "enforce_nbinomial_support",
                   "Validate that negative binomial response values are non-negative integers (NaN allowed as "
                   "missing data).");
}

// The binomial row is the one that may bound values by Ntrials. The docstring here is only text,
// and the rule itself comes from the table row.
void enforce_binomial_support(py::module_& m) {
    define_support(m, "enforce_binomial_support",
                   "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing "
                   "data).");
}

void enforce_exponential_support(py::module_& m) {
    define_support(m, "enforce_exponential_support",
                   "Validate that exponential response values are strictly positive (NaN allowed as missing data).");
}

void enforce_lognormal_support(py::module_& m) {
    define_support(m, "enforce_lognormal_support",
                   "Validate that lognormal response values are strictly positive (NaN allowed as missing data).");
}

void enforce_weibull_support(py::module_& m) {
    define_support(m, "enforce_weibull_support",
                   "Validate that weibull response values are strictly positive (NaN allowed as missing data).");
}

void enforce_loglogistic_support(py::module_& m) {
    define_support(m, "enforce_loglogistic_support",
                   "Validate that loglogistic response values are strictly positive (NaN allowed as missing data).");
}

void enforce_gaussian_support(py::module_& m) {
    define_support(m, "enforce_gaussian_support",
                   "Validate that gaussian response values have no Inf (NaN allowed as missing data).");
}

void enforce_logistic_support(py::module_& m) {
    define_support(m, "enforce_logistic_support",
                   "Validate that logistic response values have no Inf (NaN allowed as missing data).");
}

void enforce_t_support(py::module_& m) {
    define_support(m, "enforce_t_support",
                   "Validate that student-t response values have no Inf (NaN allowed as missing data).");
}

void enforce_sn_support(py::module_& m) {
    define_support(m, "enforce_sn_support",
                   "Validate that skew-normal response values have no Inf (NaN allowed as missing data).");
}

// Offset and weights checks take no families argument, since their rules do not depend on the
// likelihood.
void enforce_offset_values(py::module_& m) {
    define_value_check(m, "enforce_offset_values", "Validate that offset values are finite (no NaN/Inf).",
                       cs::enforce_offset_values);
}

void enforce_weights_values(py::module_& m) {
    define_value_check(m, "enforce_weights_values", "Validate that weights values are strictly positive and finite.",
                       cs::enforce_weights_values);
}

}  // namespace corvel::safety::defs
