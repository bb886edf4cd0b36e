// The bodies of corvel._safety's functions, grouped by area.  module.cpp
// lists every function in one table and calls these once the function layer
// has bound the call and checked the declared parameter types; each body
// lives in the file named for its topic.
#pragma once

#include "_safety/numeric.hpp"
#include "_safety/toolbox.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvel::safety {

// ================================================================ gate core

// ---- the gate (capture.cpp)

// `capture_user_call(args, kwargs)`: the call snapshot.
py::dict capture_user_call(const Call& c, const py::tuple& args, const py::dict& kwargs);
// One check of the gate's fixed order.
struct GateStep {
    std::string check;
    bool takes_families = false;  // called with families= the family tuple
};
// The gate's order: the family allow-list, then the checks.  The gate looks
// each up by name when a request reaches it, so functions rebound on the
// module are the ones called.
void set_gate_order(std::string family_allow_list, std::vector<GateStep> checks);

// ---- family allow-list and name normalisers (family_names.cpp)

// The 21 names accepted by default, in documented order.
py::tuple family_allow_list();
py::list normalize_family_spec(py::handle family);
py::object normalize_link_value(py::handle link_val);
bool is_truthy(py::handle value);
py::tuple enforce_allowed_family(const Call& c, const py::dict& kwargs, py::handle allowed);

// ---- numeric coercion (numeric.cpp) and observation count (observation_count.cpp)

// `_as_float_list(name, values)` and its twin `_normalize_positive_sequence`.
FloatValues as_float_list(const Call& c, const std::string& name, py::handle values);
// Length of `_as_float_list(name, values)` without making its floats;
// nullopt where it would refuse the value.  A RecursionError, MemoryError or
// interrupt met while converting passes on, as from _as_float_list itself.
std::optional<std::size_t> float_list_length(py::handle values);
py::object coerce_length(const Call& c, py::handle value);
py::object infer_observation_count(const Call& c, const py::dict& kwargs);

// ---- response lookup (response_lookup.cpp)

// The values of a (label, values) pair: a tuple of exactly two items gives
// its second; anything else gives a null object.
py::object pair_values(py::handle response);
py::object get_response_object(const Call& c, const py::dict& kwargs);
py::object extract_response_array(const Call& c, const py::dict& kwargs);

// ---- hyperparameter entries (hyper_entries.cpp)

// `_normalize_hyper_entries(family_block, *, allowed_names)`: the list of
// (name, entry) pairs; rewrites family_block["hyper"].
py::list normalize_hyper_entries(const Call& c, const py::dict& family_block, py::handle allowed_names);

// ---- untested arguments (untested_arguments.cpp)

void enforce_untested_arguments(const Call& c, const py::dict& kwargs);

// ================================================================ likelihood and control

// ---- gaussian family block (gaussian_block.cpp)

void validate_gaussian_family_block(const Call& c, const py::dict& family_block);
void enforce_gaussian_hyperstructure(const Call& c, const py::dict& kwargs, py::handle families);

// ---- priors of the other likelihoods' hyperparameters (likelihood_priors.cpp)

enum class Priors { gamma, beta, logistic, loglogistic, sn, t };
void enforce_hyperstructure(const Call& c, Priors which, const py::dict& kwargs, py::handle families);
template <Priors P>
void hyperstructure(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_hyperstructure(c, P, kwargs, families);
}

// ---- control dictionary and compute section (control_structure.cpp)

void enforce_control_structure(const Call& c, const py::dict& kwargs, const py::tuple& families);
void enforce_compute_section(const Call& c, const py::dict& kwargs);

// ---- where scale and E may be used (scale_and_exposure_usage.cpp)

void enforce_scale_usage(const Call& c, const py::dict& kwargs, py::handle families);
void enforce_exposure_usage(const Call& c, const py::dict& kwargs, py::handle families);

// ================================================================ random effects

// ---- the terms, their models and keys (random_terms.cpp)

// Rewrites the model description's `random` with the checked entries.
void enforce_random_structure(const Call& c, const py::dict& kwargs);

// ---- per-model structure rules (random_structure_rules.cpp)

// z, seasonal, ar and generic0/1/2 entries; other models pass untouched.
void check_model_structure(const Call& c, const py::dict& entry, const std::string& model);

// ---- hyperparameter blocks (random_hyper.cpp)

// The entry's `hyper`, checked against the model's hyperparameters and
// replaced by a list of plain dicts in the model's positional order.
void normalize_random_hyper(const Call& c, const py::dict& entry, py::handle model_name, const std::string& model);

// ================================================================ family block, trials and exposure

// ---- the values of E and Ntrials (exposure_and_trials.cpp)

enum class Exposure { poisson, nbinomial };
void enforce_exposure(const Call& c, Exposure which, const py::dict& kwargs, py::handle families);
template <Exposure E>
void exposure(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_exposure(c, E, kwargs, families);
}
void enforce_binomial_trials(const Call& c, const py::dict& kwargs, py::handle families);

// ---- control['family'] keys, variants, censoring and links (family_block.cpp)

void enforce_binomial_family_variant(const Call& c, const py::dict& kwargs, py::handle families);

// ================================================================ response

// ---- response support, offset and weights (response_support.cpp)

enum class Support {
    gamma,
    poisson,
    nbinomial,
    binomial,
    exponential,
    lognormal,
    weibull,
    loglogistic,
    gaussian,
    logistic,
    t,
    sn,
};
void enforce_support(const Call& c, Support which, const py::dict& kwargs, py::handle families);
template <Support S>
void support(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_support(c, S, kwargs, families);
}
void enforce_offset_values(const Call& c, const py::dict& kwargs);
void enforce_weights_values(const Call& c, const py::dict& kwargs);

// ---- beta response (beta_support.cpp)

void enforce_beta_support(const Call& c, const py::dict& kwargs, py::handle families);

// ---- survival response (survival_response.cpp)

void enforce_survival_response(const Call& c, const py::dict& kwargs, py::handle families);

}  // namespace corvel::safety
