// The gate's entry: the call snapshot and the fixed order of checks.
#include "_safety/core.hpp"

namespace corvel::safety {

namespace {

struct Step {
    const char* check;
    bool takes_families;  // called with families= the family tuple
};

// Every check is looked up by name when the request reaches it, so checks
// rebound on the module (or defined later) are the ones called.
const Step gate_order[] = {
    {"enforce_gaussian_hyperstructure", true},
    {"enforce_gamma_hyperstructure", true},
    {"enforce_gamma_support", true},
    {"enforce_logistic_hyperstructure", true},
    {"enforce_loglogistic_hyperstructure", true},
    {"enforce_sn_hyperstructure", true},
    {"enforce_t_hyperstructure", true},
    {"enforce_beta_hyperstructure", true},
    {"enforce_scale_usage", true},
    {"enforce_control_structure", true},
    {"enforce_random_structure", false},
    {"enforce_compute_section", false},
    {"enforce_exposure_usage", true},
    {"enforce_poisson_exposure", true},
    {"enforce_nbinomial_exposure", true},
    {"enforce_binomial_trials", true},
    {"enforce_binomial_family_variant", true},
    {"enforce_beta_support", true},
    {"enforce_survival_response", true},
    {"enforce_poisson_support", true},
    {"enforce_nbinomial_support", true},
    {"enforce_binomial_support", true},
    {"enforce_exponential_support", true},
    {"enforce_lognormal_support", true},
    {"enforce_weibull_support", true},
    {"enforce_loglogistic_support", true},
    {"enforce_gaussian_support", true},
    {"enforce_logistic_support", true},
    {"enforce_t_support", true},
    {"enforce_sn_support", true},
    {"enforce_offset_values", false},
    {"enforce_weights_values", false},
    {"enforce_untested_arguments", false},
};

}  // namespace

py::dict capture_user_call(const Call& c, const py::tuple& args, const py::dict& kwargs) {
    PyObject* copy = PyDict_Copy(kwargs.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict snapshot = py::reinterpret_steal<py::dict>(copy);
    snapshot["__args__"] = args.empty() ? py::tuple() : args;

    py::object families = c.global("enforce_allowed_family")(snapshot);
    if (PyTuple_CheckExact(families.ptr())) {
        snapshot["__families__"] = families;
    } else {
        // The checks still get the result itself.
        PyObject* as_tuple = PySequence_Tuple(families.ptr());
        if (as_tuple == nullptr) throw py::error_already_set();
        snapshot["__families__"] = py::reinterpret_steal<py::object>(as_tuple);
    }

    for (const Step& step : gate_order) {
        py::object check = c.global(step.check);
        if (step.takes_families) {
            check(snapshot, py::arg("families") = families);
        } else {
            check(snapshot);
        }
    }
    return snapshot;
}

}  // namespace corvel::safety
