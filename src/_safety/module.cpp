// corvel._safety: the gate that accepts or refuses the arguments of a model
// request before any engine input is written.
//
// Start-up binds the module values, then defines the functions in the
// documented order, one table entry each (name, docstring, parameters,
// return annotation) calling the native body beside it.
#include "_safety/checks.hpp"
#include "_safety/core.hpp"
#include "common/module.hpp"

#include <exception>
#include <new>

namespace cs = corvel::safety;
namespace defs = corvel::safety::defs;
using corvel::arg;
using corvel::Call;
using corvel::kwonly;
using cs::families_param;
using cs::snapshot_param;

namespace {

const char* const exported[] = {
    "SafetyError",
    "capture_user_call",
    "enforce_allowed_family",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_scale_usage",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_family_variant",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_untested_arguments",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
    "enforce_offset_values",
    "enforce_weights_values",
};

py::object as_float_list_body(const Call& c) {
    corvel::require_str(c[0], "name");
    return cs::as_float_list(c, cs::utf8(c[0]), c[1]).to_list();
}

void define_module(py::module_& m) {
    m.attr("math") = py::module_::import("math");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("is_vesk_surv") = corvel::import_from("surv", "is_vesk_surv", m.attr("__dict__"), 1);
    m.attr("np") = corvel::try_import("numpy");
    py::object sp = corvel::try_import("scipy.sparse");
    m.attr("sp") = sp;
    m.attr("_HAVE_SCIPY") = py::bool_(!sp.is_none());

    py::list all;
    for (const char* name : exported) all.append(py::str(name));
    m.attr("__all__") = all;

    const std::string error_name = py::str(m.attr("__name__")).cast<std::string>() + ".SafetyError";
    PyObject* error = PyErr_NewExceptionWithDoc(error_name.c_str(),
                                                "Raised when user input violates the temporary safety restrictions.",
                                                PyExc_RuntimeError, nullptr);
    if (error == nullptr) throw py::error_already_set();
    m.attr("SafetyError") = py::reinterpret_steal<py::object>(error);

    // ---- the gate, the family allow-list and the name normalisers

    corvel::def(m, {"_is_truthy", "Best-effort coercion of user-supplied flags to booleans.", {arg("value", "Any")},
                    "bool"},
                [](const Call& c) { return py::bool_(cs::is_truthy(c[0])); });

    corvel::def(m, {"capture_user_call",
                    "Snapshot the raw arguments supplied by the user.\n"
                    "\n"
                    "    The snapshot holds the keyword arguments, the positional arguments under\n"
                    "    ``__args__`` and the normalised family names under ``__families__``. It is\n"
                    "    returned once the family allow-list and every safety check accepted the\n"
                    "    request; the first refusal raises SafetyError.\n"
                    "    ",
                    {arg("args", "Tuple[Any, ...]"), snapshot_param()}, "Dict[str, Any]"},
                [](const Call& c) -> py::object {
                    corvel::require_tuple(c[0], "args");
                    py::dict kwargs = cs::snapshot_arg(c, 1);
                    return cs::capture_user_call(c, py::reinterpret_borrow<py::tuple>(c[0]), kwargs);
                });

    corvel::def(m, {"_normalize_family_spec", std::nullopt, {arg("family", "Any")}, "List[str]"},
                [](const Call& c) -> py::object { return cs::normalize_family_spec(c[0]); });

    corvel::def(m, {"_normalize_link_value",
                    "Normalize a link value to a lowercase string.\n"
                    "\n"
                    "    Accepts the link as text or as a mapping holding it under 'model'; gives\n"
                    "    None when no link is named.\n"
                    "    ",
                    {arg("link_val", "Any")}, "Optional[str]"},
                [](const Call& c) { return cs::normalize_link_value(c[0]); });

    corvel::def(m, {"enforce_allowed_family", "Ensure the caller supplied an explicit family drawn from the allow-list.",
                    {snapshot_param(), kwonly("allowed", cs::family_allow_list(), "Iterable[str]")},
                    "Tuple[str, ...]"},
                [](const Call& c) -> py::object {
                    return cs::enforce_allowed_family(c, cs::snapshot_arg(c), c[1]);
                });

    // ---- likelihood hyperparameter blocks, scale and control structure

    defs::validate_gaussian_family_block(m);
    defs::enforce_gaussian_hyperstructure(m);
    defs::enforce_gamma_hyperstructure(m);
    defs::enforce_beta_hyperstructure(m);
    defs::enforce_logistic_hyperstructure(m);
    defs::enforce_loglogistic_hyperstructure(m);
    defs::enforce_sn_hyperstructure(m);
    defs::enforce_t_hyperstructure(m);
    defs::enforce_scale_usage(m);
    defs::enforce_control_structure(m);

    // ---- numeric coercion, observation count and response lookup

    corvel::def(m, {"_normalize_positive_sequence", std::nullopt, {arg("name", "str"), arg("values", "Any")},
                    "List[float]"},
                as_float_list_body);

    corvel::def(m, {"_as_float_list", std::nullopt, {arg("name", "str"), arg("values", "Any")}, "List[float]"},
                as_float_list_body);

    corvel::def(m, {"_coerce_length", std::nullopt, {arg("value", "Any")}, "Optional[int]"},
                [](const Call& c) { return cs::coerce_length(c, c[0]); });

    corvel::def(m, {"_infer_observation_count", std::nullopt, {snapshot_param()}, "Optional[int]"},
                [](const Call& c) { return cs::infer_observation_count(c, cs::snapshot_arg(c)); });

    corvel::def(m, {"_get_response_object", std::nullopt, {snapshot_param()}, "Any"},
                [](const Call& c) { return cs::get_response_object(c, cs::snapshot_arg(c)); });

    corvel::def(m, {"_extract_response_array", std::nullopt, {snapshot_param()}, "Any"},
                [](const Call& c) { return cs::extract_response_array(c, cs::snapshot_arg(c)); });

    // ---- hyperparameter entries

    corvel::def(m, {"_normalize_hyper_entries", std::nullopt,
                    {arg("family_block", "Dict[str, Any]"),
                     kwonly("allowed_names", py::none(), "Optional[Iterable[str]]")},
                    "List[Tuple[Optional[str], Dict[str, Any]]]"},
                [](const Call& c) -> py::object {
                    return cs::normalize_hyper_entries(c, cs::snapshot_arg(c, 0, "family_block"), c[1]);
                });

    // ---- compute section, exposure, random effects, family block, trials

    defs::enforce_compute_section(m);
    defs::enforce_exposure_usage(m);
    defs::enforce_random_structure(m);
    defs::enforce_poisson_exposure(m);
    defs::enforce_nbinomial_exposure(m);
    defs::enforce_binomial_trials(m);
    defs::enforce_binomial_family_variant(m);
    defs::enforce_gamma_support(m);
    defs::enforce_beta_support(m);
    defs::enforce_survival_response(m);

    // ---- untested arguments

    corvel::def(m, {"enforce_untested_arguments", std::nullopt, {snapshot_param()}, "None"},
                [](const Call& c) {
                    cs::enforce_untested_arguments(c, cs::snapshot_arg(c));
                    return py::none();
                });

    // ---- response support, offset and weights

    defs::enforce_poisson_support(m);
    defs::enforce_nbinomial_support(m);
    defs::enforce_binomial_support(m);
    defs::enforce_exponential_support(m);
    defs::enforce_lognormal_support(m);
    defs::enforce_weibull_support(m);
    defs::enforce_loglogistic_support(m);
    defs::enforce_gaussian_support(m);
    defs::enforce_logistic_support(m);
    defs::enforce_t_support(m);
    defs::enforce_sn_support(m);
    defs::enforce_offset_values(m);
    defs::enforce_weights_values(m);
}

}  // namespace

CORVEL_MODULE(_safety, m) {
    m.doc() = "Safety gate helpers for corvel public entry points.";
    define_module(m);
}
