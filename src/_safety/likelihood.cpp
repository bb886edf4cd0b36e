// Not defined yet: a request that reaches one of these checks fails with
// NameError.
#include "_safety/checks.hpp"

namespace corvel::safety::defs {

void validate_gaussian_family_block(py::module_&) {}
void enforce_gaussian_hyperstructure(py::module_&) {}
void enforce_gamma_hyperstructure(py::module_&) {}
void enforce_beta_hyperstructure(py::module_&) {}
void enforce_logistic_hyperstructure(py::module_&) {}
void enforce_loglogistic_hyperstructure(py::module_&) {}
void enforce_sn_hyperstructure(py::module_&) {}
void enforce_t_hyperstructure(py::module_&) {}
void enforce_scale_usage(py::module_&) {}
void enforce_control_structure(py::module_&) {}
void enforce_compute_section(py::module_&) {}
void enforce_exposure_usage(py::module_&) {}

}  // namespace corvel::safety::defs
