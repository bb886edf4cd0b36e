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
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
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

// Flat numeric values in row-major order, read as doubles: a numpy buffer of
// booleans, integers or floats (kept exported, so the array cannot be
// resized underneath) or floats read item by item.  An integer or boolean
// buffer is read as it is: each element's double is the one numpy's float64
// conversion gives, so no converted copy is made.
class FloatValues {
public:
    enum class Kind { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

    FloatValues() = default;
    explicit FloatValues(std::vector<double> values);
    // `array` must export a C-contiguous buffer of native element type `kind`.
    FloatValues(py::object array, Kind kind);
    FloatValues(FloatValues&& other) noexcept;
    FloatValues& operator=(FloatValues&& other) noexcept;
    FloatValues(const FloatValues&) = delete;
    FloatValues& operator=(const FloatValues&) = delete;
    ~FloatValues();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double operator[](std::size_t i) const;
    // True when the values came from numpy (the array path).
    bool from_array() const { return static_cast<bool>(owner_); }

    // f(const T* elements, size) with the elements' own type.
    template <class F>
    decltype(auto) visit(F&& f) const {
        switch (kind_) {
        case Kind::f32: return f(static_cast<const float*>(data_), size_);
        case Kind::i8: return f(static_cast<const std::int8_t*>(data_), size_);
        case Kind::i16: return f(static_cast<const std::int16_t*>(data_), size_);
        case Kind::i32: return f(static_cast<const std::int32_t*>(data_), size_);
        case Kind::i64: return f(static_cast<const std::int64_t*>(data_), size_);
        case Kind::u8: return f(static_cast<const std::uint8_t*>(data_), size_);
        case Kind::u16: return f(static_cast<const std::uint16_t*>(data_), size_);
        case Kind::u32: return f(static_cast<const std::uint32_t*>(data_), size_);
        case Kind::u64: return f(static_cast<const std::uint64_t*>(data_), size_);
        case Kind::boolean: return f(static_cast<const bool*>(data_), size_);
        case Kind::f64: break;
        }
        return f(static_cast<const double*>(data_), size_);
    }

    // A new list of the interpreter's floats.
    py::list to_list() const;

private:
    void release();

    std::vector<double> plain_;
    py::object owner_;
    Py_buffer view_{};
    bool has_view_ = false;
    Kind kind_ = Kind::f64;
    const void* data_ = nullptr;
    std::size_t size_ = 0;
};

inline double FloatValues::operator[](std::size_t i) const {
    return visit([i](const auto* p, std::size_t) { return static_cast<double>(p[i]); });
}

// How the array path converts a value.
enum class Conversion {
    // np.asarray(value); [] when it has no element; else .astype(float).
    astype_float,
    // np.asarray(value, dtype=float).
    asarray_float,
};

// The array's values, without a copy, when it exports a C-contiguous buffer
// of native booleans, integers, float32 or float64.
std::optional<FloatValues> numeric_view(const py::object& arr);

// np.asarray(value, dtype=float).reshape(-1) with the numpy module `np`, as
// values; errors propagate.
FloatValues asarray_float64(py::handle np, py::handle value);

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

// Scans of this many values or more run without the GIL: they touch no
// Python object, and the buffer stays exported meanwhile.
inline constexpr std::size_t scan_without_gil = std::size_t(1) << 15;

// Index of the first i from `from` on for which bad(i) holds, else n.  Most
// requests hold no offending value, so blocks are tested without branches
// and left early only between blocks; `bad` must not branch either.
template <class Bad>
std::size_t first_bad_index(std::size_t n, std::size_t from, const Bad& bad) {
    constexpr std::size_t block = 4096;
    for (std::size_t start = from; start < n; start += block) {
        const std::size_t stop = std::min(n, start + block);
        // A select into a double is the form the compilers vectorise.
        double clean = 1.0;
        for (std::size_t i = start; i < stop; ++i) clean = bad(i) ? 0.0 : clean;
        if (clean != 0.0) continue;
        for (std::size_t i = start;; ++i) {
            if (bad(i)) return i;
        }
    }
    return n;
}

// The first five i for which bad(i) holds, as value(i), in order.
template <class Bad, class Value>
Offending first_five_at(std::size_t n, const Bad& bad, const Value& value) {
    std::optional<py::gil_scoped_release> unlocked;
    if (n >= scan_without_gil && PyGILState_Check()) unlocked.emplace();
    Offending out;
    for (std::size_t i = first_bad_index(n, 0, bad); i < n && out.count < out.first.size();
         i = first_bad_index(n, i + 1, bad)) {
        out.first[out.count++] = value(i);
    }
    return out;
}

// The first five elements for which bad(x) holds, in order, with x of the
// elements' own type (so integers and booleans can be judged as such).
template <class Bad>
Offending first_offending_elements(const FloatValues& values, Bad bad) {
    return values.visit([&](const auto* p, std::size_t n) {
        return first_five_at(
            n, [&](std::size_t i) { return bad(p[i]); }, [&](std::size_t i) { return static_cast<double>(p[i]); });
    });
}

// The first five values for which bad(v) holds, in order.
template <class Bad>
Offending first_offending(const FloatValues& values, Bad bad) {
    return first_offending_elements(values, [&](auto x) { return bad(static_cast<double>(x)); });
}

// Tests in the forms the compilers vectorise (std::isnan and its kin are
// not): NaN is the one value unequal to itself.
inline bool is_nan(double v) { return v != v; }
inline bool is_inf(double v) { return __builtin_fabs(v) == __builtin_inf(); }
inline bool is_finite(double v) { return __builtin_fabs(v) < __builtin_inf(); }

// An element of an integer or boolean buffer: a whole, finite number.
template <class T>
inline constexpr bool whole_element = std::is_integral_v<T>;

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
