// Machinery shared by every function of corvel._safety: refusals, the call
// snapshot, family lists, name normalisation, and the reading and scanning of
// numeric values (numpy buffer when numpy converts the value, the
// interpreter's float() item by item otherwise).
//
// Functions that other functions of the gate call (`_normalize_family_spec`,
// `_as_float_list`, `_coerce_length`, `_infer_observation_count`,
// `_extract_response_array`, ...) are looked up by name when they are used:
// the helpers below run the native code while the module attribute is still
// the function this module defined, and call whatever it holds otherwise.
#pragma once

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/pyutil.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace corvel::safety {

using corvel::Call;

// ---------------------------------------------------------------- refusals

// raise SafetyError(message), the class looked up in the module namespace
// as a `raise SafetyError(...)` statement would.
[[noreturn]] void refuse(const Call& c, const std::string& message);
// raise SafetyError(message) from the error caught in `cause`.
[[noreturn]] void refuse_from(const Call& c, const std::string& message, const py::error_already_set& cause);

// Runs `convert`; an error of the Exception family that escapes it becomes
// the refusal `message`, chained to that error.  Other errors (an interrupt)
// pass through.
template <class F>
decltype(auto) refuse_on_error(const Call& c, const std::string& message, F&& convert) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        if (!corvel::is_exception(e)) throw;
        refuse_from(c, message, e);
    }
}

// ---------------------------------------------------------------- snapshot

// Declared parameters shared by the checks: the snapshot `kwargs` (exactly a
// dict) and the keyword-only family tuple `families` (default None).
inline corvel::Param snapshot_param(const char* name = "kwargs") { return corvel::arg(name, "Dict[str, Any]"); }
inline corvel::Param families_param() { return corvel::kwonly("families", py::none(), "Optional[Tuple[str, ...]]"); }

// The i-th argument as the call snapshot: exactly a dict (TypeError naming
// `param` otherwise).
py::dict snapshot_arg(const Call& c, std::size_t i = 0, const char* param = "kwargs");

// kwargs.get(key) on the snapshot.
py::object snapshot_get(const py::dict& kwargs, const char* key);

// The model description: kwargs["model"] when truthy, else kwargs["formula"];
// None unless it is a dict (subclasses included).
py::object model_description(const py::dict& kwargs);

// ---------------------------------------------------------------- names

// UTF-8 of a text (lone surrogates pass, so any user text can be quoted).
std::string utf8(py::handle text);
// str(value) as UTF-8.
std::string text_of(py::handle value);

// str(value).strip().lower() (an exact str is not converted first), whatever
// those methods return.
py::object normalized_name(py::handle value);

// ", ".join(sorted(items)) with the interpreter's sorting and joining, so
// non-text items fail the way they would there.
std::string sorted_joined(py::handle items);

// The family list of a family-driven check: list(families), or, when
// `families` is None, list(_normalize_family_spec(kwargs.get("family"))).
py::list requested_families(const Call& c, const py::dict& kwargs, py::handle families);

// `name in families` (plain text equality with some item).
bool requests(const py::list& families, const char* name);
bool requests_any(const py::list& families, std::initializer_list<const char*> names);

// The builtin hasattr(): only AttributeError means "no".
bool has_attr(py::handle obj, const char* name);

// isinstance(value, (str, bytes)).
inline bool is_text_or_bytes(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
}

// ---------------------------------------------------------------- numeric values

// Flat float64 values in row-major order: a numpy buffer (kept exported, so
// the array cannot be resized underneath) or floats read item by item.
class FloatValues {
public:
    FloatValues() = default;
    explicit FloatValues(std::vector<double> values);
    // `array` must export a C-contiguous native float64 buffer.
    explicit FloatValues(py::object array);
    FloatValues(FloatValues&& other) noexcept;
    FloatValues& operator=(FloatValues&& other) noexcept;
    FloatValues(const FloatValues&) = delete;
    FloatValues& operator=(const FloatValues&) = delete;
    ~FloatValues();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const double* begin() const { return data_; }
    const double* end() const { return data_ + size_; }
    double operator[](std::size_t i) const { return data_[i]; }
    // True when the values came from numpy (the array path).
    bool from_array() const { return static_cast<bool>(owner_); }

    // A new list of the interpreter's floats.
    py::list to_list() const;

private:
    void release();

    std::vector<double> plain_;
    py::object owner_;
    Py_buffer view_{};
    bool has_view_ = false;
    const double* data_ = nullptr;
    std::size_t size_ = 0;
};

// How the array path converts a value.
enum class Conversion {
    // np.asarray(value); [] when it has no element; else .astype(float).
    astype_float,
    // np.asarray(value, dtype=float).
    asarray_float,
};

// The array's values, without a copy, when it exports a C-contiguous native
// float64 buffer.
std::optional<FloatValues> float64_view(const py::object& arr);

// The array path: numpy imported now, the value converted and flattened.
// nullopt when numpy is missing or raises an error of the Exception family.
std::optional<FloatValues> array_values(py::handle value, Conversion how);

// float(v) for every item of iter(value), in order.  Errors propagate.
FloatValues item_values(py::handle value);

// What `_as_float_list(name, values)` returns, as floats: the array path,
// else the interpreter's float() of each item of a list, tuple, set or other
// iterable (text and bytes excepted) or of the value itself; refuses
// "could not interpret '<name>' as numeric values." chained to the error.
// Goes through the module attribute when `_as_float_list` was rebound.
FloatValues as_float_values(const Call& c, const std::string& name, py::handle values);

// Result of the module's `_extract_response_array(kwargs)` (looked up now).
py::object response_values(const Call& c, const py::dict& kwargs);

// Result of the module's `_infer_observation_count(kwargs)` (looked up now):
// an int or None.
py::object observation_count(const Call& c, const py::dict& kwargs);

// ---------------------------------------------------------------- offending values

// The first five values that a rule refuses, in order; the scan stops there.
struct Offending {
    std::array<double, 5> first{};
    std::size_t count = 0;  // up to 5

    bool any() const { return count > 0; }
};

template <class Bad>
Offending first_offending(const FloatValues& values, Bad bad) {
    Offending out;
    for (double v : values) {
        if (bad(v)) {
            out.first[out.count++] = v;
            if (out.count == out.first.size()) break;
        }
    }
    return out;
}

// The interpreter's list form of the values, e.g. "[0.0, -1.5, nan, inf]".
std::string float_list_text(const Offending& values);
// numpy's text of the values as a one-dimensional float64 array, e.g. "[-1.  0.]".
std::string numpy_array_text(const Offending& values);

enum class Shown { float_list, numpy_array };

// The value checks' common road: the array path over
// np.asarray(value, dtype=float).reshape(-1) when numpy imports and converts
// the value, else float() of each item of the value (a failure there is the
// refusal `unreadable`, chained to it).  Values for which `bad` holds are
// refused with `prefix` followed by the first five of them (as numpy prints
// them when `shown` asks for it and the array path was taken).
template <class Bad>
void refuse_offending_values(const Call& c, py::handle value, Bad bad, const std::string& prefix,
                             const std::string& unreadable, Shown shown = Shown::float_list) {
    if (std::optional<FloatValues> arr = array_values(value, Conversion::asarray_float)) {
        Offending found = first_offending(*arr, bad);
        if (!found.any()) return;
        refuse(c, prefix + (shown == Shown::numpy_array ? numpy_array_text(found) : float_list_text(found)));
    }
    FloatValues values = refuse_on_error(c, unreadable, [&] { return item_values(value); });
    Offending found = first_offending(values, bad);
    if (found.any()) refuse(c, prefix + float_list_text(found));
}

}  // namespace corvel::safety
