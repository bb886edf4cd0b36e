// The numeric reader (numeric.hpp): numpy's conversion when numpy imports
// and converts the value, the interpreter's float() item by item otherwise.
// The values are read from the array's buffer in one pass; interpreter
// floats are made only for results that must be lists.
#include "_safety/safety.hpp"
#include "common/arrays.hpp"

#include <cstring>
#include <utility>

namespace corvel::safety {

namespace {

Py_ssize_t as_ssize(py::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// The element type of a buffer of native booleans, integers, float32 or
// float64 (struct-module format, native byte order), else nullopt.
std::optional<FloatValues::Kind> native_kind(const Py_buffer& view) {
    using Kind = FloatValues::Kind;
    const char* f = view.format;
    if (f == nullptr) return std::nullopt;
    if (*f == '@' || *f == '=' || *f == (PY_LITTLE_ENDIAN ? '<' : '>')) ++f;
    if (f[0] == '\0' || f[1] != '\0') return std::nullopt;
    const Py_ssize_t size = view.itemsize;
    switch (f[0]) {
        case 'd':
            return size == 8 ? std::optional(Kind::f64) : std::nullopt;
        case 'f':
            return size == 4 ? std::optional(Kind::f32) : std::nullopt;
        case '?':
            return size == 1 ? std::optional(Kind::boolean) : std::nullopt;
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
            switch (size) {
                case 1:
                    return Kind::i8;
                case 2:
                    return Kind::i16;
                case 4:
                    return Kind::i32;
                case 8:
                    return Kind::i64;
            }
            return std::nullopt;
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
            switch (size) {
                case 1:
                    return Kind::u8;
                case 2:
                    return Kind::u16;
                case 4:
                    return Kind::u32;
                case 8:
                    return Kind::u64;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// An ndarray of booleans, integers or floats that numeric_view() could not
// take as it is (swapped bytes, float16): numpy converts it to float64
// without reading the original value again.
bool is_numeric_kind(py::handle arr) {
    py::object dtype = corvel::attr_or(arr, "dtype", py::handle());
    if (!dtype || dtype.is_none()) return false;
    py::object kind = corvel::attr_or(dtype, "kind", py::handle());
    if (!kind || !PyUnicode_Check(kind.ptr())) return false;
    const std::string k = utf8(kind);
    return k == "b" || k == "i" || k == "u" || k == "f";
}

// Items that the plain path of `_as_float_list` converts: those of a list,
// tuple or set, or of another iterable that is not text; else the value.
template <class Each>
void for_each_plain_item(py::handle values, Each each) {
    PyObject* v = values.ptr();
    const bool iterable = PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v) ||
                          (has_attr(values, "__iter__") && !is_text_or_bytes(values));
    if (!iterable) {
        each(values);
        return;
    }
    for (py::handle item : paced(values)) each(item);
}

// numpy when the process has imported it (None, a blocked import, counts as
// not imported).
py::object imported_numpy() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!PyDict_Check(modules.ptr())) return py::none();
    py::str key("numpy");
    // A key's own __eq__ may fail the look-up: only a recoverable error
    // counts as not imported.
    PyObject* np = PyDict_GetItemWithError(modules.ptr(), key.ptr());
    if (np == nullptr && PyErr_Occurred()) {
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
    }
    if (np == nullptr || !PyModule_Check(np)) return py::none();
    return py::reinterpret_borrow<py::object>(np);
}

// A one-dimensional ndarray (exact type) of booleans, integers or floats of
// at most 8 bytes: iterating it gives numpy scalars whose float() is exactly
// numpy's float64 conversion of the element, so the conversion can stand in
// for the loop.
bool is_plain_numeric_vector(py::handle value) {
    if (!corvel::is_exact_ndarray(value)) return false;
    corvel::Array arr = py::reinterpret_borrow<corvel::Array>(value);
    if (arr.ndim() != 1) return false;
    const char kind = arr.kind();
    return kind != '\0' && std::strchr("biuf", kind) != nullptr && arr.itemsize() <= 8;
}

bool is_math_function(py::handle f, const char* name) {
    if (!PyCFunction_Check(f.ptr())) return false;
    auto* fn = reinterpret_cast<PyCFunctionObject*>(f.ptr());
    if (fn->m_ml == nullptr || std::strcmp(fn->m_ml->ml_name, name) != 0) return false;
    PyObject* self = PyCFunction_GET_SELF(f.ptr());
    if (self == nullptr || !PyModule_Check(self)) return false;
    const char* module = PyModule_GetName(self);
    if (module == nullptr) {
        // A module without a name is not math.
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module, "math") == 0;
}

// The interpreter's own math module: a module object (exact type, so no
// attribute lookup of its own) registered as sys.modules["math"].
bool is_math_module(py::handle math) {
    if (!PyModule_CheckExact(math.ptr())) return false;
    py::object real = corvel::try_import("math");
    return real.ptr() == math.ptr();
}

// The interpreter's own test of that name.
bool native_test(const char* name, double v) {
    if (name[2] == 'n') return is_nan(v);  // isnan
    if (name[3] == 'n') return is_inf(v);  // isinf
    return is_finite(v);                   // isfinite
}

}  // namespace

// ---------------------------------------------------------------- FloatValues

FloatValues::FloatValues(std::vector<double> values) : plain_(std::move(values)) {
    data_ = plain_.data();
    size_ = plain_.size();
}

FloatValues::FloatValues(py::object array, Kind kind) : owner_(std::move(array)), kind_(kind) {
    if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    has_view_ = true;
    data_ = view_.buf;
    size_ = view_.itemsize > 0 ? static_cast<std::size_t>(view_.len / view_.itemsize) : 0;
}

FloatValues::FloatValues(FloatValues&& other) noexcept { *this = std::move(other); }

FloatValues& FloatValues::operator=(FloatValues&& other) noexcept {
    if (this == &other) return *this;
    release();
    plain_ = std::move(other.plain_);
    owner_ = std::move(other.owner_);
    view_ = other.view_;
    has_view_ = other.has_view_;
    other.has_view_ = false;
    kind_ = other.kind_;
    size_ = other.size_;
    data_ = has_view_ ? view_.buf : static_cast<const void*>(plain_.data());
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

FloatValues::~FloatValues() { release(); }

void FloatValues::release() {
    if (has_view_) {
        PyBuffer_Release(&view_);
        has_view_ = false;
    }
}

py::list FloatValues::to_list() const {
    py::list out(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        PyObject* f = PyFloat_FromDouble((*this)[i]);
        if (f == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

std::optional<FloatValues> numeric_view(const py::object& arr) {
    // numpy's own arrays only, as readable_array() hands them over: the
    // elements are read through typed pointers.
    if (!corvel::is_ndarray(arr)) return std::nullopt;
    const char kind_char = py::reinterpret_borrow<corvel::Array>(arr).kind();
    if (kind_char == '\0' || std::strchr("biuf", kind_char) == nullptr) return std::nullopt;
    corvel::Array readable = corvel::readable_array(arr);
    Py_buffer probe;
    if (PyObject_GetBuffer(readable.ptr(), &probe, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    const std::optional<FloatValues::Kind> kind = native_kind(probe);
    PyBuffer_Release(&probe);
    if (!kind) return std::nullopt;
    return FloatValues(std::move(readable), *kind);
}

// ---------------------------------------------------------------- reading

FloatValues asarray_float64(py::handle np, py::handle value) {
    py::object arr;
    try {
        // A numeric array, or a Series over one, is read as it is: its
        // float64 copy would hold the same doubles.
        arr = corvel::numpy_asarray(np, value);
        if (auto values = numeric_view(arr)) return std::move(*values);
    } catch (py::error_already_set& e) {
        if (!recoverable(e)) throw;
        arr = py::object();
    }
    // Anything else is converted as asked, from the value itself (a Series
    // of a nullable type converts its missing values only when asked for
    // floats).
    if (!arr || !is_numeric_kind(arr)) {
        arr = corvel::numpy_asarray(np, value, float_type());
    }
    if (auto values = numeric_view(arr)) return std::move(*values);
    // Swapped bytes or float16, or whatever a replaced numpy gave.
    arr = np.attr("ascontiguousarray")(arr, py::arg("dtype") = float_type());
    if (auto values = numeric_view(arr)) return std::move(*values);
    PyErr_SetString(PyExc_TypeError, "numpy gave no float64 buffer");
    throw py::error_already_set();
}

std::optional<FloatValues> array_values(py::handle value, Conversion how) {
    py::object np = corvel::try_import("numpy");
    if (np.is_none()) return std::nullopt;
    try {
        py::object arr;
        if (how == Conversion::astype_float) {
            arr = corvel::numpy_asarray(np, value);
            if (as_ssize(arr.attr("size")) == 0) return FloatValues();
            // A native numeric array is read as it is: astype(float) would
            // only copy it.
            if (auto values = numeric_view(arr)) return values;
            // Row-major at once, so a Fortran-ordered array is copied only once.
            arr = arr.attr("astype")(float_type(), py::arg("order") = "C");
        } else {
            return asarray_float64(np, value);
        }
        if (auto values = numeric_view(arr)) return values;
        // Whatever a replaced numpy gave.
        arr = np.attr("ascontiguousarray")(arr);
        if (auto values = numeric_view(arr)) return values;
        PyErr_SetString(PyExc_TypeError, "numpy gave no float64 buffer");
        throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!recoverable(e)) throw;
        return std::nullopt;
    }
}

FloatValues item_values(py::handle value) {
    std::vector<double> out;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value.ptr())));
    }
    for (py::handle item : paced(value)) out.push_back(float_value(item));
    return FloatValues(std::move(out));
}

FloatValues plain_values(py::handle value) {
    py::object np = imported_numpy();
    if (!np.is_none()) {
        try {
            if (is_plain_numeric_vector(value)) return asarray_float64(np, value);
        } catch (py::error_already_set& e) {
            // numpy itself failing decides nothing: the items are converted one by one.
            if (!recoverable(e)) throw;
        }
    }
    return item_values(value);
}

FloatValues as_float_list(const Call& c, const std::string& name, py::handle values) {
    if (auto arr = array_values(values, Conversion::astype_float)) return std::move(*arr);
    const std::string message = "corvel safety check: could not interpret '" + name + "' as numeric values.";
    return refuse_on_error(c, message, [&] {
        std::vector<double> out;
        for_each_plain_item(values, [&](py::handle item) { out.push_back(float_value(item)); });
        return FloatValues(std::move(out));
    });
}

std::optional<std::size_t> float_list_length(py::handle values) {
    py::object np = corvel::try_import("numpy");
    if (!np.is_none()) {
        try {
            py::object arr = corvel::numpy_asarray(np, values);
            const Py_ssize_t size = as_ssize(arr.attr("size"));
            if (size == 0) return 0;
            // Booleans, integers and floats always convert; anything else is
            // converted to learn whether it does.
            py::str kind = arr.attr("dtype").attr("kind");
            if (utf8(kind).find_first_of("biuf") == std::string::npos) arr.attr("astype")(float_type());
            return static_cast<std::size_t>(size);
        } catch (py::error_already_set& e) {
            if (!recoverable(e)) throw;
        }
    }
    try {
        std::size_t n = 0;
        for_each_plain_item(values, [&](py::handle item) {
            float_value(item);
            ++n;
        });
        return n;
    } catch (py::error_already_set& e) {
        if (!recoverable(e)) throw;
        return std::nullopt;
    }
}

FloatValues as_float_values(const Call& c, const char* function, const std::string& name, py::handle values) {
    if (c.is_original(function)) return as_float_list(c, name, values);
    return item_values(c.global(function)(name, values));
}

// ---------------------------------------------------------------- texts

namespace {

py::list shown_list(const Offending& values) {
    py::list out(values.count);
    for (std::size_t i = 0; i < values.count; ++i) {
        PyObject* f = PyFloat_FromDouble(values.first[i]);
        if (f == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

}  // namespace

std::string float_list_text(const Offending& values) { return text_of(shown_list(values)); }

std::string numpy_array_text(const Offending& values) {
    py::module_ np = py::module_::import("numpy");
    return text_of(np.attr("array")(shown_list(values), py::arg("dtype") = float_type()));
}

// ---------------------------------------------------------------- the module's math

bool Math::native() {
    py::object math = c_.global("math");
    if (!is_math_module(math)) return false;
    for (const char* name : {"isnan", "isinf", "isfinite"}) {
        if (!is_math_function(py::getattr(math, name), name)) return false;
    }
    return true;
}

bool Math::test(Found& found, const char* name, double v) {
    // While every test met so far is the interpreter's own, reached through
    // the interpreter's math module, no Python code runs between tests, so
    // the first lookup answers for all later ones.
    if (!literal_) {
        if (found == Found::builtin) return native_test(name, v);
        py::object math = c_.global("math");
        py::object f = py::getattr(math, name);
        if (is_math_module(math) && is_math_function(f, name)) {
            found = Found::builtin;
            return native_test(name, v);
        }
        literal_ = true;
        return corvel::truthy(f(py::float_(v)));
    }
    return corvel::truthy(py::getattr(c_.global("math"), name)(py::float_(v)));
}

}  // namespace corvel::safety
