// Not defined yet: a request that reaches one of these checks fails with
// NameError.
#include "_safety/checks.hpp"

namespace corvel::safety::defs {

void enforce_poisson_exposure(py::module_&) {}
void enforce_nbinomial_exposure(py::module_&) {}
void enforce_binomial_trials(py::module_&) {}
void enforce_binomial_family_variant(py::module_&) {}

}  // namespace corvel::safety::defs
