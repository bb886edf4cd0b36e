// Likelihood and control checks: the module-level functions, one table entry
// each (name, docstring, parameters, return annotation), calling the native
// bodies of likelihood_*.cpp.
#include "_safety/checks.hpp"
#include "_safety/likelihood.hpp"

namespace corvel::safety::defs {

namespace {

using corvel::arg;

// A family-driven check `(kwargs, *, families=None) -> None`.
void define_family_check(py::module_& m, const char* name,
                         void (*body)(const Call&, const py::dict&, py::handle)) {
    // Declares the snapshot and then families. The body gets the snapshot and the second bound
    // argument unchanged.
    corvel::def(m, {name, std::nullopt, {snapshot_param(), families_param()}, "None"},
                [body](const Call& c) {
                    // c[1] is families, passed as a handle that may be None.
                    body(c, snapshot_arg(c), c[1]);
                    return py::none();
                });
}

// Each instantiation fixes `which` at compile time, which gives define_family_check a plain
// function pointer for each likelihood.
template <HyperLikelihood which>
void hyperstructure_body(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_hyperstructure(c, which, kwargs, families);
}

}  // namespace

// The module function that the gaussian check calls by name to validate a family block.
void validate_gaussian_family_block(py::module_& m) {
    corvel::def(m, {"_validate_gaussian_family_block", std::nullopt, {arg("family_block", "Dict[str, Any]")}, "None"},
                [](const Call& c) {
                    // The first argument, under the name family_block, is what the native
                    // validator reads.
                    safety::validate_gaussian_family_block(c, snapshot_arg(c, 0, "family_block"));
                    return py::none();
                });
}

void enforce_gaussian_hyperstructure(py::module_& m) {
    // The gaussian check has its own body: it validates the block as it stands, whereas the other
    // likelihoods go through enforce_hyperstructure.
    define_family_check(m, "enforce_gaussian_hyperstructure", &safety::enforce_gaussian_hyperstructure);
}

void enforce_gamma_hyperstructure(py::module_& m) {
    // Gamma, like the other instantiations below, shares define_family_check and differs only in
    // its HyperLikelihood value.
    define_family_check(m, "enforce_gamma_hyperstructure", &hyperstructure_body<HyperLikelihood::gamma>);
}

void enforce_beta_hyperstructure(py::module_& m) {
    define_family_check(m, "enforce_beta_hyperstructure", &hyperstructure_body<HyperLikelihood::beta>);
}

void enforce_logistic_hyperstructure(py::module_& m) {
    define_family_check(m, "enforce_logistic_hyperstructure", &hyperstructure_body<HyperLikelihood::logistic>);
}

void enforce_loglogistic_hyperstructure(py::module_& m) {
    define_family_check(m, "enforce_loglogistic_hyperstructure", &hyperstructure_body<HyperLikelihood::loglogistic>);
}

void enforce_sn_hyperstructure(py::module_& m) {
    define_family_check(m, "enforce_sn_hyperstructure", &hyperstructure_body<HyperLikelihood::sn>);
}

void enforce_t_hyperstructure(py::module_& m) {
    define_family_check(m, "enforce_t_hyperstructure", &hyperstructure_body<HyperLikelihood::t>);
}

void enforce_scale_usage(py::module_& m) {
    // Scale usage is family-driven, so it takes the same (kwargs, *, families) shape as the
    // hyperstructure checks.
    define_family_check(m, "enforce_scale_usage", &safety::enforce_scale_usage);
}

void enforce_control_structure(py::module_& m) {
    // `families` is an ordinary parameter here, default the empty tuple made
    // once when the function is defined.
    corvel::def(m, {"enforce_control_structure", std::nullopt,
                    {snapshot_param(), arg("families", py::tuple(), "Tuple[str, ...]")}, "None"},
                [](const Call& c) {
                    py::dict kwargs = snapshot_arg(c);
                    // The tuple test must come first: the reinterpret_borrow below does no type
                    // check of its own.
                    corvel::require_tuple(c[1], "families");
                    // reinterpret_borrow neither copies nor converts; it relies on require_tuple
                    // having accepted c[1].
                    safety::enforce_control_structure(c, kwargs, py::reinterpret_borrow<py::tuple>(c[1]));
                    return py::none();
                });
}

void enforce_compute_section(py::module_& m) {
    // Takes only the snapshot; the compute section does not depend on the families.
    corvel::def(m, {"enforce_compute_section", std::nullopt, {snapshot_param()}, "None"},
                [](const Call& c) {
                    safety::enforce_compute_section(c, snapshot_arg(c));
                    return py::none();
                });
}

void enforce_exposure_usage(py::module_& m) {
    // Exposure usage is registered like the other family-driven checks.
    define_family_check(m, "enforce_exposure_usage", &safety::enforce_exposure_usage);
}

}  // namespace corvel::safety::defs
