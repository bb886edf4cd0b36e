// Structural arguments of z, seasonal, ar and generic0/1/2 terms.  The values
// are converted into local arrays and numbers only to be tested: the entry
// keeps the user's own objects.
#include "_safety/safety.hpp"

#include <cmath>
#include <string>

namespace corvel::safety {

namespace {

py::object numpy() { return py::module_::import("numpy"); }

// `_HAVE_SCIPY and sp.issparse(value)`, with the module's own values.
bool module_sparse(const Call& c, py::handle value) {
    return truthy(c.global("_HAVE_SCIPY")) && truthy(c.global("sp").attr("issparse")(value));
}

// A sparse matrix itself, else numpy's array of the value; a failure of the
// import or the conversion is the refusal `message`.
py::object matrix_of(const Call& c, py::handle value, const std::string& message) {
    if (module_sparse(c, value)) return py::reinterpret_borrow<py::object>(value);
    return refuse_on_error(c, message, [&] { return corvel::numpy_asarray(numpy(), value); });
}

bool not_two_dimensional(py::handle arr) { return differs(arr.attr("ndim"), 2); }

bool not_square(py::handle arr) {
    if (not_two_dimensional(arr)) return true;
    py::object shape = arr.attr("shape");
    return differs(item(shape, 0), item(shape, 1));
}

// A number that int() would truncate (2.9, 10.5) or cannot hold (an
// infinity): a float conversion of its own giving no whole, finite value.
// Integers and texts are left to int().
bool fractional_number(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) return false;
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    if (nb == nullptr || nb->nb_float == nullptr) return false;
    double d = 0.0;
    try {
        d = float_value(value);
    } catch (py::error_already_set& e) {
        // A float conversion that fails leaves the verdict to int().
        if (!recoverable(e)) throw;
        return false;
    }
    // NaN is left to int(), whose ValueError the refusal carries.
    if (std::isnan(d)) return false;
    return std::isinf(d) || d != std::floor(d);
}

// int(value) of a whole number; a number with a fraction is the refusal
// `message`, as is a TypeError or ValueError of the conversion (chained to
// it).  Other errors pass.
py::object whole_number(const Call& c, py::handle value, const std::string& message) {
    // int() would give the model another period or order than the user wrote.
    if (fractional_number(value)) refuse(c, message);
    PyObject* n = PyNumber_Long(value.ptr());
    if (n == nullptr) {
        py::error_already_set e;
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) refuse_from(c, message, e);
        throw e;
    }
    return py::reinterpret_steal<py::object>(n);
}

// The z term's `extraconstr`: rows over the augmented latent field
// (n_obs observations then m_effects effects) and one right-hand side each.
void check_z_constraints(const Call& c, py::handle extraconstr, const py::object& Z_arr) {
    if (!PyDict_Check(extraconstr.ptr())) {
        refuse(c, "corvel safety check: z model 'extraconstr' must be a dict with keys 'A' and 'e'.");
    }
    py::set extra_keys = keys_outside(extraconstr, {"A", "e"});
    if (!extra_keys.empty()) {
        refuse(c, "corvel safety check: z model 'extraconstr' only allows keys 'A' and 'e'; found " +
                      sorted_joined(extra_keys) + ".");
    }

    py::object getter = extraconstr.attr("get");
    py::object A_constr = getter("A");
    py::object e_constr = getter("e");
    if (A_constr.is_none()) refuse(c, "corvel safety check: z model 'extraconstr' requires 'A' matrix.");

    py::object A_arr = refuse_on_error(c,
                                       "corvel safety check: z model 'extraconstr' 'A' must be convertible to a "
                                       "numpy array.",
                                       [&] { return corvel::numpy_asarray(numpy(), A_constr); });
    // A one-dimensional A is a single constraint row.
    if (corvel::compare(A_arr.attr("ndim"), py::int_(1), Py_EQ)) A_arr = A_arr.attr("reshape")(1, -1);
    if (not_two_dimensional(A_arr)) {
        refuse(c, "corvel safety check: z model 'extraconstr' 'A' must be a 1D or 2D array.");
    }

    auto [n_obs, m_effects] = unpack_pair(Z_arr.attr("shape"));
    py::object expected_cols = corvel::steal_or_throw<py::object>(PyNumber_Add(n_obs.ptr(), m_effects.ptr()));
    py::object A_shape = A_arr.attr("shape");
    py::object A_cols = item(A_shape, 1);
    if (differs(A_cols, expected_cols)) {
        refuse(c, "corvel safety check: z model 'extraconstr' 'A' must have " + shown(expected_cols) +
                      " columns (n=" + shown(n_obs) + " + m=" + shown(m_effects) +
                      ") to match the augmented latent field; got " + shown(A_cols) + ".");
    }

    if (e_constr.is_none()) return;
    py::object e_arr = refuse_on_error(c,
                                       "corvel safety check: z model 'extraconstr' 'e' must be convertible to a "
                                       "numpy array.",
                                       [&] { return corvel::numpy_asarray(numpy(), e_constr); });
    e_arr = numpy().attr("atleast_1d")(e_arr);
    py::object e_len = item(e_arr.attr("shape"), 0);
    py::object A_rows = item(A_shape, 0);
    if (differs(e_len, A_rows)) {
        refuse(c, "corvel safety check: z model 'extraconstr' 'e' length (" + shown(e_len) +
                      ") must match number of rows in 'A' (" + shown(A_rows) + ").");
    }
}

void check_z(const Call& c, const py::dict& entry) {
    py::object Z = mapping_get(entry, "Z");
    if (Z.is_none()) refuse(c, "corvel safety check: z model requires 'Z' design matrix.");
    py::object Z_arr = matrix_of(c, Z, "corvel safety check: z model 'Z' must be convertible to a numpy array.");
    if (not_two_dimensional(Z_arr)) {
        refuse(c, "corvel safety check: z model 'Z' must be a 2D matrix (n_obs \xC3\x97 n_random_effects).");
    }

    py::object Cmatrix = mapping_get(entry, "Cmatrix");
    if (!Cmatrix.is_none()) {
        py::object C_arr =
            matrix_of(c, Cmatrix, "corvel safety check: z model 'Cmatrix' must be convertible to a numpy array.");
        if (not_square(C_arr)) refuse(c, "corvel safety check: z model 'Cmatrix' must be square (m \xC3\x97 m).");
        if (differs(item(C_arr.attr("shape"), 0), item(Z_arr.attr("shape"), 1))) {
            refuse(c, "corvel safety check: z model 'Cmatrix' dimension must match number of columns in 'Z'.");
        }
    }

    py::object precision = mapping_get(entry, "precision");
    if (!precision.is_none()) {
        const double precision_float = refuse_on_error(c, "corvel safety check: z model 'precision' must be numeric.",
                                                       [&] { return float_value(precision); });
        if (!Math(c).isfinite(precision_float) || precision_float <= 0) {
            refuse(c, "corvel safety check: z model 'precision' must be a positive, finite number.");
        }
    }

    py::object extraconstr = mapping_get(entry, "extraconstr");
    if (!extraconstr.is_none()) check_z_constraints(c, extraconstr, Z_arr);
}

void check_seasonal(const Call& c, const py::dict& entry) {
    py::object season_length = mapping_get(entry, "season.length");
    if (season_length.is_none()) {
        refuse(c,
               "corvel safety check: seasonal model requires 'season.length' parameter (the periodicity m of the "
               "seasonal component).");
    }
    py::object season_length_int =
        whole_number(c, season_length, "corvel safety check: seasonal 'season.length' must be a positive integer.");
    if (less(season_length_int, 2)) refuse(c, "corvel safety check: seasonal 'season.length' must be at least 2.");
}

void check_ar(const Call& c, const py::dict& entry) {
    py::object order = mapping_get(entry, "order");
    if (order.is_none()) {
        refuse(c,
               "corvel safety check: ar model requires 'order' parameter (the autoregressive order p, must be "
               "1-10).");
    }
    py::object order_int = whole_number(c, order, "corvel safety check: ar 'order' must be a positive integer (1-10).");
    if (less(order_int, 1) || greater(order_int, 10)) {
        refuse(c,
               "corvel safety check: ar 'order' must be between 1 and 10 (inclusive); got " + shown(order_int) + ".");
    }
}

constexpr const char* kGenericNotSquare = "corvel safety check: generic* model 'Cmatrix' must be a square matrix.";

void check_generic_dense(const Call& c, py::handle Cmatrix) {
    py::object C_arr = corvel::numpy_asarray(numpy(), Cmatrix);
    if (not_square(C_arr)) refuse(c, kGenericNotSquare);
}

void check_generic(const Call& c, const py::dict& entry) {
    py::object Cmatrix = mapping_get(entry, "Cmatrix");
    if (Cmatrix.is_none()) refuse(c, "corvel safety check: generic/generic0/1/2 models require 'Cmatrix'.");
    try {
        // scipy.sparse is imported here whatever the module found at start-up.
        py::object sp_check = py::module_::import("scipy.sparse");
        if (truthy(sp_check.attr("issparse")(Cmatrix))) {
            py::object shape = Cmatrix.attr("shape");
            Py_ssize_t rank = PyObject_Size(shape.ptr());
            if (rank < 0) throw py::error_already_set();
            if (rank != 2 || differs(item(shape, 0), item(shape, 1))) refuse(c, kGenericNotSquare);
        } else {
            check_generic_dense(c, Cmatrix);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        try {
            check_generic_dense(c, Cmatrix);
        } catch (py::error_already_set& again) {
            // Raised while the ImportError is being handled.
            if (again.value().ptr() != e.value().ptr()) {
                PyException_SetContext(again.value().ptr(),
                                       py::reinterpret_borrow<py::object>(e.value()).release().ptr());
            }
            throw;
        }
    }
}

}  // namespace

void check_model_structure(const Call& c, const py::dict& entry, const std::string& model) {
    if (model == "z") {
        check_z(c, entry);
    } else if (model == "seasonal") {
        check_seasonal(c, entry);
    } else if (model == "ar") {
        check_ar(c, entry);
    } else if (model == "generic0" || model == "generic1" || model == "generic2") {
        check_generic(c, entry);
    }
}

}  // namespace corvel::safety
