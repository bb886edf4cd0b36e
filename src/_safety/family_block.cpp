// Definitions of the family-block, trials and exposure checks.
#include "_safety/checks.hpp"
#include "_safety/family_block.hpp"

namespace corvel::safety::defs {

namespace {

// Signature shared by the four checks: (kwargs, *, families=None) -> None.
void define_check(py::module_& m, const char* name, std::optional<std::string> doc,
                  void (*check)(const Call&, const py::dict&, py::handle)) {
    corvel::def(m, {name, std::move(doc), {snapshot_param(), families_param()}, "None"},
                [check](const Call& c) {
                    check(c, snapshot_arg(c), c[1]);
                    return py::none();
                });
}

}  // namespace

void enforce_poisson_exposure(py::module_& m) {
    define_check(m, "enforce_poisson_exposure", std::nullopt, safety::enforce_poisson_exposure);
}

void enforce_nbinomial_exposure(py::module_& m) {
    define_check(m, "enforce_nbinomial_exposure",
                 "Validate exposure (E) for nbinomial likelihood: must be strictly positive.",
                 safety::enforce_nbinomial_exposure);
}

void enforce_binomial_trials(py::module_& m) {
    define_check(m, "enforce_binomial_trials", std::nullopt, safety::enforce_binomial_trials);
}

void enforce_binomial_family_variant(py::module_& m) {
    define_check(m, "enforce_binomial_family_variant", std::nullopt, safety::enforce_binomial_family_variant);
}

}  // namespace corvel::safety::defs
