/*
 * Scales each connected component of a precision matrix so the geometric mean of its marginal
 * variances, under the active linear constraints, becomes one, and returns the scaled dense copy
 * with the per-node variances. gmrfnorm_internal chooses between the interpreter road, which calls
 * the module globals for components, nullspace and diagonal, and a native road. The native road
 * runs only while those globals are still the objects remember_originals stored. It builds a row
 * graph, finds components and factors each reduced block sparse or dense. Any component it cannot
 * handle exactly is handed to python_component or python_finish, so numpy raises or warns as on
 * the interpreter road.
 */
#include "gmrfnorm/functions.hpp"

#include "common/checks.hpp"
#include "common/pyutil.hpp"
#include "gmrfnorm/graph.hpp"
#include "gmrfnorm/variance.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel::gmrf {

namespace {

// Components at least this large, with at most this share of non-zeros,
// try the sparse factorisation first.
constexpr Index kSparseMinNodes = 48;
// Example: a component of 100 nodes takes the sparse route only with at most 2500 stored entries
// inside it.
constexpr double kSparseMaxDensity = 0.25;
// Singular-value cutoff, relative to the largest, passed to constraint_row_space.
constexpr double kNullspaceRtol = 1e-12;

// Module globals as set at module execution; native_road compares identity against them.
struct Originals {
    PyObject* np = nullptr;
    PyObject* math = nullptr;
    PyObject* sp = nullptr;
    PyObject* la = nullptr;
    PyObject* have_scipy = nullptr;
};
// Strong references held for the life of the process, like the module's own.
Originals g_orig;

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
// Turns a null C-API result into the pending Python exception.
py::object steal_checked(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
py::object float_type() { return borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

// Identity test on the module dict entry; a missing name matches only a null slot.
bool is_global(const Call& c, const char* name, PyObject* expected) {
    return PyDict_GetItemString(c.globals().ptr(), name) == expected;
}

// The native road stands in for the algorithm only while every piece it
// replaces is still the one this module set up.
bool native_road(const Call& c) {
    return is_global(c, "np", g_orig.np) && is_global(c, "math", g_orig.math) && is_global(c, "sp", g_orig.sp) &&
           is_global(c, "la", g_orig.la) && is_global(c, "HAVE_SCIPY", g_orig.have_scipy) &&
           c.is_original("_to_dense") && c.is_original("_connected_components_from_Q") &&
           c.is_original("_nullspace") && c.is_original("_rowwise_diag_of_USUt");
}

py::object rich_compare(py::handle a, py::handle b, int op) { return steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// Exact type only: ndarray subclasses such as numpy's matrix fail and stay on the interpreter
// road.
bool is_exact_ndarray(py::handle np, py::handle x) {
    return reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())) == np.attr("ndarray").ptr();
}

// An integer or boolean working copy would truncate the scaled blocks.
py::object as_float_if_integral(py::object Qd) {
    py::object dtype = getattr(Qd, "dtype", py::none());
    if (dtype.is_none()) return Qd;
    const std::string kind = py::str(dtype.attr("kind"));
    // Example: an int64 [[2,1],[1,2]] becomes float64, so scaling by a factor like 0.7 is not
    // truncated when the block is written back.
    if (kind == "b" || kind == "i" || kind == "u") return Qd.attr("astype")(float_type());
    return Qd;
}

py::array_t<std::int64_t> index_array(const std::vector<std::int64_t>& v) {
    // This array_t constructor copies the vector's data, so the array outlives v.
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

[[noreturn]] void raise_full_rank(std::int64_t first) {
    throw py::value_error("the active constraints have full column rank on the connected component whose first node is " +
                          std::to_string(first) + ": no free direction is left to scale");
}

// ---- The algorithm on interpreter objects ------------------------------

py::object python_components(const Call& c, py::object A) {
    // Neighbours of node u are the columns where row u is non-zero off the diagonal. Each unseen
    // node, in index order, starts an explicit-stack search whose nodes are sorted into an int64
    // array. Example: a 3×3 tridiagonal Q gives one component [0,1,2].
    const py::ssize_t n = py::cast<py::ssize_t>(A.attr("shape")[py::int_(0)]);
    py::object np = c.global("np");
    py::object B = rich_compare(np.attr("abs")(A), py::int_(0), Py_GT).attr("astype")(np.attr("int8"));
    np.attr("fill_diagonal")(B, 0);
    py::object seen = np.attr("zeros")(n, py::arg("dtype") = py::module_::import("builtins").attr("bool"));
    py::list comps;
    for (py::ssize_t s = 0; s < n; ++s) {
        if (corvel::truthy(seen[py::int_(s)])) continue;
        py::list stack, nodes;
        stack.append(py::int_(s));
        seen[py::int_(s)] = py::bool_(true);
        nodes.append(py::int_(s));
        while (py::len(stack) > 0) {
            py::object u = stack.attr("pop")();
            py::object nbrs = np.attr("nonzero")(B[u])[py::int_(0)];
            for (py::handle v : nbrs) {
                if (corvel::truthy(seen[v])) continue;
                seen[v] = py::bool_(true);
                stack.append(v);
                nodes.append(v);
            }
        }
        py::object sorted = py::module_::import("builtins").attr("sorted")(nodes);
        comps.append(np.attr("array")(sorted, py::arg("dtype") = np.attr("int64")));
    }
    return comps;
}

// A NaN on the component's columns makes the row's sum NaN, which is not > 0, so that row is
// dropped. Without constraints the result is a 0×n float array, for which _nullspace returns the
// identity and leaves every direction free.
py::object active_constraint_rows(py::handle np, py::handle constr, py::handle comp, py::ssize_t n) {
    if (!constr.is_none()) {
        py::dict d = py::reinterpret_borrow<py::dict>(constr);
        if (d.contains("A") && !py::object(d["A"]).is_none()) {
            py::object A_full = np.attr("asarray")(d["A"], py::arg("dtype") = float_type());
            py::object Ac = A_full[py::make_tuple(py::slice(py::none(), py::none(), py::none()), comp)];
            py::object sums = np.attr("abs")(Ac).attr("sum")(py::arg("axis") = 1);
            py::object keep = np.attr("where")(rich_compare(sums, py::int_(0), Py_GT))[py::int_(0)];
            return Ac[py::make_tuple(keep, py::slice(py::none(), py::none(), py::none()))];
        }
    }
    return np.attr("zeros")(py::make_tuple(0, n), py::arg("dtype") = float_type());
}

// fac, the write-back and the variances after scaling, with numpy's own
// warnings for zero, negative or non-finite variances.
void python_finish(const Call& c, py::handle Qd, py::handle ix, py::handle QQ, py::handle comp, py::handle mvar,
                   py::handle marg_var) {
    py::object np = c.global("np");
    // fac is the geometric mean of the variances. Example: mvar [2,8] gives mean log = log 4 and
    // fac 4; Q is multiplied by 4 and the variances become [0.5,2], whose geometric mean is 1.
    py::object mean = np.attr("mean")(np.attr("log")(mvar));
    py::object fac = c.global("math").attr("exp")(mean);
    py::object QQ_scaled = steal_checked(PyNumber_Multiply(fac.ptr(), QQ.ptr()));
    marg_var[comp] = steal_checked(PyNumber_TrueDivide(mvar.ptr(), fac.ptr()));
    Qd[ix] = QQ_scaled;
}

void python_component(const Call& c, py::handle Qd, py::handle comp, py::handle constr, double eps,
                      py::handle marg_var) {
    py::object np = c.global("np");
    py::object ix = np.attr("ix_")(comp, comp);
    py::object QQ = Qd[ix];
    const py::ssize_t n = py::cast<py::ssize_t>(QQ.attr("shape")[py::int_(0)]);
    // A single node is set to precision 1 and variance 1 whatever the constraints say.
    if (n == 1) {
        QQ[py::make_tuple(0, 0)] = py::float_(1.0);
        marg_var[comp] = py::float_(1.0);
        Qd[ix] = QQ;
        return;
    }
    py::object A = active_constraint_rows(np, constr, comp, n);
    py::object U = c.global("_nullspace")(A);
    py::tuple ushape = np.attr("shape")(U);
    // A nullspace with zero columns means the constraints fix every direction of the component.
    if (ushape.size() == 2 && py::cast<py::ssize_t>(ushape[1]) == 0) {
        raise_full_rank(py::cast<std::int64_t>(comp[py::int_(0)]));
    }
    // Jitter is relative to the largest diagonal entry. Example: diagonal maximum 4 and eps 1e-5
    // add 4e-5 to every diagonal entry before projection.
    const double lam = py::cast<double>(steal_checked(PyNumber_Float(np.attr("max")(np.attr("diag")(QQ)).ptr())));
    py::object jittered = steal_checked(
        PyNumber_Add(QQ.ptr(), steal_checked(PyNumber_Multiply(py::float_(lam * eps).ptr(), np.attr("eye")(n).ptr())).ptr()));
    // R = Uᵀ(QQ + shift·I)U is the precision restricted to directions the constraints leave free.
    py::object R = steal_checked(PyNumber_MatrixMultiply(U.attr("T").ptr(), jittered.ptr()));
    R = steal_checked(PyNumber_MatrixMultiply(R.ptr(), U.ptr()));
    py::object Sinv;
    py::object la;
    // With SciPy present, a Cholesky solve is tried first; only its LinAlgError, meaning not
    // positive definite, falls back to numpy's inverse.
    if (corvel::truthy(c.global("HAVE_SCIPY")) && !(la = c.global("la")).is_none()) {
        try {
            py::object cf = la.attr("cho_factor")(R, py::arg("lower") = true);
            Sinv = la.attr("cho_solve")(cf, np.attr("eye")(R.attr("shape")[py::int_(0)]));
        } catch (py::error_already_set& e) {
            if (!e.matches(la.attr("LinAlgError"))) throw;
            Sinv = np.attr("linalg").attr("inv")(R);
        }
    } else {
        Sinv = np.attr("linalg").attr("inv")(R);
    }
    // The marginal variances are diag(U·Sinv·Uᵀ).
    py::object mvar = c.global("_rowwise_diag_of_USUt")(U, Sinv);
    python_finish(c, Qd, ix, QQ, comp, mvar, marg_var);
}

// Qd is overwritten component by component; nodes of every component get their variance in
// marg_var.
py::object python_scaling(const Call& c, py::object Qd, py::handle constr, double eps) {
    py::object n_all = Qd.attr("shape")[py::int_(0)];
    py::object comps = c.global("_connected_components_from_Q")(Qd);
    py::object marg_var = c.global("np").attr("zeros")(n_all, py::arg("dtype") = float_type());
    for (py::handle comp : comps) python_component(c, Qd, comp, constr, eps, marg_var);
    py::dict out;
    out["Q"] = Qd;
    out["var"] = marg_var;
    return out;
}

// ---- Native road --------------------------------------------------------

// constr["A"] converted on first use, as the algorithm converts it for the
// first component of two or more nodes.
class ConstraintRows {
public:
    // present is false when constr is None, lacks "A", or holds None there.
    ConstraintRows(py::handle np, py::handle constr) : np_(np) {
        if (constr.is_none()) return;
        py::dict d = py::reinterpret_borrow<py::dict>(constr);
        if (!d.contains("A")) return;
        source_ = d["A"];
        present_ = !source_.is_none();
    }
    bool present() const { return present_; }
    // False when the rows cannot be read natively for these columns; the
    // interpreter's indexing then reports the problem.
    bool readable(std::int64_t max_col) {
        // Converts only on the first call; later calls reuse the outcome. usable_ requires 2-D
        // float64 so at() can read raw doubles.
        if (!converted_) {
            py::object converted = np_.attr("asarray")(source_, py::arg("dtype") = float_type());
            converted_ = true;
            if (!py::isinstance<py::array>(converted)) return false;
            array_ = py::reinterpret_borrow<py::array>(converted);
            usable_ = array_.ndim() == 2 && py::str(array_.dtype().attr("kind")).cast<std::string>() == "f" &&
                      array_.itemsize() == 8;
        }
        // Every column read must be below A's column count.
        return usable_ && max_col < array_.shape(1);
    }
    py::ssize_t rows() const { return array_.shape(0); }
    double at(py::ssize_t r, std::int64_t col) const {
        // Reads through byte strides, so a non-contiguous float64 array needs no copy; there is no
        // bounds check beyond readable().
        const char* base = static_cast<const char*>(array_.data());
        return *reinterpret_cast<const double*>(base + r * array_.strides(0) + col * array_.strides(1));
    }

private:
    py::handle np_;
    py::object source_;
    py::array array_;
    bool present_ = false, converted_ = false, usable_ = false;
};

template <class T>
RowGraph graph_of(py::handle Q, bool sparse, const T* a, std::int64_t n) {
    if (sparse) {
        // Stored positions of the sparse input; any trouble reading them
        // falls back to scanning the dense form.
        try {
            py::object csr = Q.attr("tocsr")();
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> indptr(csr.attr("indptr"));
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> indices(csr.attr("indices"));
            py::tuple shape = csr.attr("shape");
            // The CSR structure is trusted only after validation. Example: for n = 3, indptr needs
            // 4 non-decreasing entries within [0, nnz], and every index used must lie in [0, 3).
            bool ok = shape.size() == 2 && py::cast<std::int64_t>(shape[0]) == n && py::cast<std::int64_t>(shape[1]) == n &&
                      indptr.ndim() == 1 && indptr.shape(0) == n + 1 && indices.ndim() == 1;
            const std::int64_t* ip = indptr.data();
            const std::int64_t* ix = indices.data();
            const std::int64_t nnz = ok ? indices.shape(0) : 0;
            for (std::int64_t i = 0; ok && i < n; ++i) ok = ip[i] >= 0 && ip[i] <= ip[i + 1] && ip[i + 1] <= nnz;
            for (std::int64_t p = 0; ok && p < (ok ? ip[n] : 0); ++p) ok = ix[p] >= 0 && ix[p] < n;
            if (ok) return graph_from_csr(a, n, ip, ix);
        } catch (py::error_already_set& e) {
            // Errors is_exception accepts fall back to the dense scan; others propagate.
            if (!is_exception(e)) throw;
        }
    }
    return graph_from_dense(a, n);
}

// Neumaier summation of the logs. An empty vector would give 0/0, but callers pass components of
// at least two nodes.
double mean_log(const VectorXd& v) {
    // Compensated sum: the factor must not depend on the summation order
    // beyond rounding.
    double s = 0.0, comp = 0.0;
    for (Index i = 0; i < v.size(); ++i) {
        const double x = std::log(v[i]);
        const double t = s + x;
        comp += std::abs(s) >= std::abs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    }
    return (s + comp) / static_cast<double>(v.size());
}

template <class T>
py::object native_components(const Call& c, py::object Qd, py::handle Q, bool sparse, py::handle constr, double eps) {
    // The original numpy is used, since native_road has already checked that the global is still
    // it.
    py::object np = borrow(g_orig.np);
    py::array arr = py::reinterpret_borrow<py::array>(Qd);
    const std::int64_t n_all = arr.shape(0);
    // entry(i,j) indexes the row-major buffer, so every write lands directly in the returned Qd.
    // native_scaling checks C order before this runs.
    T* a = static_cast<T*>(arr.mutable_data());
    const RowGraph g = graph_of<T>(Q, sparse, a, n_all);
    const std::vector<std::vector<std::int64_t>> comps = connected_components(g);

    py::array_t<double> marg_var = np.attr("zeros")(n_all, py::arg("dtype") = float_type());
    double* mv = marg_var.mutable_data();
    ConstraintRows constraints(np, constr);
    // loc maps a global node to its index within the current component, or −1. Every exit from a
    // component resets its nodes to −1, so the next component starts clean.
    std::vector<std::int64_t> loc(static_cast<std::size_t>(n_all), -1);
    // Mirrors the interpreter's HAVE_SCIPY / la test on the stored originals.
    const bool cholesky = g_orig.have_scipy == Py_True && g_orig.la != Py_None;
    auto entry = [&](std::int64_t i, std::int64_t j) -> T& { return a[i * n_all + j]; };

    for (const std::vector<std::int64_t>& comp : comps) {
        const Index n = static_cast<Index>(comp.size());
        if (n == 1) {
            entry(comp[0], comp[0]) = T(1);
            mv[comp[0]] = 1.0;
            continue;
        }
        // Clears loc and reruns the whole component on the same Qd and marg_var. Writes are made
        // only after the last possible hand-off, so the interpreter sees the component unchanged.
        auto by_interpreter = [&] {
            for (std::int64_t i : comp) loc[i] = -1;
            python_component(c, Qd, index_array(comp), constr, eps, marg_var);
        };

        bool finite = true;
        for (std::int64_t i : comp) finite = finite && !g.nonfinite[static_cast<std::size_t>(i)];
        if (!finite) {
            by_interpreter();
            continue;
        }

        // Active constraint rows: those with a non-zero and no NaN on the
        // component's columns.
        MatrixXd A(0, n);
        if (constraints.present()) {
            if (!constraints.readable(comp.back())) {
                by_interpreter();
                continue;
            }
            std::vector<py::ssize_t> keep;
            bool infinite = false;
            for (py::ssize_t r = 0; r < constraints.rows(); ++r) {
                bool nan = false, nonzero = false, inf = false;
                for (std::int64_t j : comp) {
                    const double x = constraints.at(r, j);
                    nan |= std::isnan(x);
                    nonzero |= x != 0.0;
                    inf |= std::isinf(x);
                }
                if (!nan && nonzero) {
                    keep.push_back(r);
                    infinite |= inf;
                }
            }
            if (infinite) {
                by_interpreter();
                continue;
            }
            A.resize(static_cast<Index>(keep.size()), n);
            for (Index r = 0; r < A.rows(); ++r) {
                for (Index k = 0; k < n; ++k) A(r, k) = constraints.at(keep[static_cast<std::size_t>(r)], comp[k]);
            }
        }

        // One pass gives lam (the largest diagonal entry), nnz (stored entries inside the
        // component) and symmetry. Symmetry compares each stored (i,j) with the dense value at
        // (j,i).
        for (Index k = 0; k < n; ++k) loc[comp[k]] = k;
        bool symmetric = true;
        std::size_t nnz = 0;
        double lam = -INFINITY;
        for (std::int64_t i : comp) {
            lam = std::max(lam, static_cast<double>(entry(i, i)));
            for (std::int64_t p = g.ptr[i]; p < g.ptr[i + 1]; ++p) {
                const std::int64_t j = g.col[p];
                if (loc[j] < 0) continue;
                ++nnz;
                symmetric = symmetric && entry(i, j) == entry(j, i);
            }
        }
        const double shift = lam * eps;
        // An asymmetric block goes to the interpreter unless only its lower
        // triangle counts: projected, the lower triangle of R depends on the
        // basis, which only the interpreter's own reproduces; without SciPy
        // the plain inverse reads both triangles.
        if (!std::isfinite(shift) || (!symmetric && (A.rows() > 0 || !cholesky))) {
            by_interpreter();
            continue;
        }

        MatrixXd rows(n, 0);
        // A rank of at least n leaves no free direction: the same error the interpreter raises for
        // an empty nullspace.
        if (A.rows() > 0 && constraint_row_space(A, kNullspaceRtol, rows) >= n) raise_full_rank(comp[0]);

        VectorXd var;
        bool done = false, sparse_block = false;
        if (symmetric && n >= kSparseMinNodes && static_cast<double>(nnz) <= kSparseMaxDensity * n * n) {
            SparseBlock blk;
            blk.n = n;
            blk.colptr.assign(static_cast<std::size_t>(n) + 1, 0);
            // Builds compressed columns by local index. The shifted diagonal is inserted before
            // the first larger local row, so row indices stay ascending when neighbours arrive in
            // ascending local order. A row with no stored diagonal still gets one.
            for (Index k = 0; k < n; ++k) {
                const std::int64_t i = comp[k];
                bool diag_done = false;
                auto put_diag = [&] {
                    blk.row.push_back(k);
                    blk.val.push_back(static_cast<double>(entry(i, i)) + shift);
                    diag_done = true;
                };
                for (std::int64_t p = g.ptr[i]; p < g.ptr[i + 1]; ++p) {
                    const std::int64_t l = loc[g.col[p]];
                    if (l < 0) continue;
                    if (!diag_done && l > k) put_diag();
                    blk.row.push_back(l);
                    blk.val.push_back(static_cast<double>(entry(i, g.col[p])));
                }
                if (!diag_done) put_diag();
                blk.colptr[k + 1] = static_cast<SparseIndex>(blk.row.size());
            }
            // A false result from the sparse factorisation leaves done unset, and the dense route
            // runs.
            done = sparse_variances(blk, rows, var);
            sparse_block = done;
        }
        if (!done) {
            MatrixXd M(n, n);
            for (Index r = 0; r < n; ++r) {
                for (Index k = 0; k < n; ++k) M(r, k) = static_cast<double>(entry(comp[r], comp[k]));
                M(r, r) += shift;
            }
            MatrixXd R, U;
            const DenseOutcome outcome = dense_variances(M, rows, var, R, U);
            if (outcome == DenseOutcome::not_finite) {
                // An overflowing reduced matrix: the factorisation's own
                // finiteness check (or the inverse) reports it.
                by_interpreter();
                continue;
            }
            if (outcome == DenseOutcome::needs_inverse) {
                // Not positive definite: the plain inverse, whose failure is
                // numpy's LinAlgError.
                py::array_t<double> Rpy({R.rows(), R.cols()});
                // R is copied into a row-major numpy array, inverted by numpy, and mapped back.
                Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                    Rpy.mutable_data(), R.rows(), R.cols()) = R;
                py::array_t<double, py::array::c_style | py::array::forcecast> Sinv(
                    np.attr("linalg").attr("inv")(Rpy));
                const MatrixXd S = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                    Sinv.data(), R.rows(), R.cols());
                var = rowwise_diag(U, S);
            }
        }

        double fac = 0.0;
        // Any non-finite or non-positive variance, or a non-finite or zero factor, goes through
        // python_finish. numpy then produces the same warnings and values.
        const bool plain = var.allFinite() && (var.array() > 0.0).all() &&
                           std::isfinite(fac = std::exp(mean_log(var))) && fac > 0.0;
        if (!plain) {
            for (std::int64_t i : comp) loc[i] = -1;
            py::array_t<std::int64_t> comp_arr = index_array(comp);
            py::object ix = np.attr("ix_")(comp_arr, comp_arr);
            // The variances are copied into a new numpy array.
            py::array_t<double> mvar(static_cast<py::ssize_t>(n), var.data());
            python_finish(c, Qd, ix, Qd[ix], comp_arr, mvar, marg_var);
            continue;
        }
        // numpy multiplies a float32 block by the factor in float32.
        const T f = static_cast<T>(fac);
        if (sparse_block) {
            // A finite factor leaves the block's zeros as they are.
            for (std::int64_t i : comp) {
                entry(i, i) = static_cast<T>(f * entry(i, i));
                for (std::int64_t p = g.ptr[i]; p < g.ptr[i + 1]; ++p) {
                    if (loc[g.col[p]] >= 0) entry(i, g.col[p]) = static_cast<T>(f * entry(i, g.col[p]));
                }
            }
        } else {
            for (std::int64_t i : comp) {
                for (std::int64_t j : comp) entry(i, j) = static_cast<T>(f * entry(i, j));
            }
        }
        // Dividing by fac gives variances whose geometric mean is 1.
        for (Index k = 0; k < n; ++k) mv[comp[k]] = var[k] / fac;
        for (std::int64_t i : comp) loc[i] = -1;
    }
    py::dict out;
    out["Q"] = Qd;
    out["var"] = marg_var;
    return out;
}

bool is_sparse(py::handle Q) {
    if (g_orig.have_scipy != Py_True) return false;
    py::object sp = borrow(g_orig.sp);
    return corvel::truthy(sp.attr("isspmatrix")(Q)) || corvel::truthy(sp.attr("issparse")(Q));
}

// A fresh array nobody else holds can serve as the working copy itself.
bool owned(py::handle np, py::handle x) {
    // A reference count of 1 means only this local reference holds the array. No base means it is
    // not a view.
    if (!is_exact_ndarray(np, x) || Py_REFCNT(x.ptr()) != 1) return false;
    py::array a = py::reinterpret_borrow<py::array>(x);
    return a.attr("base").is_none() && (a.flags() & py::array::c_style) && a.writeable();
}

py::object native_scaling(const Call& c, py::handle Q, py::handle constr, double eps) {
    py::object np = borrow(g_orig.np);
    const bool sparse = is_sparse(Q);
    py::object Qd;
    if (sparse) {
        // toarray's result is reused when nothing else holds it; otherwise it is copied, so the
        // caller's data is never written.
        Qd = Q.attr("toarray")();
        if (!owned(np, Qd)) Qd = Qd.attr("copy")();
    } else {
        // Dense input is always converted to float and copied.
        Qd = np.attr("asarray")(Q, py::arg("dtype") = float_type()).attr("copy")();
    }
    Qd = as_float_if_integral(Qd);
    if (is_exact_ndarray(np, Qd)) {
        py::array arr = py::reinterpret_borrow<py::array>(Qd);
        // The native road takes only exact, square, C-contiguous, writable float64 or float32
        // arrays. Anything else, such as another dtype kept from a sparse input, is scaled by
        // python_scaling.
        const bool square = arr.ndim() == 2 && arr.shape(0) == arr.shape(1);
        if (square && (arr.flags() & py::array::c_style) && arr.writeable()) {
            if (arr.dtype().is(py::dtype::of<double>())) return native_components<double>(c, Qd, Q, sparse, constr, eps);
            if (arr.dtype().is(py::dtype::of<float>())) return native_components<float>(c, Qd, Q, sparse, constr, eps);
        }
    }
    return python_scaling(c, Qd, constr, eps);
}

template <class T>
py::object native_component_list(const T* a, std::int64_t n) {
    py::list out;
    for (const auto& comp : connected_components(graph_from_dense(a, n))) out.append(index_array(comp));
    return out;
}

}  // namespace

// Each stored reference is owned. The old one is released only after the new one is in place.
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
        if (corvel::truthy(sp.attr("isspmatrix")(Q)) || corvel::truthy(sp.attr("issparse")(Q))) return Q.attr("toarray")();
    }
    return c.global("np").attr("asarray")(Q, py::arg("dtype") = float_type());
}

py::object connected_components_from_Q(const Call& c, py::handle Q) {
    py::object A = c.global("_to_dense")(Q);
    // The native search runs only with the original numpy and an exact square float64 or float32
    // array. The forcecast array_t makes a C-contiguous copy when needed.
    if (is_global(c, "np", g_orig.np) && is_exact_ndarray(borrow(g_orig.np), A)) {
        py::array arr = py::reinterpret_borrow<py::array>(A);
        if (arr.ndim() == 2 && arr.shape(0) == arr.shape(1)) {
            const std::int64_t n = arr.shape(0);
            if (arr.dtype().is(py::dtype::of<double>())) {
                py::array_t<double, py::array::c_style | py::array::forcecast> x(arr);
                return native_component_list(x.data(), n);
            }
            if (arr.dtype().is(py::dtype::of<float>())) {
                py::array_t<float, py::array::c_style | py::array::forcecast> x(arr);
                return native_component_list(x.data(), n);
            }
        }
    }
    return python_components(c, A);
}

py::object nullspace(const Call& c, py::handle A, double rtol) {
    // A constraint matrix with no rows or no entries frees every direction: the identity of its
    // column width.
    if (corvel::truthy(rich_compare(A.attr("size"), py::int_(0), Py_EQ)) ||
        corvel::truthy(rich_compare(A.attr("shape")[py::int_(0)], py::int_(0), Py_EQ))) {
        return c.global("np").attr("eye")(A.attr("shape")[py::int_(1)], py::arg("dtype") = float_type());
    }
    py::object usv = c.global("np").attr("linalg").attr("svd")(A, py::arg("full_matrices") = true);
    py::object s = usv[py::int_(1)];
    py::object Vh = usv[py::int_(2)];
    py::object cut = steal_checked(PyNumber_Multiply(py::float_(rtol).ptr(), s.attr("max")().ptr()));
    // rank counts singular values above rtol times the largest; the remaining rows of Vh span the
    // nullspace. Example: A = [[1,1]] has rank 1, so U is the single column ±[1,−1]/√2.
    py::object rank = py::int_(rich_compare(s, cut, Py_GT).attr("sum")());
    return Vh[py::slice(rank, py::none(), py::none())].attr("T");
}

py::object rowwise_diag_of_USUt(const Call& c, py::handle U, py::handle Sinv) {
    // Summing U ∘ (U·Sinv) along rows gives diag(U·Sinv·Uᵀ) without forming the n×n product.
    py::object V = steal_checked(PyNumber_MatrixMultiply(U.ptr(), Sinv.ptr()));
    py::object UV = steal_checked(PyNumber_Multiply(U.ptr(), V.ptr()));
    return c.global("np").attr("sum")(UV, py::arg("axis") = 1);
}

py::object gmrfnorm_internal(const Call& c, py::handle Q, py::handle constr, double eps) {
    if (native_road(c)) return native_scaling(c, Q, constr, eps);
    // On the interpreter road the _to_dense result is copied, so the caller's matrix is not
    // overwritten.
    py::object Qd = c.global("_to_dense")(Q).attr("copy")();
    Qd = as_float_if_integral(Qd);
    return python_scaling(c, Qd, constr, eps);
}

}  // namespace corvel::gmrf
