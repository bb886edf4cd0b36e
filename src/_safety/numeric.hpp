// The gate's one numeric reader: values read as doubles from numpy's buffer
// (the array path) or converted item by item with float() (the plain path),
// one scanner for the offending values, and the module's `math` as the
// plain forms of the rules consult it.
#pragma once

#include "_safety/toolbox.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvel::safety {

// ---------------------------------------------------------------- values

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
    // `array` must be readable_array()'s (aligned, C-contiguous, booleans
    // stored as 0 or 1), of native element type `kind`.
    FloatValues(py::object array, Kind kind);
    FloatValues(FloatValues&& other) noexcept;
    FloatValues& operator=(FloatValues&& other) noexcept;
    FloatValues(const FloatValues&) = delete;
    FloatValues& operator=(const FloatValues&) = delete;
    ~FloatValues();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double operator[](std::size_t i) const;

    // f(const T* elements, size) with the elements' own type.
    template <class F>
    decltype(auto) visit(F&& f) const {
        switch (kind_) {
            case Kind::f32:
                return f(static_cast<const float*>(data_), size_);
            case Kind::i8:
                return f(static_cast<const std::int8_t*>(data_), size_);
            case Kind::i16:
                return f(static_cast<const std::int16_t*>(data_), size_);
            case Kind::i32:
                return f(static_cast<const std::int32_t*>(data_), size_);
            case Kind::i64:
                return f(static_cast<const std::int64_t*>(data_), size_);
            case Kind::u8:
                return f(static_cast<const std::uint8_t*>(data_), size_);
            case Kind::u16:
                return f(static_cast<const std::uint16_t*>(data_), size_);
            case Kind::u32:
                return f(static_cast<const std::uint32_t*>(data_), size_);
            case Kind::u64:
                return f(static_cast<const std::uint64_t*>(data_), size_);
            case Kind::boolean:
                return f(static_cast<const bool*>(data_), size_);
            case Kind::f64:
                break;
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

// The values of an ndarray of native booleans, integers, float32 or float64,
// through readable_array(): without a copy when it is aligned and
// C-contiguous.
std::optional<FloatValues> numeric_view(const py::object& arr);

// np.asarray(value, dtype=float).reshape(-1) with the numpy module `np`, as
// values; errors propagate.
FloatValues asarray_float64(py::handle np, py::handle value);

// The array path: numpy imported now, the value converted and flattened.
// nullopt when numpy is missing or raises an error that recoverable()
// lets the plain path retry; any other error propagates.
std::optional<FloatValues> array_values(py::handle value, Conversion how);

// float(v) for every item of iter(value), in order.  Errors propagate.
FloatValues item_values(py::handle value);

// What the module's `function` (`_as_float_list` or its twin
// `_normalize_positive_sequence`) returns for (name, values), as floats:
// as_float_list() while the attribute is the function defined here, else
// the floats of whatever the rebound attribute returns.
FloatValues as_float_values(const Call& c, const char* function, const std::string& name, py::handle values);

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
    std::optional<corvel::Unlocked> unlocked;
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

// The first five values for which bad(v) holds, the rule asked of every
// value in order, as a list comprehension asks it (so a replaced `math` sees
// them all).
template <class Bad>
Offending plain_offending(const FloatValues& values, Bad bad) {
    Offending out;
    Pacer pace;
    for (std::size_t i = 0; i < values.size(); ++i) {
        pace();
        const double v = values[i];
        if (bad(v) && out.count < out.first.size()) out.first[out.count++] = v;
    }
    return out;
}

// Tests in the forms the compilers vectorise (std::isnan and its kin are
// not): NaN is the one value unequal to itself.
inline bool is_nan(double v) { return v != v; }
inline bool is_inf(double v) { return __builtin_fabs(v) == __builtin_inf(); }
inline bool is_finite(double v) { return __builtin_fabs(v) < __builtin_inf(); }

// The interpreter's own tests, for scans that need no lookup.
struct NativeMath {
    static bool isnan(double v) { return is_nan(v); }
    static bool isinf(double v) { return is_inf(v); }
    static bool isfinite(double v) { return is_finite(v); }
};

// An element of an integer or boolean buffer: a whole, finite number.
template <class T>
inline constexpr bool whole_element = std::is_integral_v<T>;

// The interpreter's list form of the values, e.g. "[0.0, -1.5, nan, inf]".
std::string float_list_text(const Offending& values);
// numpy's text of the values as a one-dimensional float64 array, e.g. "[-1.  0.]".
std::string numpy_array_text(const Offending& values);

// The plain path's values: float(v) for every item of iter(value); a
// one-dimensional numeric ndarray is read through numpy, whose float64
// conversion is the same.  Errors propagate.
FloatValues plain_values(py::handle value);

// ---------------------------------------------------------------- the module's math

// The module's `math.isnan`, `math.isinf` and `math.isfinite`, looked up at
// each use as the rules written with them do.  While the module attribute
// `math` is the interpreter's math module and the function found is its own,
// no Python code runs between tests and the tests run natively; any other
// `math` (an object whose attribute lookup may itself run code) is consulted
// for every value, and so is a replaced function.
class Math {
public:
    explicit Math(const Call& c) : c_(c) {}

    bool isnan(double v) { return test(isnan_, "isnan", v); }
    bool isinf(double v) { return test(isinf_, "isinf", v); }
    bool isfinite(double v) { return test(isfinite_, "isfinite", v); }

    // True when every test may run natively over a whole buffer: `math` is
    // the interpreter's module with its own three functions.  Looks nothing
    // up on any other `math`.
    bool native();

private:
    enum class Found { unresolved, builtin };
    bool test(Found& found, const char* name, double v);

    const Call& c_;
    bool literal_ = false;
    Found isnan_ = Found::unresolved;
    Found isinf_ = Found::unresolved;
    Found isfinite_ = Found::unresolved;
};

// The first five values that `bad(v, math)` refuses, with the module's
// `math`: natively over the whole buffer while it is the interpreter's, else
// value by value.  `bad` is generic over the math it is given.
template <class Bad>
Offending offending_with_math(const Call& c, const FloatValues& values, Bad bad) {
    Math math(c);
    NativeMath native;
    if (math.native()) return first_offending(values, [&](double v) { return bad(v, native); });
    Offending out;
    for (std::size_t i = 0; i < values.size() && out.count < out.first.size(); ++i) {
        if (bad(values[i], math)) out.first[out.count++] = values[i];
    }
    return out;
}

}  // namespace corvel::safety
