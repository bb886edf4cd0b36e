#include "gmrfnorm/native_road.hpp"

#include "common/arrays.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"
#include "gmrfnorm/graph.hpp"
#include "gmrfnorm/interpreter_road.hpp"
#include "gmrfnorm/variance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace corvel::gmrf {

namespace {

// Components at least this large, with at most this share of non-zeros,
// try the sparse factorisation first.
constexpr Index kSparseMinNodes = 48;
constexpr double kSparseMaxDensity = 0.25;
constexpr double kNullspaceRtol = 1e-12;

using Nodes = std::vector<std::int64_t>;

// Runs f() without the interpreter lock: native loops on raw arrays that
// this call holds references to, touching no interpreter object.
template <class F>
auto without_gil(F&& f) {
    corvel::Unlocked unlocked;
    return f();
}

// The same for per-component work, which for small components takes less
// than handing the lock over would.
constexpr std::size_t kUnlockedMinNodes = 64;
template <class F>
auto without_gil(std::size_t nodes, F&& f) {
    if (nodes < kUnlockedMinNodes) return f();
    return without_gil(std::forward<F>(f));
}
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// constr["A"] converted on first use, as the algorithm converts it for the
// first component of two or more nodes.
class ConstraintRows {
public:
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
        if (!converted_) {
            array_ = corvel::checked_asarray(np_, source_, float_type(), npy_type::float64);
            converted_ = true;
            usable_ = array_.ndim() == 2;
        }
        return usable_ && max_col < array_.shape(1);
    }
    py::ssize_t rows() const { return array_.shape(0); }
    double at(py::ssize_t r, std::int64_t col) const { return array_.data_as<double>()[r * array_.shape(1) + col]; }

private:
    py::handle np_;
    py::object source_;
    Array array_;
    bool present_ = false, converted_ = false, usable_ = false;
};

// The graph of the working copy `a`: from the stored positions of a sparse
// input when they can be read, else from a scan of the dense form.
template <class T>
RowGraph graph_of(py::handle Q, bool sparse, const T* a, std::int64_t n) {
    if (sparse) {
        try {
            py::object csr = Q.attr("tocsr")();
            Array indptr = corvel::readable_array(csr.attr("indptr"), npy_type::int64);
            Array indices = corvel::readable_array(csr.attr("indices"), npy_type::int64);
            py::tuple shape = csr.attr("shape");
            bool ok = shape.size() == 2 && py::cast<std::int64_t>(shape[0]) == n &&
                      py::cast<std::int64_t>(shape[1]) == n && indptr.ndim() == 1 && indptr.shape(0) == n + 1 &&
                      indices.ndim() == 1;
            const auto* ip = indptr.data_as<std::int64_t>();
            const auto* ix = indices.data_as<std::int64_t>();
            const std::int64_t nnz = ok ? indices.shape(0) : 0;
            for (std::int64_t i = 0; ok && i < n; ++i) ok = ip[i] >= 0 && ip[i] <= ip[i + 1] && ip[i + 1] <= nnz;
            for (std::int64_t p = 0; ok && p < (ok ? ip[n] : 0); ++p) ok = ix[p] >= 0 && ix[p] < n;
            if (ok) return without_gil([&] { return graph_from_csr(a, n, ip, ix); });
        } catch (py::error_already_set& e) {
            if (!recoverable(e)) throw;
        }
    }
    return without_gil([&] { return graph_from_dense(a, n); });
}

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

// Where a component's variances came from.
enum class Road {
    sparse,       // the sparse factorisation: only the block's stored entries change
    dense,        // the dense factorisation or numpy's inverse
    interpreter,  // handed to the interpreter road, which wrote the component
};

// What the block of one component looks like.
struct BlockShape {
    bool symmetric = true;
    std::size_t nnz = 0;  // off-diagonal non-zeros inside the block
    double lam = -INFINITY;
};

// One call on the working copy `Qd` (C-contiguous, n_all x n_all, element
// type T).
template <class T>
class Scaling {
public:
    // `g` is the graph of `Qd`.
    Scaling(const Call& c, py::object Qd, RowGraph g, py::handle constr, double eps, const Libraries& lib)
        : c_(c),
          Qd_(std::move(Qd)),
          constr_(constr),
          eps_(eps),
          lib_(lib),
          constraints_(lib.np, constr),
          g_(std::move(g)) {
        Array arr = py::reinterpret_borrow<Array>(Qd_);
        n_all_ = arr.shape(0);
        a_ = arr.mutable_data_as<T>();
        marg_var_ = new_array(npy_type::float64, {static_cast<Py_ssize_t>(n_all_)});
        mv_ = marg_var_.mutable_data_as<double>();
        std::fill(mv_, mv_ + n_all_, 0.0);
        loc_.assign(static_cast<std::size_t>(n_all_), -1);
    }

    py::object run() {
        const std::vector<Nodes> comps = without_gil([&] { return connected_components(g_); });
        refuse_infinite_rows(comps);
        for (const Nodes& comp : comps) {
            if (comp.size() == 1) {
                set_isolated(comp[0]);
            } else {
                scale_component(comp);
            }
        }
        py::dict out;
        out["Q"] = Qd_;
        out["var"] = marg_var_;
        return out;
    }

private:
    T& entry(std::int64_t i, std::int64_t j) { return a_[i * n_all_ + j]; }

    // An isolated node is set, not scaled.
    void set_isolated(std::int64_t i) {
        entry(i, i) = T(1);
        mv_[i] = 1.0;
    }

    void scale_component(const Nodes& comp) {
        if (!block_finite(comp)) return by_interpreter(comp);
        MatrixXd A;
        if (!gather_active_rows(comp, A)) return by_interpreter(comp);

        for (std::size_t k = 0; k < comp.size(); ++k) loc_[comp[k]] = static_cast<std::int64_t>(k);
        const BlockShape shape = without_gil(comp.size(), [&] { return describe_block(comp); });
        const double shift = shape.lam * eps_;
        // An asymmetric block goes to the interpreter unless only its lower
        // triangle counts: projected, the lower triangle of R depends on the
        // basis, which only the interpreter's own reproduces; without SciPy
        // the plain inverse reads both triangles.
        if (!std::isfinite(shift) || (!shape.symmetric && (A.rows() > 0 || !lib_.cholesky)))
            return by_interpreter(comp);

        const Index n = static_cast<Index>(comp.size());
        MatrixXd rows(n, 0);
        if (A.rows() > 0 &&
            without_gil(comp.size(), [&] { return constraint_row_space(A, kNullspaceRtol, rows); }) >= n) {
            raise_full_rank(comp[0]);
        }

        VectorXd var;
        const Road road = variances(comp, shape, shift, rows, var);
        if (road == Road::interpreter) return by_interpreter(comp);
        write_back(comp, var, road);
    }

    // Blocks holding a NaN or an infinity: the interpreter's arithmetic
    // reports them.
    bool block_finite(const Nodes& comp) const {
        for (std::int64_t i : comp) {
            if (g_.nonfinite[static_cast<std::size_t>(i)]) return false;
        }
        return true;
    }

    // An infinite entry in an active constraint row leaves no meaningful
    // null space (the SVD of such rows never returns); refused before any
    // component is factorised.  Rows that cannot be read natively are left to
    // the interpreter road, which checks them itself.
    void refuse_infinite_rows(const std::vector<Nodes>& comps) {
        if (!constraints_.present()) return;
        for (const Nodes& comp : comps) {
            if (comp.size() < 2 || !constraints_.readable(comp.back())) continue;
            const bool refused = without_gil(comp.size(), [&] {
                for (py::ssize_t r = 0; r < constraints_.rows(); ++r) {
                    bool nan = false, inf = false;
                    for (std::int64_t j : comp) {
                        const double x = constraints_.at(r, j);
                        nan |= std::isnan(x);
                        inf |= std::isinf(x);
                    }
                    if (inf && !nan) return true;
                }
                return false;
            });
            if (refused) raise_infinite_constraint(comp[0]);
        }
    }

    // Active constraint rows, restricted to the component's columns: those
    // with a non-zero and no NaN there.  False sends the component to the
    // interpreter (rows it cannot read).
    bool gather_active_rows(const Nodes& comp, MatrixXd& A) {
        const Index n = static_cast<Index>(comp.size());
        A.resize(0, n);
        if (!constraints_.present()) return true;
        if (!constraints_.readable(comp.back())) return false;
        std::vector<py::ssize_t> keep;
        for (py::ssize_t r = 0; r < constraints_.rows(); ++r) {
            bool nan = false, nonzero = false;
            for (std::int64_t j : comp) {
                const double x = constraints_.at(r, j);
                nan |= std::isnan(x);
                nonzero |= x != 0.0;
            }
            if (!nan && nonzero) keep.push_back(r);
        }
        A.resize(static_cast<Index>(keep.size()), n);
        for (Index r = 0; r < A.rows(); ++r) {
            for (Index k = 0; k < n; ++k) A(r, k) = constraints_.at(keep[static_cast<std::size_t>(r)], comp[k]);
        }
        return true;
    }

    // Entry (i, j), i != j, from the graph's copy of the values: zero where
    // the graph has no edge.  The passes over a sparse block read these
    // instead of the n_all x n_all working copy, whose rows lie far apart.
    double off_diagonal(std::int64_t i, std::int64_t j) const {
        const auto first = g_.col.begin() + g_.ptr[i], last = g_.col.begin() + g_.ptr[i + 1];
        const auto it = std::lower_bound(first, last, j);
        return it != last && *it == j ? g_.val[static_cast<std::size_t>(it - g_.col.begin())] : 0.0;
    }

    // Symmetry, fill and largest diagonal entry of the block (loc_ marks its
    // nodes).
    BlockShape describe_block(const Nodes& comp) {
        BlockShape s;
        for (std::int64_t i : comp) {
            s.lam = std::max(s.lam, g_.diag[i]);
            for (std::int64_t p = g_.ptr[i]; p < g_.ptr[i + 1]; ++p) {
                const std::int64_t j = g_.col[p];
                if (loc_[j] < 0) continue;
                ++s.nnz;
                s.symmetric = s.symmetric && g_.val[p] == off_diagonal(j, i);
            }
        }
        return s;
    }

    // The variances before scaling: the sparse factorisation for large
    // sparse symmetric blocks when it vouches for its result, else the dense
    // one, else numpy's inverse.
    Road variances(const Nodes& comp, const BlockShape& shape, double shift, const MatrixXd& rows, VectorXd& var) {
        const Index n = static_cast<Index>(comp.size());
        bool singular = false;
        if (shape.symmetric && n >= kSparseMinNodes && static_cast<double>(shape.nnz) <= kSparseMaxDensity * n * n) {
            const SparseOutcome outcome =
                without_gil([&] { return sparse_variances(sparse_block(comp, shift), rows, var); });
            if (outcome == SparseOutcome::variances) return Road::sparse;
            singular = outcome == SparseOutcome::singular;
        }
        MatrixXd R, U;
        const DenseOutcome outcome = without_gil(comp.size(), [&] {
            MatrixXd M = dense_block(comp, shift);
            return dense_variances(M, rows, var, R, U, singular);
        });
        switch (outcome) {
            case DenseOutcome::variances:
                return Road::dense;
            case DenseOutcome::not_finite:
                // An overflowing reduced matrix: the factorisation's own
                // finiteness check (or the inverse) reports it.
                return Road::interpreter;
            case DenseOutcome::needs_inverse:
                break;
        }
        // Not positive definite, or a pivot zero to rounding: the plain
        // inverse, whose failure is numpy's LinAlgError.
        var = inverse_variances(R, U);
        return Road::dense;
    }

    // Compressed columns of the block, both triangles, jitter on the
    // diagonal, local numbering.
    SparseBlock sparse_block(const Nodes& comp, double shift) {
        const Index n = static_cast<Index>(comp.size());
        SparseBlock blk;
        blk.n = n;
        blk.colptr.assign(static_cast<std::size_t>(n) + 1, 0);
        for (Index k = 0; k < n; ++k) {
            const std::int64_t i = comp[k];
            bool diag_done = false;
            auto put_diag = [&] {
                blk.row.push_back(k);
                blk.val.push_back(g_.diag[i] + shift);
                diag_done = true;
            };
            for (std::int64_t p = g_.ptr[i]; p < g_.ptr[i + 1]; ++p) {
                const std::int64_t l = loc_[g_.col[p]];
                if (l < 0) continue;
                if (!diag_done && l > k) put_diag();
                blk.row.push_back(l);
                blk.val.push_back(g_.val[p]);
            }
            if (!diag_done) put_diag();
            blk.colptr[k + 1] = static_cast<SparseIndex>(blk.row.size());
        }
        return blk;
    }

    MatrixXd dense_block(const Nodes& comp, double shift) {
        const Index n = static_cast<Index>(comp.size());
        MatrixXd M(n, n);
        for (Index r = 0; r < n; ++r) {
            for (Index k = 0; k < n; ++k) M(r, k) = static_cast<double>(entry(comp[r], comp[k]));
            M(r, r) += shift;
        }
        return M;
    }

    VectorXd inverse_variances(const MatrixXd& R, const MatrixXd& U) {
        Array Rpy = new_array(npy_type::float64, {R.rows(), R.cols()});
        Eigen::Map<RowMajor>(Rpy.mutable_data_as<double>(), R.rows(), R.cols()) = R;
        Array Sinv = corvel::readable_array(lib_.np.attr("linalg").attr("inv")(Rpy), npy_type::float64);
        if (Sinv.ndim() != 2 || Sinv.shape(0) != R.rows() || Sinv.shape(1) != R.cols()) {
            throw py::value_error("numpy.linalg.inv returned an array of another shape");
        }
        const MatrixXd S = Eigen::Map<const RowMajor>(Sinv.data_as<double>(), R.rows(), R.cols());
        return without_gil(static_cast<std::size_t>(U.rows()), [&] { return rowwise_diag(U, S); });
    }

    // fac, the scaled block and the variances after scaling; variances
    // that are not all positive and finite take numpy's arithmetic (and
    // its warnings).
    void write_back(const Nodes& comp, const VectorXd& var, Road road) {
        const Index n = static_cast<Index>(comp.size());
        double fac = 0.0;
        const bool plain =
            var.allFinite() && (var.array() > 0.0).all() && std::isfinite(fac = std::exp(mean_log(var))) && fac > 0.0;
        if (!plain) {
            release(comp);
            Array comp_arr = index_array(comp);
            py::object ix = lib_.np.attr("ix_")(comp_arr, comp_arr);
            Array mvar = array_copy(var.data(), static_cast<Py_ssize_t>(n));
            python_finish(c_, Qd_, ix, Qd_[ix], comp_arr, mvar, marg_var_);
            return;
        }
        without_gil(comp.size(), [&] { scale_block(comp, var, fac, road); });
        release(comp);
    }

    void scale_block(const Nodes& comp, const VectorXd& var, double fac, Road road) {
        const Index n = static_cast<Index>(comp.size());
        // numpy multiplies a float32 block by the factor in float32.
        const T f = static_cast<T>(fac);
        if (road == Road::sparse) {
            // A finite factor leaves the block's zeros as they are.  The
            // entries are those the graph read: nothing else writes them.
            for (std::int64_t i : comp) {
                entry(i, i) = static_cast<T>(f * static_cast<T>(g_.diag[i]));
                for (std::int64_t p = g_.ptr[i]; p < g_.ptr[i + 1]; ++p) {
                    if (loc_[g_.col[p]] >= 0) entry(i, g_.col[p]) = static_cast<T>(f * static_cast<T>(g_.val[p]));
                }
            }
        } else {
            for (std::int64_t i : comp) {
                for (std::int64_t j : comp) entry(i, j) = static_cast<T>(f * entry(i, j));
            }
        }
        for (Index k = 0; k < n; ++k) mv_[comp[k]] = var[k] / fac;
    }

    void release(const Nodes& comp) {
        for (std::int64_t i : comp) loc_[i] = -1;
    }

    void by_interpreter(const Nodes& comp) {
        release(comp);
        python_component(c_, Qd_, index_array(comp), constr_, eps_, marg_var_);
    }

    const Call& c_;
    py::object Qd_;
    py::handle constr_;
    double eps_;
    const Libraries& lib_;
    ConstraintRows constraints_;
    RowGraph g_;
    std::int64_t n_all_ = 0;
    T* a_ = nullptr;
    Array marg_var_;
    double* mv_ = nullptr;
    std::vector<std::int64_t> loc_;  // local index of a node of the current component, else -1
};

bool is_sparse(py::handle Q, const Libraries& lib) {
    if (!lib.have_scipy) return false;
    return corvel::truthy(lib.sp.attr("isspmatrix")(Q)) || corvel::truthy(lib.sp.attr("issparse")(Q));
}

// numpy's type number of a working copy's element type.
template <class T>
constexpr int element_type = std::is_same_v<T, float> ? npy_type::float32 : npy_type::float64;

bool aligned_row_major(const Array& a) { return a.has_flags(npy_flag::aligned | npy_flag::c_contiguous); }

// A fresh array nobody else holds can serve as the working copy itself.
bool owned(py::handle x) {
    if (!corvel::is_exact_ndarray(x) || Py_REFCNT(x.ptr()) != 1) return false;
    Array a = py::reinterpret_borrow<Array>(x);
    return a.base() == nullptr && aligned_row_major(a) && a.writeable();
}

// An aligned, C-contiguous, writeable, square working copy of element type T.
template <class T>
bool native_copy(py::handle Qd) {
    if (!corvel::is_exact_ndarray(Qd)) return false;
    Array arr = py::reinterpret_borrow<Array>(Qd);
    return arr.ndim() == 2 && arr.shape(0) == arr.shape(1) && aligned_row_major(arr) && arr.writeable() &&
           arr.has_builtin_dtype(element_type<T>);
}

template <class T>
py::object scale_copy(const Call& c, py::object Qd, py::handle Q, bool sparse, py::handle constr, double eps,
                      const Libraries& lib) {
    Array arr = py::reinterpret_borrow<Array>(Qd);
    RowGraph g = graph_of<T>(Q, sparse, arr.data_as<T>(), arr.shape(0));
    return Scaling<T>(c, std::move(Qd), std::move(g), constr, eps, lib).run();
}

// Dense input: numpy's conversion (checked: aligned, row-major float64),
// used as the working copy when it is a new array; the caller's own array is
// copied in the pass that scans it.
py::object scale_dense(const Call& c, py::handle Q, py::handle constr, double eps, const Libraries& lib) {
    Array X = corvel::checked_asarray(lib.np, Q, float_type(), npy_type::float64);
    if (owned(X) && native_copy<double>(X)) return scale_copy<double>(c, std::move(X), Q, false, constr, eps, lib);
    if (X.ndim() == 2 && X.shape(0) == X.shape(1)) {
        const std::int64_t n = X.shape(0);
        Array Qd = new_array(npy_type::float64, {static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(n)});
        const auto* from = X.data_as<double>();
        double* to = Qd.mutable_data_as<double>();
        RowGraph g = without_gil([&] { return graph_from_dense(from, n, to); });
        return Scaling<double>(c, std::move(Qd), std::move(g), constr, eps, lib).run();
    }
    py::object Qd = as_float_if_integral(X.attr("copy")());
    return python_scaling(c, Qd, constr, eps);
}

}  // namespace

py::object native_scaling(const Call& c, py::handle Q, py::handle constr, double eps, const Libraries& lib) {
    if (!is_sparse(Q, lib)) return scale_dense(c, Q, constr, eps, lib);
    py::object Qd = Q.attr("toarray")();
    if (!owned(Qd)) Qd = Qd.attr("copy")();
    Qd = as_float_if_integral(Qd);
    if (native_copy<double>(Qd)) return scale_copy<double>(c, std::move(Qd), Q, true, constr, eps, lib);
    if (native_copy<float>(Qd)) return scale_copy<float>(c, std::move(Qd), Q, true, constr, eps, lib);
    return python_scaling(c, Qd, constr, eps);
}

}  // namespace corvel::gmrf
