// The module's entry bodies, and the choice of road (native or interpreter) for each call.
#include "gmrfnorm/scaling.hpp"

#include "common/arrays.hpp"
#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"
#include "gmrfnorm/graph.hpp"
#include "gmrfnorm/interpreter_road.hpp"
#include "gmrfnorm/native_road.hpp"
#include "gmrfnorm/object_product.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel::gmrf {

namespace {

struct Originals {
    PyObject* np = nullptr;
    PyObject* math = nullptr;
    PyObject* sp = nullptr;
    PyObject* la = nullptr;
    PyObject* have_scipy = nullptr;
};
// Strong references held for the life of the process, like the module's own.
Originals g_orig;

bool is_global(const Call& c, const char* name, PyObject* expected) {
    py::str key(name);
    PyObject* value = PyDict_GetItemWithError(c.globals().ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value == expected;
}

// The native road stands in for the algorithm only while every piece it
// replaces is still the one this module set up.
bool native_road(const Call& c) {
    return is_global(c, "np", g_orig.np) && is_global(c, "math", g_orig.math) && is_global(c, "sp", g_orig.sp) &&
           is_global(c, "la", g_orig.la) && is_global(c, "HAVE_SCIPY", g_orig.have_scipy) &&
           c.is_original("_to_dense") && c.is_original("_connected_components_from_Q") && c.is_original("_nullspace") &&
           c.is_original("_rowwise_diag_of_USUt");
}

Libraries original_libraries() {
    Libraries lib;
    lib.np = g_orig.np;
    lib.sp = g_orig.sp;
    lib.have_scipy = g_orig.have_scipy == Py_True;
    lib.cholesky = lib.have_scipy && g_orig.la != Py_None;
    return lib;
}

template <class T>
py::object native_component_list(const T* a, std::int64_t n) {
    std::vector<std::vector<std::int64_t>> comps;
    {
        corvel::Unlocked unlocked;
        comps = connected_components(graph_from_dense(a, n));
    }
    py::list out;
    for (const auto& comp : comps) out.append(index_array(comp));
    return out;
}

// numpy converts `x` itself when it is the other operand of an array's
// product: `x` is no array or numpy scalar, and its type takes no part in
// the product's dispatch (no product of its own, no __array_ufunc__,
// __array_priority__ or __array_wrap__).
bool numpy_converts(py::handle x) {
    if (corvel::is_ndarray(x) || corvel::is_numpy_scalar(x)) return false;
    PyTypeObject* type = Py_TYPE(x.ptr());
    if (type->tp_as_number != nullptr && type->tp_as_number->nb_matrix_multiply != nullptr) return false;
    const py::handle t(reinterpret_cast<PyObject*>(type));
    return !corvel::has_attr(t, "__array_ufunc__") && !corvel::has_attr(t, "__array_priority__") &&
           !corvel::has_attr(t, "__array_wrap__");
}

// numpy's conversion of a product's operand (no dtype asked), after the walk
// before numpy.
corvel::Array plain_array(py::handle x) { return corvel::array_from_any(corvel::frozen_for_numpy(x), py::object(), 0); }

bool holds_objects(py::handle array) {
    return py::reinterpret_borrow<corvel::Array>(array).type_num() == npy_type::object;
}

}  // namespace

void remember_originals(py::module_& m) {
    // A module executed again (a fresh import) replaces the references.
    auto keep = [&](PyObject*& slot, const char* name) {
        PyObject* old = slot;
        slot = py::object(m.attr(name)).release().ptr();
        Py_XDECREF(old);
    };
    keep(g_orig.np, "np");
    keep(g_orig.math, "math");
    keep(g_orig.sp, "sp");
    keep(g_orig.la, "la");
    keep(g_orig.have_scipy, "HAVE_SCIPY");
}

py::object to_dense(const Call& c, py::handle Q) {
    if (corvel::truthy(c.global("HAVE_SCIPY"))) {
        py::object sp = c.global("sp");
        // issparse also accepts SciPy's sparse arrays, which isspmatrix does not.
        if (corvel::truthy(sp.attr("isspmatrix")(Q)) || corvel::truthy(sp.attr("issparse")(Q)))
            return Q.attr("toarray")();
    }
    return corvel::numpy_asarray(c.global("np"), Q, float_type());
}

py::object connected_components_from_Q(const Call& c, py::handle Q) {
    py::object A = c.global("_to_dense")(Q);
    if (is_global(c, "np", g_orig.np) && corvel::is_exact_ndarray(A)) {
        Array arr = py::reinterpret_borrow<Array>(A);
        if (arr.ndim() == 2 && arr.shape(0) == arr.shape(1)) {
            const std::int64_t n = arr.shape(0);
            if (arr.has_builtin_dtype(npy_type::float64)) {
                Array x = corvel::readable_array(arr, npy_type::float64);
                return native_component_list(x.data_as<double>(), n);
            }
            if (arr.has_builtin_dtype(npy_type::float32)) {
                Array x = corvel::readable_array(arr, npy_type::float32);
                return native_component_list(x.data_as<float>(), n);
            }
        }
    }
    return python_components(c, A);
}

py::object nullspace(const Call& c, py::handle A, double rtol) {
    if (corvel::truthy(rich_compare(A.attr("size"), py::int_(0), Py_EQ)) ||
        corvel::truthy(rich_compare(A.attr("shape")[py::int_(0)], py::int_(0), Py_EQ))) {
        return c.global("np").attr("eye")(A.attr("shape")[py::int_(1)], py::arg("dtype") = float_type());
    }
    py::object np = c.global("np");
    // numpy's SVD of an infinite entry never returns.
    py::object dtype = corvel::attr_or(A, "dtype", py::none());
    if (!dtype.is_none()) {
        const std::string kind = py::str(dtype.attr("kind"));
        if ((kind == "f" || kind == "c") && corvel::truthy(np.attr("isinf")(A).attr("any")())) {
            throw py::value_error("A must not contain infinite values");
        }
    }
    py::object usv = np.attr("linalg").attr("svd")(A, py::arg("full_matrices") = true);
    py::object s = usv[py::int_(1)];
    py::object Vh = usv[py::int_(2)];
    py::object cut = corvel::steal_or_throw(PyNumber_Multiply(py::float_(rtol).ptr(), s.attr("max")().ptr()));
    py::object rank = py::int_(rich_compare(s, cut, Py_GT).attr("sum")());
    return Vh[py::slice(rank, py::none(), py::none())].attr("T");
}

py::object rowwise_diag_of_USUt(const Call& c, py::handle U, py::handle Sinv) {
    py::object a = py::reinterpret_borrow<py::object>(U), b = py::reinterpret_borrow<py::object>(Sinv);
    // The value that numpy would convert inside the product is converted
    // here, the same way, to learn its dtype.
    if (corvel::is_ndarray(a) && numpy_converts(b)) b = plain_array(b);
    if (corvel::is_ndarray(b) && numpy_converts(a)) a = plain_array(a);
    const bool objects = corvel::is_ndarray(a) && corvel::is_ndarray(b) && (holds_objects(a) || holds_objects(b));
    py::object V = objects ? object_product(a, b) : corvel::steal_or_throw(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
    py::object UV = corvel::steal_or_throw(PyNumber_Multiply(a.ptr(), V.ptr()));
    return c.global("np").attr("sum")(UV, py::arg("axis") = 1);
}

py::object gmrfnorm_internal(const Call& c, py::handle Q, py::handle constr, double eps) {
    if (native_road(c)) return native_scaling(c, Q, constr, eps, original_libraries());
    py::object Qd = c.global("_to_dense")(Q).attr("copy")();
    Qd = as_float_if_integral(Qd);
    return python_scaling(c, Qd, constr, eps);
}

}  // namespace corvel::gmrf
