// The gate's toolbox: refusals, reading the call snapshot and the user's
// mappings, allowed-key sets, pair unpacking, float(), and the texts that
// messages show.  Every check uses these; each is written here once.
#pragma once

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

namespace py = pybind11;

namespace corvel::safety {

using corvel::Call;

// ---------------------------------------------------------------- refusals

// raise SafetyError(message), the class looked up in the module namespace
// as a `raise SafetyError(...)` statement would.
[[noreturn]] void refuse(const Call& c, const std::string& message);
// raise SafetyError(message) from the error caught in `cause`.
[[noreturn]] void refuse_from(const Call& c, const std::string& message, const py::error_already_set& cause);
// raise SafetyError(message) while `handled` is being handled: that error
// becomes its context, not its cause.
[[noreturn]] void refuse_during(const Call& c, const std::string& message, const py::error_already_set& handled);

// True when `e` is the module's SafetyError (looked up now, as an
// `except SafetyError:` clause does).
bool is_refusal(const Call& c, const py::error_already_set& e);

// Runs `convert`; a recoverable error (corvel::recoverable) that escapes it
// becomes the refusal `message`, chained to that error.  Any other error
// (RecursionError, MemoryError, an interrupt) passes through.
template <class F>
decltype(auto) refuse_on_error(const Call& c, const std::string& message, F&& convert) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        if (!corvel::recoverable(e)) throw;
        refuse_from(c, message, e);
    }
}

// ---------------------------------------------------------------- mappings

// mapping.get(key) (or mapping.get(key, fallback)): a plain dict is read
// directly, anything else through its own `get`, so a subclass's override
// is honoured.
py::object mapping_get(py::handle mapping, const char* key, py::handle fallback = py::none());
// `key in mapping`, through the mapping's own membership test.
bool mapping_has(py::handle mapping, const char* key);
// mapping[key] = value, through the mapping's own item assignment.
void mapping_set(py::handle mapping, const char* key, py::handle value);
// dict(value): a new plain dict (errors of the conversion propagate).
py::dict plain_dict(py::handle value);
// A plain-dict copy of a dict (subclasses included); anything else is the
// refusal `not_a_dict`.
py::dict dict_copy(const Call& c, const char* not_a_dict, py::handle value);

// The model description: kwargs["model"] when truthy, else kwargs["formula"];
// None unless it is a dict (subclasses included).
py::object model_description(const py::dict& kwargs);
// kwargs.get("control") or {}: None when that is not a dict (the control
// structure check reports it).
py::object control_section(const py::dict& kwargs);
// control_section(kwargs).get("family") when that is a dict (subclasses
// included), else None.
py::object family_section(const py::dict& kwargs);

// ---------------------------------------------------------------- allowed sets

// A new set of texts.
py::set text_set(std::span<const char* const> words);
py::set text_set(std::initializer_list<const char*> words);
// The items of `items` (iterated) that `allowed` lacks, as a set.
py::set outside(py::handle items, const py::set& allowed);
// The keys of a mapping (its own keys() unless it is a plain dict) that
// `allowed` lacks, as a set; empty when every key is allowed.
py::set keys_outside(py::handle mapping, const py::set& allowed);
py::set keys_outside(py::handle mapping, std::initializer_list<const char*> allowed);

// ---------------------------------------------------------------- values

// float(value), the interpreter's conversion, as a double.
double float_value(py::handle value);
// value[i] with the interpreter's indexing.
py::object item(py::handle value, Py_ssize_t i);
// The interpreter's comparison of a value with an integer or another value.
bool differs(py::handle value, py::handle other);
bool differs(py::handle value, long other);
bool less(py::handle value, long other);
bool greater(py::handle value, long other);
// isinstance(value, (str, bytes)).
inline bool is_text_or_bytes(py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// ---------------------------------------------------------------- texts

// UTF-8 of a text (lone surrogates pass, so any user text can be quoted).
std::string utf8(py::handle text);
// str(value) as UTF-8.
std::string text_of(py::handle value);
// format(value, ""), the text an f-string or "{}".format shows.
std::string shown(py::handle value);
// str(value).strip().lower() (an exact str is not converted first), whatever
// those methods return.
py::object normalized_name(py::handle value);
// ", ".join(sorted(items)) with the interpreter's sorting and joining, so
// non-text items fail the way they would there.
std::string sorted_joined(py::handle items);

// ---------------------------------------------------------------- families

// The family list of a family-driven check: list(families), or, when
// `families` is None, list(_normalize_family_spec(kwargs.get("family"))).
py::list requested_families(const Call& c, const py::dict& kwargs, py::handle families);
// `name in families` (plain text equality with some item), for the list of
// a family-driven check or the gate's family tuple.
bool requests(py::handle families, const char* name);
// requests() of each name in turn, up to the first requested.
bool requests_any(py::handle families, std::span<const char* const> names);
bool requests_any(py::handle families, std::initializer_list<const char*> names);
// `any(name in names for name in families)` with `names` a set of texts
// built now: the scan stops at the first member, and items are hashed as set
// membership hashes them.
bool requests_member(const py::list& families, std::span<const char* const> names);
// family_section(kwargs) for a check of the families `runs_for`: None
// unless the call requests one of them (requests_any).
py::object requested_family_block(const Call& c, const py::dict& kwargs, py::handle families,
                                  std::span<const char* const> runs_for);

// ---------------------------------------------------------------- helpers looked up by name

// The module's `_extract_response_array(kwargs)`, `_get_response_object(kwargs)`,
// `_infer_observation_count(kwargs)`, `_is_truthy(value)` and
// `_normalize_link_value(link_val)`, each the native code while the module
// attribute is the function defined here, else whatever it holds.
py::object response_values(const Call& c, const py::dict& kwargs);
py::object response_object(const Call& c, const py::dict& kwargs);
py::object observation_count(const Call& c, const py::dict& kwargs);
bool truthy_flag(const Call& c, py::handle value);
py::object link_name(const Call& c, py::handle link_val);

}  // namespace corvel::safety
