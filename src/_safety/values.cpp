// Reading numeric values: numpy's conversion when numpy imports and converts
// the value, the interpreter's float() item by item otherwise.  The values
// are read from the array's buffer in one pass; interpreter floats are made
// only for results that must be lists.
#include "_safety/core.hpp"
#include "_safety/gate.hpp"

#include <cstring>
#include <utility>

namespace corvel::safety {

namespace {

Py_ssize_t as_ssize(py::handle value) {
    // -1 is also a valid result, so PyErr_Occurred tells a failure apart from it. A size too large
    // for Py_ssize_t raises OverflowError.
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// The float type object is passed to numpy as a dtype, which numpy reads as float64.
py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

double to_double(py::handle item) {
    if (PyFloat_CheckExact(item.ptr())) return PyFloat_AS_DOUBLE(item.ptr());
    // Manual reference counting: the new float is released right after its value is read.
    PyObject* f = PyNumber_Float(item.ptr());  // float(item)
    if (f == nullptr) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

bool is_native_double(const Py_buffer& view) {
    // Requires 8-byte items with a double format in native byte order. For example, an int64 array
    // fails the format test, and ">d" on a little-endian host is rejected.
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || view.format == nullptr) return false;
    const char* f = view.format;
    if (std::strcmp(f, "d") == 0 || std::strcmp(f, "@d") == 0 || std::strcmp(f, "=d") == 0) return true;
#if PY_LITTLE_ENDIAN
    return std::strcmp(f, "<d") == 0;
#else
    return std::strcmp(f, ">d") == 0;
#endif
}


// Items that the plain path of `_as_float_list` converts: those of a list,
// tuple or set, or of another iterable that is not text; else the value.
template <class Each>
void for_each_plain_item(py::handle values, Each each) {
    PyObject* v = values.ptr();
    // str and bytes define __iter__ but are converted whole. So "1.5" gives one value, 1.5, and is
    // not split into characters.
    const bool iterable = PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v) ||
                          (has_attr(values, "__iter__") && !is_text_or_bytes(values));
    if (!iterable) {
        each(values);
        return;
    }
    for (py::handle item : py::iter(py::reinterpret_borrow<py::object>(values))) each(item);
}

}  // namespace

// ---------------------------------------------------------------- FloatValues

FloatValues::FloatValues(std::vector<double> values) : plain_(std::move(values)) {
    // data_ points into plain_, the owned vector.
    data_ = plain_.data();
    size_ = plain_.size();
}

FloatValues::FloatValues(py::object array) : owner_(std::move(array)) {
    // The view is requested C-contiguous, so data_ spans the whole array in order. owner_ keeps
    // the exporter alive while the view is held.
    if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    has_view_ = true;
    data_ = static_cast<const double*>(view_.buf);
    // view_.len counts bytes, so dividing by sizeof(double) gives the number of elements.
    size_ = static_cast<std::size_t>(view_.len) / sizeof(double);
}

FloatValues::FloatValues(FloatValues&& other) noexcept { *this = std::move(other); }

FloatValues& FloatValues::operator=(FloatValues&& other) noexcept {
    if (this == &other) return *this;
    // Releases this object's own view first so it is not leaked. Clearing other.has_view_ stops
    // the moved-from object from releasing the transferred view a second time.
    release();
    plain_ = std::move(other.plain_);
    owner_ = std::move(other.owner_);
    view_ = other.view_;
    has_view_ = other.has_view_;
    other.has_view_ = false;
    size_ = other.size_;
    // data_ is recomputed from whichever storage now holds the values, not copied from the other
    // object.
    data_ = has_view_ ? static_cast<const double*>(view_.buf) : plain_.data();
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

FloatValues::~FloatValues() { release(); }

void FloatValues::release() {
    // The flag makes release idempotent, so the destructor after an explicit release does nothing.
    if (has_view_) {
        PyBuffer_Release(&view_);
        has_view_ = false;
    }
}

py::list FloatValues::to_list() const {
    py::list out(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        PyObject* f = PyFloat_FromDouble(data_[i]);
        if (f == nullptr) throw py::error_already_set();
        // PyList_SET_ITEM steals the new float into a slot of the freshly sized list.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

std::optional<FloatValues> float64_view(const py::object& arr) {
    Py_buffer probe;
    // A failure to export a buffer is cleared and reported as nullopt, so the caller can try
    // another conversion.
    if (PyObject_GetBuffer(arr.ptr(), &probe, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    const bool ok = is_native_double(probe);
    PyBuffer_Release(&probe);
    if (!ok) return std::nullopt;
    // The probe is released and the constructor takes its own view. Only arrays with native
    // doubles get this far.
    return FloatValues(arr);
}

// ---------------------------------------------------------------- reading

std::optional<FloatValues> array_values(py::handle value, Conversion how) {
    py::object np = corvel::try_import("numpy");
    // Without numpy the caller falls back to the interpreter's float().
    if (np.is_none()) return std::nullopt;
    try {
        py::object arr;
        if (how == Conversion::astype_float) {
            arr = np.attr("asarray")(value);
            // An empty array of any dtype returns empty values without trying a conversion.
            if (as_ssize(arr.attr("size")) == 0) return FloatValues();
            // A native float64 array is read as it is: astype(float) would only copy it.
            if (auto values = float64_view(arr)) return values;
            // Row-major at once, so a Fortran-ordered array is copied only once.
            arr = arr.attr("astype")(float_type(), py::arg("order") = "C");
        } else {
            // This path converts in a single call with dtype=float.
            arr = np.attr("asarray")(value, py::arg("dtype") = float_type());
        }
        if (auto values = float64_view(arr)) return values;
        // Strided or Fortran-ordered: reshape(-1) reads it in row-major order.
        arr = np.attr("ascontiguousarray")(arr);
        if (auto values = float64_view(arr)) return values;
        // Raised only so that the handler below turns this case into nullopt.
        PyErr_SetString(PyExc_TypeError, "numpy gave no float64 buffer");
        throw py::error_already_set();
    } catch (py::error_already_set& e) {
        // Errors that corvel::is_exception does not accept propagate. The others make numpy's
        // attempt count as failed.
        if (!corvel::is_exception(e)) throw;
        return std::nullopt;
    }
}

FloatValues item_values(py::handle value) {
    std::vector<double> out;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        // Preallocates only for a list or tuple, whose size is known without iterating.
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value.ptr())));
    }
    for (py::handle item : py::iter(py::reinterpret_borrow<py::object>(value))) out.push_back(to_double(item));
    return FloatValues(std::move(out));
}

FloatValues as_float_list(const Call& c, const std::string& name, py::handle values) {
    // If numpy rejects the values, for example ["a"], the plain path tries float("a"). Its
    // ValueError becomes the refusal naming `name`.
    if (auto arr = array_values(values, Conversion::astype_float)) return std::move(*arr);
    const std::string message = "corvel safety check: could not interpret '" + name + "' as numeric values.";
    return refuse_on_error(c, message, [&] {
        std::vector<double> out;
        for_each_plain_item(values, [&](py::handle item) { out.push_back(to_double(item)); });
        return FloatValues(std::move(out));
    });
}

std::optional<std::size_t> float_list_length(py::handle values) {
    py::object np = corvel::try_import("numpy");
    if (!np.is_none()) {
        try {
            py::object arr = np.attr("asarray")(values);
            const Py_ssize_t size = as_ssize(arr.attr("size"));
            // An empty array counts as zero whatever its dtype.
            if (size == 0) return 0;
            // Booleans, integers and floats always convert; anything else is
            // converted to learn whether it does.
            py::str kind = arr.attr("dtype").attr("kind");
            // Kinds "b", "i", "u" and "f" are bool, signed, unsigned and float. For other kinds
            // the astype result is discarded: it runs only to raise if the values do not convert.
            if (utf8(kind).find_first_of("biuf") == std::string::npos) arr.attr("astype")(float_type());
            return static_cast<std::size_t>(size);
        } catch (py::error_already_set& e) {
            if (!corvel::is_exception(e)) throw;
        }
    }
    // Reached without numpy, or when numpy's attempt raised. The count matches the items
    // for_each_plain_item visits.
    try {
        std::size_t n = 0;
        for_each_plain_item(values, [&](py::handle item) {
            to_double(item);
            ++n;
        });
        return n;
    } catch (py::error_already_set& e) {
        if (!corvel::is_exception(e)) throw;
        return std::nullopt;
    }
}

FloatValues as_float_values(const Call& c, const std::string& name, py::handle values) {
    // When the module's _as_float_list is still this native function, it runs directly. Otherwise
    // the rebound Python function is called, and its result is read item by item.
    if (c.is_original("_as_float_list")) return as_float_list(c, name, values);
    return item_values(c.global("_as_float_list")(name, values));
}

// ---------------------------------------------------------------- texts

namespace {

// Copies `count` doubles from `first` into a new list of interpreter floats.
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

// str() of a list, so values are shown as, for example, "[-1.0, nan]".
std::string float_list_text(const Offending& values) { return text_of(shown_list(values)); }

std::string numpy_array_text(const Offending& values) {
    // Imports numpy without a fallback, so a missing numpy raises ImportError here. str() of the
    // array shows numpy's format, for example "[-1. nan]".
    py::module_ np = py::module_::import("numpy");
    return text_of(np.attr("array")(shown_list(values), py::arg("dtype") = float_type()));
}

}  // namespace corvel::safety
