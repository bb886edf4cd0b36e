// The random-effect check: the terms of the model description's `random`,
// copied into plain dictionaries, checked per model and written back.  The
// frame of the check lives in random_effects.cpp; the per-model structure
// rules and the hyperparameter blocks beside it.
#pragma once

#include "_safety/gate.hpp"

#include <string>

namespace corvel::safety {

// `enforce_random_structure(kwargs)`: rewrites the model description's
// `random` with the checked entries, or refuses.
void enforce_random_structure(const Call& c, const py::dict& kwargs);

namespace random_effects {

// entry.get(key, fallback) on an entry (always a plain dict).
py::object entry_get(const py::dict& entry, const char* key, py::handle fallback = py::none());

// The value as "{}".format(value) writes it.
std::string shown(py::handle value);

// `value != other` / `value < other` ... with the interpreter's comparison.
bool differs(py::handle value, py::handle other);
bool differs(py::handle value, long other);
bool less(py::handle value, long other);
bool greater(py::handle value, long other);

// float(value), the interpreter's conversion.
py::object float_of(py::handle value);

// value[i] with the interpreter's indexing.
py::object item(py::handle value, Py_ssize_t i);

// The two items of `value`, unpacked as `a, b = value` does.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// Raises the refusal `message` as if raised while `handled` is being handled:
// that error becomes its context, not its cause.
[[noreturn]] void refuse_during(const Call& c, const std::string& message, const py::error_already_set& handled);

// The structural rules of z, seasonal, ar and generic0/1/2 entries; other
// models pass untouched.  Reads only; refuses the first violation.
void check_model_structure(const Call& c, const py::dict& entry, const std::string& model);

// The entry's `hyper` block, when given, checked against the model's
// hyperparameters and replaced by a list of plain dictionaries in the
// model's positional order.  `model_name` is the normalised name as shown in
// the messages; `model` the allowed model it names.
void normalize_random_hyper(const Call& c, const py::dict& entry, py::handle model_name, const std::string& model);

}  // namespace random_effects

}  // namespace corvel::safety
