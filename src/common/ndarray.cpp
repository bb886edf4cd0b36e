#include "common/ndarray.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace corvel {

namespace detail {
NumpyApi numpy_table;
bool numpy_ready = false;
}  // namespace detail

namespace {

// Positions in numpy's table (numpy's __multiarray_api.h), the same in
// numpy 1 and 2.
constexpr int kGetNDArrayCVersion = 0;
constexpr int kArrayType = 2;
constexpr int kDescrFromType = 45;
constexpr int kTypeObjectFromType = 46;
constexpr int kFromAny = 69;
constexpr int kNewFromDescr = 94;
constexpr int kEquivTypes = 182;
constexpr int kGetNDArrayCFeatureVersion = 211;
constexpr int kSetBaseObject = 282;

// The ABI versions whose table and descriptors are read here (entry 0 of
// the table): the layout of either is known, any other is refused.
constexpr unsigned int kAbiNumpy1 = 0x01000009;
constexpr unsigned int kAbiNumpy2 = 0x02000000;
// The C feature version of the oldest numpy supported (1.24); a table
// reports one at least this high before an entry past 211 is read.
constexpr unsigned int kOldestFeature = 0x10;

// The descriptor's fields up to the element size: the same in numpy 1 and 2
// up to type_num, laid out differently after it.
struct DescrHead {
    PyObject_HEAD
    PyObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
};
struct Descr1 {
    DescrHead head;
    int elsize;
};
struct Descr2 {
    DescrHead head;
    std::uint64_t flags;
    Py_ssize_t elsize;
};

const DescrHead* head_of(PyObject* descr) { return reinterpret_cast<const DescrHead*>(descr); }

Py_ssize_t elsize_of(PyObject* descr) {
    if (detail::numpy_table.abi_version == kAbiNumpy1) return reinterpret_cast<const Descr1*>(descr)->elsize;
    return reinterpret_cast<const Descr2*>(descr)->elsize;
}

// numpy's table as its core extension module holds it, when that module is
// loaded; found with dictionary look-ups alone, which run no Python code.
void** loaded_table() {
    PyObject* modules = PyImport_GetModuleDict();
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        PyObject* module = PyDict_GetItemString(modules, name);
        if (module == nullptr || !PyModule_Check(module)) continue;
        PyObject* capsule = PyDict_GetItemString(PyModule_GetDict(module), "_ARRAY_API");
        if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) continue;
        void* table = PyCapsule_GetPointer(capsule, nullptr);
        if (table == nullptr) {
            PyErr_Clear();
            continue;
        }
        return static_cast<void**>(table);
    }
    return nullptr;
}

// numpy's version as its module states it, read without running code of
// numpy's, for the messages that refuse its table.
std::string numpy_version() {
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    PyObject* version = nullptr;
    if (numpy != nullptr && PyModule_Check(numpy))
        version = PyDict_GetItemString(PyModule_GetDict(numpy), "__version__");
    const char* text = version != nullptr && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "numpy (version unknown)";
    }
    return std::string("numpy ") + text;
}

[[noreturn]] void refuse_table(const std::string& fault) {
    const std::string message = numpy_version() + " cannot be used: its C interface " + fault;
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw py::error_already_set();
}

std::string hex(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

// Entry `at` of numpy's table, which must be set.
void* entry(void** table, int at) {
    if (table[at] == nullptr) refuse_table("has no entry " + std::to_string(at));
    return table[at];
}

// Fills the table from numpy's; false when numpy is not loaded.  As numpy's
// own import_array does, the table's ABI version and feature version are
// checked before any other entry is read: an ABI of another layout, or a
// table too old to hold the entries used, is refused, not read.
bool set_up_from_loaded() {
    void** table = loaded_table();
    if (table == nullptr) return false;
    NumpyApi api;
    api.abi_version = reinterpret_cast<unsigned int (*)()>(entry(table, kGetNDArrayCVersion))();
    if (api.abi_version != kAbiNumpy1 && api.abi_version != kAbiNumpy2) {
        refuse_table("has ABI version " + hex(api.abi_version) + ", neither numpy 1's (" + hex(kAbiNumpy1) +
                     ") nor numpy 2's (" + hex(kAbiNumpy2) + ")");
    }
    const unsigned int feature = reinterpret_cast<unsigned int (*)()>(entry(table, kGetNDArrayCFeatureVersion))();
    if (feature < kOldestFeature) {
        refuse_table("has feature version " + hex(feature) + ", older than numpy 1.24's (" + hex(kOldestFeature) + ")");
    }
    api.array_type = static_cast<PyTypeObject*>(entry(table, kArrayType));
    api.DescrFromType = reinterpret_cast<decltype(api.DescrFromType)>(entry(table, kDescrFromType));
    api.TypeObjectFromType = reinterpret_cast<decltype(api.TypeObjectFromType)>(entry(table, kTypeObjectFromType));
    api.FromAny = reinterpret_cast<decltype(api.FromAny)>(entry(table, kFromAny));
    api.NewFromDescr = reinterpret_cast<decltype(api.NewFromDescr)>(entry(table, kNewFromDescr));
    api.EquivTypes = reinterpret_cast<decltype(api.EquivTypes)>(entry(table, kEquivTypes));
    api.SetBaseObject = reinterpret_cast<decltype(api.SetBaseObject)>(entry(table, kSetBaseObject));
    // numpy.bool_ derives from numpy.generic directly, in numpy 1 and 2
    // alike.  numpy's scalar types are static: no reference is needed.
    PyObject* bool_type = api.TypeObjectFromType(npy_type::boolean);
    if (bool_type == nullptr) throw py::error_already_set();
    api.generic_type = reinterpret_cast<PyTypeObject*>(bool_type)->tp_base;
    Py_DECREF(bool_type);
    if (!detail::numpy_ready) {
        detail::numpy_table = api;
        detail::numpy_ready = true;
    }
    return true;
}

}  // namespace

void detail::set_up_numpy() {
    if (set_up_from_loaded()) return;
    // Not loaded yet (or blocked): numpy's own import reports what fails.
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) throw py::error_already_set();
    Py_DECREF(numpy);
    if (set_up_from_loaded()) return;
    // A numpy still being imported (a call from inside its own import).
    PyErr_SetString(PyExc_ImportError, "numpy's C interface is not available: numpy has not finished loading");
    throw py::error_already_set();
}

bool numpy_api_if_loaded() { return detail::numpy_ready || set_up_from_loaded(); }

py::object descr_from_type(int type_num) {
    PyObject* descr = numpy_api().DescrFromType(type_num);
    if (descr == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(descr);
}

Py_ssize_t Array::size() const {
    Py_ssize_t n = 1;
    for (int i = 0; i < ndim(); ++i) n *= shape(i);
    return n;
}

void* Array::mutable_data() const {
    if (!writeable()) throw py::value_error("array is not writeable");
    return fields()->data;
}

int Array::type_num() const { return head_of(descr())->type_num; }

char Array::kind() const { return head_of(descr())->kind; }

Py_ssize_t Array::itemsize() const { return elsize_of(descr()); }

bool Array::has_builtin_dtype(int type_num) const {
    PyObject* builtin = numpy_api().DescrFromType(type_num);
    if (builtin == nullptr) throw py::error_already_set();
    const bool same = builtin == descr();
    Py_DECREF(builtin);
    return same;
}

namespace {

// A new array, or a view of `data` that keeps `base` alive.  NewFromDescr
// steals the descriptor, SetBaseObject the reference to `base`, also when
// they fail.
Array make_array(PyObject* descr, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides, void* data, int flags,
                 py::handle base) {
    const NumpyApi& api = numpy_api();
    static_assert(sizeof(Py_intptr_t) == sizeof(Py_ssize_t), "numpy's dimensions are Py_ssize_t wide");
    PyObject* raw = api.NewFromDescr(api.array_type, descr, nd, reinterpret_cast<const Py_intptr_t*>(shape),
                                     reinterpret_cast<const Py_intptr_t*>(strides), data, flags, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    Array out = py::reinterpret_steal<Array>(raw);
    if (base && api.SetBaseObject(raw, base.inc_ref().ptr()) < 0) throw py::error_already_set();
    return out;
}

}  // namespace

Array array_view(int type_num, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides, void* data, int flags,
                 py::handle base) {
    return make_array(descr_from_type(type_num).release().ptr(), nd, shape, strides, data, flags, base);
}

Array new_array(int type_num, int nd, const Py_ssize_t* shape) {
    py::object descr = descr_from_type(type_num);
    // C strides as pybind11 gave them to our new arrays (a zero extent gives
    // the axes before it a zero stride, where numpy's own would not).
    constexpr int kOnStack = 64;  // numpy 2's largest number of dimensions
    Py_ssize_t on_stack[kOnStack];
    std::vector<Py_ssize_t> on_heap;
    Py_ssize_t* strides = on_stack;
    if (nd > kOnStack) {
        on_heap.resize(static_cast<std::size_t>(nd));
        strides = on_heap.data();
    }
    if (nd > 0) {
        strides[nd - 1] = elsize_of(descr.ptr());
        for (int i = nd - 1; i > 0; --i) strides[i - 1] = strides[i] * shape[i];
    }
    return make_array(descr.release().ptr(), nd, shape, strides, nullptr, 0, py::handle());
}

Array new_array(int type_num, std::initializer_list<Py_ssize_t> shape) {
    return new_array(type_num, static_cast<int>(shape.size()), shape.begin());
}

Array array_copy(const double* values, Py_ssize_t n) {
    Array out = new_array(npy_type::float64, {n});
    if (n > 0) std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(n) * sizeof(double));
    return out;
}

Array array_copy(const std::int64_t* values, Py_ssize_t n) {
    Array out = new_array(npy_type::int64, {n});
    if (n > 0) std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(n) * sizeof(std::int64_t));
    return out;
}

Array array_from_any(py::handle obj, py::object descr, int flags) {
    const NumpyApi& api = numpy_api();
    // FromAny steals the descriptor, also when it fails.
    PyObject* raw = api.FromAny(obj.ptr(), descr.release().ptr(), 0, 0, flags, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<Array>(raw);
}

}  // namespace corvel
