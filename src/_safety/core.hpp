// Native forms of the gate core's module functions.  The module entry
// declares each function's Python signature and calls these after the
// declared types are checked; helpers of gate.hpp call them directly while
// the module attribute of the same name has not been rebound.
#pragma once

#include "_safety/gate.hpp"

namespace corvel::safety {

// ---- family allow-list and name normalisers

// The 21 names accepted by default, in documented order.
py::tuple family_allow_list();
// `_normalize_family_spec(family)`: a new list of normalised names.
py::list normalize_family_spec(py::handle family);
// `_normalize_link_value(link_val)`: normalised text or None.
py::object normalize_link_value(py::handle link_val);
// `_is_truthy(value)`.
bool is_truthy(py::handle value);
// `enforce_allowed_family(kwargs, *, allowed)`: the family tuple.
py::tuple enforce_allowed_family(const Call& c, const py::dict& kwargs, py::handle allowed);

// ---- numeric coercion and observation count

// `_as_float_list(name, values)` (and its twin `_normalize_positive_sequence`).
FloatValues as_float_list(const Call& c, const std::string& name, py::handle values);
// Length of `_as_float_list(name, values)` without making its floats;
// nullopt where it would refuse the value.
std::optional<std::size_t> float_list_length(py::handle values);
// `_coerce_length(value)`: an int or None.
py::object coerce_length(const Call& c, py::handle value);
// `_infer_observation_count(kwargs)`: an int or None.
py::object infer_observation_count(const Call& c, const py::dict& kwargs);

// ---- response lookup

// The values of a (label, values) pair: a tuple of exactly two items gives
// its second; anything else gives a null object.
py::object pair_values(py::handle response);
// `_get_response_object(kwargs)`.
py::object get_response_object(const Call& c, const py::dict& kwargs);
// `_extract_response_array(kwargs)`.
py::object extract_response_array(const Call& c, const py::dict& kwargs);

// ---- hyperparameter entries

// `_normalize_hyper_entries(family_block, *, allowed_names)`: the list of
// (name, entry) pairs; rewrites family_block["hyper"].
py::list normalize_hyper_entries(const Call& c, const py::dict& family_block, py::handle allowed_names);

// ---- untested arguments

// `enforce_untested_arguments(kwargs)`.
void enforce_untested_arguments(const Call& c, const py::dict& kwargs);

// ---- the gate

// `capture_user_call(args, kwargs)`: the call snapshot.
py::dict capture_user_call(const Call& c, const py::tuple& args, const py::dict& kwargs);

}  // namespace corvel::safety
