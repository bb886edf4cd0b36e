// corvel._safety: the gate that accepts or refuses the arguments of a model
// request before any engine input is written.
//
// Start-up binds the module values, then defines every function in the
// documented order, one row each: name, place in `__all__` and in the gate's
// order of checks, docstring, parameters, return annotation, body.  The
// bodies live in the files named for their topic (safety.hpp lists them).
#include "_safety/safety.hpp"
#include "common/module.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cs = corvel::safety;
using corvel::arg;
using corvel::Call;
using corvel::kwonly;
using corvel::Type;

namespace {

using Doc = std::optional<std::string>;
constexpr std::nullopt_t no_doc = std::nullopt;

// Where a function stands: its position in `__all__` (0: private) and its
// step in the gate's fixed order of checks (0: not called by the gate;
// family_allow_list_step: the step before the checks).
struct Place {
    int all = 0;
    int gate = 0;
};

// `__all__`, filled by the rows; SafetyError leads it.
std::vector<std::pair<int, std::string>> exported;

void place(const char* name, Place at, bool takes_families) {
    if (at.all != 0) exported.emplace_back(at.all, name);
    if (at.gate != 0) cs::add_gate_step(at.gate, name, takes_families);
}

// The parameters every check declares: the snapshot (exactly a dict) and
// the keyword-only family tuple.
corvel::Param snapshot(const char* name = "kwargs") { return arg(name, "Dict[str, Any]").is(Type::dict); }
corvel::Param families() { return kwonly("families", py::none(), "Optional[Tuple[str, ...]]"); }

py::dict dict_of(const Call& c, std::size_t i = 0) { return py::reinterpret_borrow<py::dict>(c[i]); }

// `name(kwargs, *, families=None) -> None`.
void family_check(py::module_& m, const char* name, Place at, Doc doc,
                  void (*body)(const Call&, const py::dict&, py::handle)) {
    corvel::def(m, {name, std::move(doc), {snapshot(), families()}, "None"}, [body](const Call& c) {
        body(c, dict_of(c), c[1]);
        return py::none();
    });
    place(name, at, true);
}

// `name(kwargs) -> None`.
void snapshot_check(py::module_& m, const char* name, Place at, Doc doc, void (*body)(const Call&, const py::dict&)) {
    corvel::def(m, {name, std::move(doc), {snapshot()}, "None"}, [body](const Call& c) {
        body(c, dict_of(c));
        return py::none();
    });
    place(name, at, false);
}

py::object float_list(const Call& c) { return cs::as_float_list(c, cs::utf8(c[0]), c[1]).to_list(); }

const char* const CAPTURE_DOC =
    "Snapshot the raw arguments supplied by the user.\n"
    "\n"
    "    The snapshot holds the keyword arguments, the positional arguments under\n"
    "    ``__args__`` and the normalised family names under ``__families__``. It is\n"
    "    returned once the family allow-list and every safety check accepted the\n"
    "    request; the first refusal raises SafetyError.\n"
    "    ";

const char* const LINK_DOC =
    "Normalize a link value to a lowercase string.\n"
    "\n"
    "    Accepts the link as text or as a mapping holding it under 'model'; gives\n"
    "    None when no link is named.\n"
    "    ";

std::string positive_doc(const char* family) {
    return std::string("Validate that ") + family +
           " response values are strictly positive (NaN allowed as missing data).";
}

std::string finite_doc(const char* family) {
    return std::string("Validate that ") + family + " response values have no Inf (NaN allowed as missing data).";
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
    // Bound here, filled once the rows have placed every public name.
    m.attr("__all__") = py::list();

    const std::string error_name = py::str(m.attr("__name__")).cast<std::string>() + ".SafetyError";
    m.attr("SafetyError") = corvel::steal_or_throw(PyErr_NewExceptionWithDoc(
        error_name.c_str(), "Raised when user input violates the temporary safety restrictions.", PyExc_RuntimeError,
        nullptr));
    exported.assign({{1, "SafetyError"}});

    // ---- the gate, the family allow-list and the name normalisers

    corvel::def(
        m, {"_is_truthy", "Best-effort coercion of user-supplied flags to booleans.", {arg("value", "Any")}, "bool"},
        [](const Call& c) { return py::bool_(cs::is_truthy(c[0])); });
    corvel::def(m,
                {"capture_user_call",
                 CAPTURE_DOC,
                 {arg("args", "Tuple[Any, ...]").is(Type::tuple), snapshot()},
                 "Dict[str, Any]"},
                [](const Call& c) -> py::object {
                    return cs::capture_user_call(c, py::reinterpret_borrow<py::tuple>(c[0]), dict_of(c, 1));
                });
    place("capture_user_call", {.all = 2}, false);
    corvel::def(m, {"_normalize_family_spec", no_doc, {arg("family", "Any")}, "List[str]"},
                [](const Call& c) -> py::object { return cs::normalize_family_spec(c[0]); });
    corvel::def(m, {"_normalize_link_value", LINK_DOC, {arg("link_val", "Any")}, "Optional[str]"},
                [](const Call& c) { return cs::normalize_link_value(c[0]); });
    corvel::def(m,
                {"enforce_allowed_family",
                 "Ensure the caller supplied an explicit family drawn from the allow-list.",
                 {snapshot(), kwonly("allowed", cs::family_allow_list(), "Iterable[str]")},
                 "Tuple[str, ...]"},
                [](const Call& c) -> py::object { return cs::enforce_allowed_family(c, dict_of(c), c[1]); });
    place("enforce_allowed_family", {.all = 3, .gate = cs::family_allow_list_step}, false);

    // ---- likelihood hyperparameter blocks, scale and control structure

    corvel::def(m, {"_validate_gaussian_family_block", no_doc, {snapshot("family_block")}, "None"}, [](const Call& c) {
        cs::validate_gaussian_family_block(c, dict_of(c));
        return py::none();
    });
    family_check(m, "enforce_gaussian_hyperstructure", {.all = 4, .gate = 1}, no_doc,
                 cs::enforce_gaussian_hyperstructure);
    family_check(m, "enforce_gamma_hyperstructure", {.all = 5, .gate = 2}, no_doc,
                 cs::hyperstructure<cs::Priors::gamma>);
    family_check(m, "enforce_beta_hyperstructure", {.all = 9, .gate = 8}, no_doc, cs::hyperstructure<cs::Priors::beta>);
    family_check(m, "enforce_logistic_hyperstructure", {.all = 7, .gate = 4}, no_doc,
                 cs::hyperstructure<cs::Priors::logistic>);
    family_check(m, "enforce_loglogistic_hyperstructure", {.gate = 5}, no_doc,
                 cs::hyperstructure<cs::Priors::loglogistic>);
    family_check(m, "enforce_sn_hyperstructure", {.all = 8, .gate = 6}, no_doc, cs::hyperstructure<cs::Priors::sn>);
    family_check(m, "enforce_t_hyperstructure", {.all = 10, .gate = 7}, no_doc, cs::hyperstructure<cs::Priors::t>);
    family_check(m, "enforce_scale_usage", {.all = 11, .gate = 9}, no_doc, cs::enforce_scale_usage);
    // `families` is an ordinary parameter here, default the empty tuple made
    // once when the function is defined.
    corvel::def(m,
                {"enforce_control_structure",
                 no_doc,
                 {snapshot(), arg("families", py::tuple(), "Tuple[str, ...]").is(Type::tuple)},
                 "None"},
                [](const Call& c) {
                    cs::enforce_control_structure(c, dict_of(c), py::reinterpret_borrow<py::tuple>(c[1]));
                    return py::none();
                });
    place("enforce_control_structure", {.all = 14, .gate = 10}, true);

    // ---- numeric coercion, observation count and response lookup

    corvel::def(m,
                {"_normalize_positive_sequence",
                 no_doc,
                 {arg("name", "str").is(Type::str), arg("values", "Any")},
                 "List[float]"},
                float_list);
    corvel::def(m, {"_as_float_list", no_doc, {arg("name", "str").is(Type::str), arg("values", "Any")}, "List[float]"},
                float_list);
    corvel::def(m, {"_coerce_length", no_doc, {arg("value", "Any")}, "Optional[int]"},
                [](const Call& c) { return cs::coerce_length(c, c[0]); });
    corvel::def(m, {"_infer_observation_count", no_doc, {snapshot()}, "Optional[int]"},
                [](const Call& c) { return cs::infer_observation_count(c, dict_of(c)); });
    corvel::def(m, {"_get_response_object", no_doc, {snapshot()}, "Any"},
                [](const Call& c) { return cs::get_response_object(c, dict_of(c)); });
    corvel::def(m, {"_extract_response_array", no_doc, {snapshot()}, "Any"},
                [](const Call& c) { return cs::extract_response_array(c, dict_of(c)); });

    // ---- hyperparameter entries

    corvel::def(m,
                {"_normalize_hyper_entries",
                 no_doc,
                 {snapshot("family_block"), kwonly("allowed_names", py::none(), "Optional[Iterable[str]]")},
                 "List[Tuple[Optional[str], Dict[str, Any]]]"},
                [](const Call& c) -> py::object { return cs::normalize_hyper_entries(c, dict_of(c), c[1]); });

    // ---- compute section, exposure, random effects, family block, trials

    snapshot_check(m, "enforce_compute_section", {.all = 12, .gate = 12}, no_doc, cs::enforce_compute_section);
    family_check(m, "enforce_exposure_usage", {.all = 13, .gate = 13}, no_doc, cs::enforce_exposure_usage);
    snapshot_check(m, "enforce_random_structure", {.all = 15, .gate = 11}, no_doc, cs::enforce_random_structure);
    family_check(m, "enforce_poisson_exposure", {.all = 16, .gate = 14}, no_doc, cs::exposure<cs::Exposure::poisson>);
    family_check(m, "enforce_nbinomial_exposure", {.all = 17, .gate = 15},
                 "Validate exposure (E) for nbinomial likelihood: must be strictly positive.",
                 cs::exposure<cs::Exposure::nbinomial>);
    family_check(m, "enforce_binomial_trials", {.all = 18, .gate = 16}, no_doc, cs::enforce_binomial_trials);
    family_check(m, "enforce_binomial_family_variant", {.all = 19, .gate = 17}, no_doc,
                 cs::enforce_binomial_family_variant);
    family_check(m, "enforce_gamma_support", {.all = 6, .gate = 3}, positive_doc("gamma"),
                 cs::support<cs::Support::gamma>);
    family_check(m, "enforce_beta_support", {.all = 20, .gate = 18},
                 "Validate that beta response values are in valid range (NaN allowed as missing data).",
                 cs::enforce_beta_support);
    family_check(m, "enforce_survival_response", {.all = 21, .gate = 19}, no_doc, cs::enforce_survival_response);

    // ---- untested arguments

    snapshot_check(m, "enforce_untested_arguments", {.all = 22, .gate = 33}, no_doc, cs::enforce_untested_arguments);

    // ---- response support, offset and weights

    family_check(m, "enforce_poisson_support", {.all = 23, .gate = 20},
                 "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).",
                 cs::support<cs::Support::poisson>);
    family_check(m, "enforce_nbinomial_support", {.all = 24, .gate = 21},
                 "Validate that negative binomial response values are non-negative integers (NaN allowed as "
                 "missing data).",
                 cs::support<cs::Support::nbinomial>);
    family_check(m, "enforce_binomial_support", {.all = 25, .gate = 22},
                 "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing "
                 "data).",
                 cs::support<cs::Support::binomial>);
    family_check(m, "enforce_exponential_support", {.all = 26, .gate = 23}, positive_doc("exponential"),
                 cs::support<cs::Support::exponential>);
    family_check(m, "enforce_lognormal_support", {.all = 27, .gate = 24}, positive_doc("lognormal"),
                 cs::support<cs::Support::lognormal>);
    family_check(m, "enforce_weibull_support", {.all = 28, .gate = 25}, positive_doc("weibull"),
                 cs::support<cs::Support::weibull>);
    family_check(m, "enforce_loglogistic_support", {.all = 29, .gate = 26}, positive_doc("loglogistic"),
                 cs::support<cs::Support::loglogistic>);
    family_check(m, "enforce_gaussian_support", {.all = 30, .gate = 27}, finite_doc("gaussian"),
                 cs::support<cs::Support::gaussian>);
    family_check(m, "enforce_logistic_support", {.all = 31, .gate = 28}, finite_doc("logistic"),
                 cs::support<cs::Support::logistic>);
    family_check(m, "enforce_t_support", {.all = 32, .gate = 29}, finite_doc("student-t"), cs::support<cs::Support::t>);
    family_check(m, "enforce_sn_support", {.all = 33, .gate = 30}, finite_doc("skew-normal"),
                 cs::support<cs::Support::sn>);
    snapshot_check(m, "enforce_offset_values", {.all = 34, .gate = 31},
                   "Validate that offset values are finite (no NaN/Inf).", cs::enforce_offset_values);
    snapshot_check(m, "enforce_weights_values", {.all = 35, .gate = 32},
                   "Validate that weights values are strictly positive and finite.", cs::enforce_weights_values);

    std::sort(exported.begin(), exported.end());
    py::list all;
    for (const auto& [position, name] : exported) all.append(py::str(name));
    m.attr("__all__") = all;
}

}  // namespace

CORVEL_MODULE(_safety, m) {
    m.doc() = "Safety gate helpers for corvel public entry points.";
    define_module(m);
}
