// Not defined yet: a request that reaches one of these checks fails with
// NameError.
#include "_safety/checks.hpp"

namespace corvel::safety::defs {

void enforce_gamma_support(py::module_&) {}
void enforce_beta_support(py::module_&) {}
void enforce_survival_response(py::module_&) {}
void enforce_poisson_support(py::module_&) {}
void enforce_nbinomial_support(py::module_&) {}
void enforce_binomial_support(py::module_&) {}
void enforce_exponential_support(py::module_&) {}
void enforce_lognormal_support(py::module_&) {}
void enforce_weibull_support(py::module_&) {}
void enforce_loglogistic_support(py::module_&) {}
void enforce_gaussian_support(py::module_&) {}
void enforce_logistic_support(py::module_&) {}
void enforce_t_support(py::module_&) {}
void enforce_sn_support(py::module_&) {}
void enforce_offset_values(py::module_&) {}
void enforce_weights_values(py::module_&) {}

}  // namespace corvel::safety::defs
