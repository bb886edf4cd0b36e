// corvel._safety: the gate that accepts or refuses the arguments of a model
// request before any engine input is written.
//
// Start-up binds the module values, then defines every function in the
// documented order, one row each: name, docstring, parameters, return
// annotation, body.  `__all__` and the gate's order of checks are lists of
// names, checked against the rows when the module is made.  The bodies live
// in the files named for their topic (safety.hpp lists them).
#include "_safety/safety.hpp"
#include "common/module.hpp"

#include <optional>
#include <set>
#include <stdexcept>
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
// A row given no_doc carries no docstring.
constexpr std::nullopt_t no_doc = std::nullopt;

// clang-format off

// `__all__`, in documented order.
const char* const exported_names[] = {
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

// Public functions kept out of `__all__` (the gate still calls them).
const char* const unexported_names[] = {
    "enforce_loglogistic_hyperstructure",
};

// The gate runs the family allow-list first; its tuple is what the
// family-driven checks receive.
const char* const family_allow_list_name = "enforce_allowed_family";

// The gate's fixed order of checks after the family allow-list.
const char* const gate_names[] = {
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_scale_usage",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_family_variant",
    "enforce_beta_support",
    "enforce_survival_response",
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
    "enforce_untested_arguments",
};

// clang-format on

// How the gate calls a function: not at all, with the snapshot alone, or
// also with `families=` the family tuple.
enum class Gate { none, snapshot, families };

// The parameters every check declares: the snapshot (exactly a dict) and
// the keyword-only family tuple.
corvel::Param snapshot(const char* name = "kwargs") { return arg(name, "Dict[str, Any]").is(Type::dict); }
// Keyword-only with default None; the gate passes the allow-list's tuple in it.
corvel::Param families() { return kwonly("families", py::none(), "Optional[Tuple[str, ...]]"); }

// Start-up fails with ImportError carrying this message.
[[noreturn]] void list_mismatch(const std::string& name, const char* what) {
    // The message names the offending entry; for example "corvel._safety: 'x' is in __all__
    // twice.".
    throw std::logic_error("corvel._safety: '" + name + "' " + what + ".");
}

// Defines the module's functions, one row each, and holds the lists above
// against them once all are defined: a slip in a list fails the import
// instead of a request.
class Rows {
public:
    // Rows keeps a reference to the module, so it must not outlive it.
    explicit Rows(py::module_& m) : m_(m) {}

    // Every function is defined through this method. It records the name and gate mode before
    // defining, so finish() can hold the lists against them. A repeated name is refused before a
    // second definition could replace the first.
    void def(corvel::Signature sig, corvel::Body body, Gate gate = Gate::none) {
        // gate_of searches linearly, which is fine for a few dozen rows.
        if (gate_of(sig.name)) list_mismatch(sig.name, "is defined twice");
        defined_.emplace_back(sig.name, gate);
        corvel::def(m_, std::move(sig), std::move(body));
    }

    // `name(kwargs, *, families=None) -> None`.
    void family_check(const char* name, Doc doc, void (*body)(const Call&, const py::dict&, py::handle)) {
        // Rows defined here are marked Gate::families, so the gate calls them with families=.
        def(
            {name, std::move(doc), {snapshot(), families()}, "None"},
            [body](const Call& c) {
                // The snapshot arrives as a dict; families stays a raw handle, possibly None.
                body(c, c.as<py::dict>("kwargs"), c["families"]);
                return py::none();
            },
            Gate::families);
    }

    // `name(kwargs) -> None`.
    void snapshot_check(const char* name, Doc doc, void (*body)(const Call&, const py::dict&)) {
        // Rows defined here are marked Gate::snapshot, so the gate passes them only the snapshot.
        def(
            {name, std::move(doc), {snapshot()}, "None"},
            [body](const Call& c) {
                body(c, c.as<py::dict>("kwargs"));
                return py::none();
            },
            Gate::snapshot);
    }

    // Checks the lists against the rows and hands the gate its order.
    void finish() const {
        // The __all__ checks run first, so an export mismatch is reported before any gate-order
        // mismatch.
        check_exports();
        std::vector<cs::GateStep> steps;
        std::set<std::string> seen;
        for (const char* name : gate_names) {
            const std::optional<Gate> gate = gate_of(name);
            // Refuses a name that was never defined, and one defined as a plain row (Gate::none),
            // such as capture_user_call.
            if (!gate || *gate == Gate::none) list_mismatch(name, "is in the gate's order but is not a check");
            if (!seen.insert(name).second) list_mismatch(name, "is in the gate's order twice");
            // The step records whether the gate must also pass families=.
            steps.push_back({name, *gate == Gate::families});
        }
        // The reverse direction: with the checks above, every check row appears in the gate's
        // order exactly once.
        for (const auto& [name, gate] : defined_) {
            if (gate != Gate::none && seen.count(name) == 0) {
                list_mismatch(name, "is a check but is missing from the gate's order");
            }
        }
        // The allow-list must be a plain row, because the gate calls it separately, before the
        // steps.
        const std::optional<Gate> allow_list = gate_of(family_allow_list_name);
        if (!allow_list || *allow_list != Gate::none) {
            list_mismatch(family_allow_list_name, "is not defined as the family allow-list");
        }
        // The gate learns its order only after every list has matched the rows.
        cs::set_gate_order(family_allow_list_name, std::move(steps));
    }

private:
    // nullopt means the name was never defined; Gate::none means it is a plain row.
    std::optional<Gate> gate_of(const std::string& name) const {
        for (const auto& [defined, gate] : defined_) {
            if (defined == name) return gate;
        }
        return std::nullopt;
    }

    // Holds __all__ and the kept-out list against the module and the rows.
    void check_exports() const {
        std::set<std::string> listed;
        for (const char* name : exported_names) {
            if (!listed.insert(name).second) list_mismatch(name, "is in __all__ twice");
            // hasattr consults the module, so values bound by m.attr, such as SafetyError, satisfy
            // this as well as rows do.
            if (!py::hasattr(m_, name)) list_mismatch(name, "is in __all__ but not defined");
        }
        for (const char* name : unexported_names) {
            // A kept-out name must be a row, not just any module attribute.
            if (!gate_of(name)) list_mismatch(name, "is listed as kept out of __all__ but not defined");
            if (!listed.insert(name).second) list_mismatch(name, "is listed both in __all__ and as kept out of it");
        }
        // A public function is exported or listed as kept out.
        for (const auto& [name, gate] : defined_) {
            // Names starting with '_' are private and need no listing; a public row such as
            // capture_user_call must appear in one list.
            if (!name.starts_with('_') && listed.count(name) == 0) {
                list_mismatch(name, "is public but neither in __all__ nor listed as kept out of it");
            }
        }
    }

    // The module being defined, held by reference.
    py::module_& m_;
    // (name, gate) per row, in definition order; gate_of and finish read it.
    std::vector<std::pair<std::string, Gate>> defined_;
};

// The shared body of `_normalize_positive_sequence` and `_as_float_list`. The name is turned into
// UTF-8 text for messages, and the values become a list of floats.
py::object float_list(const Call& c) { return cs::as_float_list(c, cs::utf8(c["name"]), c["values"]).to_list(); }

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

// positive_doc("gamma") gives "Validate that gamma response values are strictly positive (NaN
// allowed as missing data).".
std::string positive_doc(const char* family) {
    return std::string("Validate that ") + family +
           " response values are strictly positive (NaN allowed as missing data).";
}

std::string finite_doc(const char* family) {
    return std::string("Validate that ") + family + " response values have no Inf (NaN allowed as missing data).";
}

// Binds the module values, `__all__` and SafetyError, then defines every row, and finally runs
// finish().
void define_module(py::module_& m) {
    // The likelihood checks read this `math` attribute and test natively while it is still this
    // module.
    m.attr("math") = py::module_::import("math");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("is_vesk_surv") = corvel::import_from("surv", "is_vesk_surv", m.attr("__dict__"), 1);
    // try_import yields None when the module is absent, as the scipy test below relies on.
    m.attr("np") = corvel::try_import("numpy");
    py::object sp = corvel::try_import("scipy.sparse");
    m.attr("sp") = sp;
    // True only when scipy.sparse imported.
    m.attr("_HAVE_SCIPY") = py::bool_(!sp.is_none());
    py::list all;
    // Built straight from exported_names; check_exports later confirms that each one is defined.
    for (const char* name : exported_names) all.append(py::str(name));
    m.attr("__all__") = all;

    // The exception's name is qualified by the module's own __name__ plus ".SafetyError".
    const std::string error_name = py::str(m.attr("__name__")).cast<std::string>() + ".SafetyError";
    // A subclass of RuntimeError, so a caller catching RuntimeError also catches refusals.
    // steal_or_throw raises if creation fails.
    m.attr("SafetyError") = corvel::steal_or_throw(PyErr_NewExceptionWithDoc(
        error_name.c_str(), "Raised when user input violates the temporary safety restrictions.", PyExc_RuntimeError,
        nullptr));

    // Every function must be defined through rows so that finish() sees it.
    Rows rows(m);

    // ---- the gate, the family allow-list and the name normalisers

    rows.def({"_is_truthy", "Best-effort coercion of user-supplied flags to booleans.", {arg("value", "Any")}, "bool"},
             [](const Call& c) { return py::bool_(cs::is_truthy(c["value"])); });
    // A plain row; by its docstring it runs the allow-list and every check and returns the
    // snapshot.
    rows.def({"capture_user_call",
              CAPTURE_DOC,
              {arg("args", "Tuple[Any, ...]").is(Type::tuple), snapshot()},
              "Dict[str, Any]"},
             [](const Call& c) -> py::object {
                 return cs::capture_user_call(c, c.as<py::tuple>("args"), c.as<py::dict>("kwargs"));
             });
    rows.def({"_normalize_family_spec", no_doc, {arg("family", "Any")}, "List[str]"},
             [](const Call& c) -> py::object { return cs::normalize_family_spec(c["family"]); });
    rows.def({"_normalize_link_value", LINK_DOC, {arg("link_val", "Any")}, "Optional[str]"},
             [](const Call& c) { return cs::normalize_link_value(c["link_val"]); });
    // The default allow-list is computed once, when the row is defined, and shared by every call.
    rows.def({"enforce_allowed_family",
              "Ensure the caller supplied an explicit family drawn from the allow-list.",
              {snapshot(), kwonly("allowed", cs::family_allow_list(), "Iterable[str]")},
              "Tuple[str, ...]"},
             [](const Call& c) -> py::object {
                 // Returns the family tuple that the gate passes on as families=.
                 return cs::enforce_allowed_family(c, c.as<py::dict>("kwargs"), c["allowed"]);
             });

    // ---- likelihood hyperparameter blocks, scale and control structure

    rows.def({"_validate_gaussian_family_block", no_doc, {snapshot("family_block")}, "None"}, [](const Call& c) {
        // The row's parameter requires an exact dict before this body runs.
        cs::validate_gaussian_family_block(c, c.as<py::dict>("family_block"));
        return py::none();
    });
    // The gaussian check has its own body; the six below share the hyperstructure template.
    rows.family_check("enforce_gaussian_hyperstructure", no_doc, cs::enforce_gaussian_hyperstructure);
    rows.family_check("enforce_gamma_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::gamma>);
    rows.family_check("enforce_beta_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::beta>);
    rows.family_check("enforce_logistic_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::logistic>);
    rows.family_check("enforce_loglogistic_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::loglogistic>);
    rows.family_check("enforce_sn_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::sn>);
    rows.family_check("enforce_t_hyperstructure", no_doc, cs::hyperstructure<cs::Priors::t>);
    // Scale usage is a family check, so the gate passes it families=.
    rows.family_check("enforce_scale_usage", no_doc, cs::enforce_scale_usage);
    // `families` is an ordinary parameter here, default the empty tuple made
    // once when the function is defined.
    rows.def(
        {"enforce_control_structure",
         no_doc,
         {snapshot(), arg("families", py::tuple(), "Tuple[str, ...]").is(Type::tuple)},
         "None"},
        [](const Call& c) {
            // Here families is an ordinary parameter that must be an exact tuple, unlike the
            // keyword-only Optional of family_check; the gate still passes it families=.
            cs::enforce_control_structure(c, c.as<py::dict>("kwargs"), c.as<py::tuple>("families"));
            return py::none();
        },
        Gate::families);

    // ---- numeric coercion, observation count and response lookup

    rows.def({"_normalize_positive_sequence",
              no_doc,
              {arg("name", "str").is(Type::str), arg("values", "Any")},
              "List[float]"},
             float_list);
    // Same body as `_normalize_positive_sequence`, so both return the same float list.
    rows.def({"_as_float_list", no_doc, {arg("name", "str").is(Type::str), arg("values", "Any")}, "List[float]"},
             float_list);
    rows.def({"_coerce_length", no_doc, {arg("value", "Any")}, "Optional[int]"},
             [](const Call& c) { return cs::coerce_length(c, c["value"]); });
    rows.def({"_infer_observation_count", no_doc, {snapshot()}, "Optional[int]"},
             [](const Call& c) { return cs::infer_observation_count(c, c.as<py::dict>("kwargs")); });
    rows.def({"_get_response_object", no_doc, {snapshot()}, "Any"},
             [](const Call& c) { return cs::get_response_object(c, c.as<py::dict>("kwargs")); });
    rows.def({"_extract_response_array", no_doc, {snapshot()}, "Any"},
             [](const Call& c) { return cs::extract_response_array(c, c.as<py::dict>("kwargs")); });

    // ---- hyperparameter entries

    rows.def({"_normalize_hyper_entries",
              no_doc,
              {snapshot("family_block"), kwonly("allowed_names", py::none(), "Optional[Iterable[str]]")},
              "List[Tuple[Optional[str], Dict[str, Any]]]"},
             [](const Call& c) -> py::object {
                 // allowed_names stays a raw handle; None selects the list or single-entry
                 // handling only.
                 return cs::normalize_hyper_entries(c, c.as<py::dict>("family_block"), c["allowed_names"]);
             });

    // ---- compute section, exposure, random effects, family block, trials

    rows.snapshot_check("enforce_compute_section", no_doc, cs::enforce_compute_section);
    // The gate orders these by gate_names, not by this definition order.
    rows.family_check("enforce_exposure_usage", no_doc, cs::enforce_exposure_usage);
    rows.snapshot_check("enforce_random_structure", no_doc, cs::enforce_random_structure);
    // Poisson and nbinomial exposure share one template and differ only in the Exposure value.
    rows.family_check("enforce_poisson_exposure", no_doc, cs::exposure<cs::Exposure::poisson>);
    rows.family_check("enforce_nbinomial_exposure",
                      "Validate exposure (E) for nbinomial likelihood: must be strictly positive.",
                      cs::exposure<cs::Exposure::nbinomial>);
    rows.family_check("enforce_binomial_trials", no_doc, cs::enforce_binomial_trials);
    rows.family_check("enforce_binomial_family_variant", no_doc, cs::enforce_binomial_family_variant);
    // Support checks share the support template; the docstring helpers build the matching text.
    rows.family_check("enforce_gamma_support", positive_doc("gamma"), cs::support<cs::Support::gamma>);
    rows.family_check("enforce_beta_support",
                      "Validate that beta response values are in valid range (NaN allowed as missing data).",
                      cs::enforce_beta_support);
    rows.family_check("enforce_survival_response", no_doc, cs::enforce_survival_response);

    // ---- untested arguments

    rows.snapshot_check("enforce_untested_arguments", no_doc, cs::enforce_untested_arguments);

    // ---- response support, offset and weights

    rows.family_check("enforce_poisson_support",
                      "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).",
                      cs::support<cs::Support::poisson>);
    rows.family_check("enforce_nbinomial_support",
                      "Validate that negative binomial response values are non-negative integers (NaN allowed as "
                      "missing data).",
                      cs::support<cs::Support::nbinomial>);
    rows.family_check("enforce_binomial_support",
                      "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing "
                      "data).",
                      cs::support<cs::Support::binomial>);
    rows.family_check("enforce_exponential_support", positive_doc("exponential"),
                      cs::support<cs::Support::exponential>);
    rows.family_check("enforce_lognormal_support", positive_doc("lognormal"), cs::support<cs::Support::lognormal>);
    rows.family_check("enforce_weibull_support", positive_doc("weibull"), cs::support<cs::Support::weibull>);
    rows.family_check("enforce_loglogistic_support", positive_doc("loglogistic"),
                      cs::support<cs::Support::loglogistic>);
    // Finite-only support: NaN passes as missing, Inf is refused, per finite_doc.
    rows.family_check("enforce_gaussian_support", finite_doc("gaussian"), cs::support<cs::Support::gaussian>);
    rows.family_check("enforce_logistic_support", finite_doc("logistic"), cs::support<cs::Support::logistic>);
    rows.family_check("enforce_t_support", finite_doc("student-t"), cs::support<cs::Support::t>);
    rows.family_check("enforce_sn_support", finite_doc("skew-normal"), cs::support<cs::Support::sn>);
    rows.snapshot_check("enforce_offset_values", "Validate that offset values are finite (no NaN/Inf).",
                        cs::enforce_offset_values);
    rows.snapshot_check("enforce_weights_values", "Validate that weights values are strictly positive and finite.",
                        cs::enforce_weights_values);

    // Must follow the last row; a row defined after this call would escape every list check.
    rows.finish();
}

}  // namespace

// The module's entry point; all its content comes from define_module.
CORVEL_MODULE(_safety, m) {
    m.doc() = "Safety gate helpers for corvel public entry points.";
    // A list mismatch thrown from here fails the import.
    define_module(m);
}
