// Definitions of the gate's checks, one function each, called by the module
// start-up in the documented order.  Each defines the module-level function
// of the same name (signature table plus native body).
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace corvel::safety::defs {

// Likelihood and control checks (likelihood.cpp).
void validate_gaussian_family_block(py::module_& m);
void enforce_gaussian_hyperstructure(py::module_& m);
void enforce_gamma_hyperstructure(py::module_& m);
void enforce_beta_hyperstructure(py::module_& m);
void enforce_logistic_hyperstructure(py::module_& m);
void enforce_loglogistic_hyperstructure(py::module_& m);
void enforce_sn_hyperstructure(py::module_& m);
void enforce_t_hyperstructure(py::module_& m);
void enforce_scale_usage(py::module_& m);
void enforce_control_structure(py::module_& m);
void enforce_compute_section(py::module_& m);
void enforce_exposure_usage(py::module_& m);

// Random-effect checks (random_effects.cpp).
void enforce_random_structure(py::module_& m);

// Family-block, trials and exposure checks (family_block.cpp).
void enforce_poisson_exposure(py::module_& m);
void enforce_nbinomial_exposure(py::module_& m);
void enforce_binomial_trials(py::module_& m);
void enforce_binomial_family_variant(py::module_& m);

// Response checks (support.cpp).
void enforce_gamma_support(py::module_& m);
void enforce_beta_support(py::module_& m);
void enforce_survival_response(py::module_& m);
void enforce_poisson_support(py::module_& m);
void enforce_nbinomial_support(py::module_& m);
void enforce_binomial_support(py::module_& m);
void enforce_exponential_support(py::module_& m);
void enforce_lognormal_support(py::module_& m);
void enforce_weibull_support(py::module_& m);
void enforce_loglogistic_support(py::module_& m);
void enforce_gaussian_support(py::module_& m);
void enforce_logistic_support(py::module_& m);
void enforce_t_support(py::module_& m);
void enforce_sn_support(py::module_& m);
void enforce_offset_values(py::module_& m);
void enforce_weights_values(py::module_& m);

}  // namespace corvel::safety::defs
