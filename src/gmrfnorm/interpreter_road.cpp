/*
 * Scales each connected component of the working copy through interpreter objects. python_scaling
 * finds the components with the module's _connected_components_from_Q and refuses infinite active
 * constraint rows in every component before any block is touched. Then python_component handles
 * one component at a time: it adds a jitter of lam*eps to the block, projects it onto the null
 * space of the active constraint rows, inverts the reduced matrix and takes the variances.
 * python_finish scales the block by their geometric mean. Qd and marg_var are shared by all
 * components and are written in place, and np, math, la and the helpers are looked up as module
 * globals at each use.
 */
#include "gmrfnorm/interpreter_road.hpp"

#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"

#include <string>

namespace corvel::gmrf {

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// PyObject_RichCompare returns a new reference; steal_or_throw takes ownership of it, so the
// result is not increfed again.
py::object rich_compare(py::handle a, py::handle b, int op) {
    return corvel::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

Array index_array(const std::vector<std::int64_t>& v) {
    return array_copy(v.data(), static_cast<Py_ssize_t>(v.size()));
}

// Only numpy kinds b, i and u are converted to float; an object without a dtype, and float or
// complex arrays, come back unchanged.
py::object as_float_if_integral(py::object Qd) {
    py::object dtype = corvel::attr_or(Qd, "dtype", py::none());
    if (dtype.is_none()) return Qd;
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u") return Qd.attr("astype")(float_type());
    return Qd;
}

void raise_full_rank(std::int64_t first) {
    throw py::value_error(
        "the active constraints have full column rank on the connected component whose first node is " +
        std::to_string(first) + ": no free direction is left to scale");
}

void raise_infinite_constraint(std::int64_t first) {
    throw py::value_error(
        "constr['A'] must be finite: an active constraint row holds an infinite value on the "
        "connected component whose first node is " +
        std::to_string(first));
}

py::object python_components(const Call& c, py::object A) {
    const py::ssize_t n = py::cast<py::ssize_t>(A.attr("shape")[py::int_(0)]);
    py::object np = c.global("np");
    // NaN fails the comparison and so is no edge, while an infinity passes and is one; clearing
    // the diagonal keeps a node out of its own neighbour list from nonzero(B[u]).
    py::object B = rich_compare(np.attr("abs")(A), py::int_(0), Py_GT).attr("astype")(np.attr("int8"));
    np.attr("fill_diagonal")(B, 0);
    py::object seen = np.attr("zeros")(n, py::arg("dtype") = py::module_::import("builtins").attr("bool"));
    py::list comps;
    // Seeds go in increasing order, so components come out ordered by their smallest node.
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
        // Discovery order depends on the stack, so each component is sorted: found as [0, 5, 3],
        // it becomes int64 [0, 3, 5].
        py::object sorted = py::module_::import("builtins").attr("sorted")(nodes);
        comps.append(np.attr("array")(sorted, py::arg("dtype") = np.attr("int64")));
    }
    return comps;
}

namespace {

// A row stays when its absolute sum over the component's columns is greater than zero. A
// restricted row [0, 0] has sum 0 and is dropped, and a row with NaN has sum NaN, which fails the
// comparison and is also dropped. A row with an infinity has sum inf and stays, which is what
// refuse_infinite_rows looks for. With no constr, or with no usable A, the result is a 0 x n
// array, meaning unconstrained.
py::object active_constraint_rows(py::handle np, py::handle constr, py::handle comp, py::ssize_t n) {
    if (!constr.is_none()) {
        py::dict d = py::reinterpret_borrow<py::dict>(constr);
        if (d.contains("A") && !py::object(d["A"]).is_none()) {
            py::object A_full = corvel::numpy_asarray(np, d["A"], float_type());
            py::object Ac = A_full[py::make_tuple(py::slice(py::none(), py::none(), py::none()), comp)];
            py::object sums = np.attr("abs")(Ac).attr("sum")(py::arg("axis") = 1);
            py::object keep = np.attr("where")(rich_compare(sums, py::int_(0), Py_GT))[py::int_(0)];
            return Ac[py::make_tuple(keep, py::slice(py::none(), py::none(), py::none()))];
        }
    }
    return np.attr("zeros")(py::make_tuple(0, n), py::arg("dtype") = float_type());
}

}  // namespace

void refuse_infinite_rows(const Call& c, py::handle comps, py::handle constr) {
    if (constr.is_none()) return;
    py::object np = c.global("np");
    for (py::handle comp : comps) {
        const py::ssize_t n = py::len(comp);
        // Single nodes are set to 1 without constraints, so their rows are never checked.
        if (n < 2) continue;
        py::object A = active_constraint_rows(np, constr, comp, n);
        if (corvel::truthy(np.attr("isinf")(A).attr("any")()))
            raise_infinite_constraint(py::cast<std::int64_t>(comp[py::int_(0)]));
    }
}

void python_finish(const Call& c, py::handle Qd, py::handle ix, py::handle QQ, py::handle comp, py::handle mvar,
                   py::handle marg_var) {
    py::object np = c.global("np");
    // fac is the geometric mean: for mvar [2, 8], mean log is log 4 and fac is 4, so the variances
    // become [0.5, 2], whose geometric mean is 1.
    py::object mean = np.attr("mean")(np.attr("log")(mvar));
    py::object fac = c.global("math").attr("exp")(mean);
    py::object QQ_scaled = corvel::steal_or_throw(PyNumber_Multiply(fac.ptr(), QQ.ptr()));
    marg_var[comp] = corvel::steal_or_throw(PyNumber_TrueDivide(mvar.ptr(), fac.ptr()));
    // QQ came from fancy indexing and is a copy, so the scaled block must be assigned back through
    // Qd[ix].
    Qd[ix] = QQ_scaled;
}

void python_component(const Call& c, py::handle Qd, py::handle comp, py::handle constr, double eps,
                      py::handle marg_var) {
    py::object np = c.global("np");
    py::object ix = np.attr("ix_")(comp, comp);
    py::object QQ = Qd[ix];
    const py::ssize_t n = py::cast<py::ssize_t>(QQ.attr("shape")[py::int_(0)]);
    // A lone node is set to 1 with variance 1, with no jitter or factorisation.
    if (n == 1) {
        QQ[py::make_tuple(0, 0)] = py::float_(1.0);
        marg_var[comp] = py::float_(1.0);
        Qd[ix] = QQ;
        return;
    }
    py::object A = active_constraint_rows(np, constr, comp, n);
    py::object U = c.global("_nullspace")(A);
    py::tuple ushape = np.attr("shape")(U);
    // Zero null-space columns mean the constraints fix every direction of the component.
    if (ushape.size() == 2 && py::cast<py::ssize_t>(ushape[1]) == 0) {
        raise_full_rank(py::cast<std::int64_t>(comp[py::int_(0)]));
    }
    // lam is the largest diagonal entry; for example, lam 4 with eps 1e-8 adds 4e-8 to each
    // diagonal entry.
    const double lam =
        py::cast<double>(corvel::steal_or_throw(PyNumber_Float(np.attr("max")(np.attr("diag")(QQ)).ptr())));
    py::object jittered = corvel::steal_or_throw(PyNumber_Add(
        QQ.ptr(),
        corvel::steal_or_throw(PyNumber_Multiply(py::float_(lam * eps).ptr(), np.attr("eye")(n).ptr())).ptr()));
    // R = U^T (QQ + lam*eps*I) U is the precision restricted to the free directions.
    py::object R = corvel::steal_or_throw(PyNumber_MatrixMultiply(U.attr("T").ptr(), jittered.ptr()));
    R = corvel::steal_or_throw(PyNumber_MatrixMultiply(R.ptr(), U.ptr()));
    py::object Sinv;
    py::object la;
    // la is assigned only when HAVE_SCIPY is truthy, because of short-circuit evaluation.
    if (corvel::truthy(c.global("HAVE_SCIPY")) && !(la = c.global("la")).is_none()) {
        try {
            py::object cf = la.attr("cho_factor")(R, py::arg("lower") = true);
            Sinv = la.attr("cho_solve")(cf, np.attr("eye")(R.attr("shape")[py::int_(0)]));
        } catch (py::error_already_set& e) {
            // Only LinAlgError, for example a matrix that is not positive definite, falls back to
            // the plain inverse; any other error propagates.
            if (!e.matches(la.attr("LinAlgError"))) throw;
            Sinv = np.attr("linalg").attr("inv")(R);
        }
    } else {
        Sinv = np.attr("linalg").attr("inv")(R);
    }
    py::object mvar = c.global("_rowwise_diag_of_USUt")(U, Sinv);
    python_finish(c, Qd, ix, QQ, comp, mvar, marg_var);
}

// Every node lies in some component, so every entry of marg_var is written before the dict is
// returned.
py::object python_scaling(const Call& c, py::object Qd, py::handle constr, double eps) {
    py::object n_all = Qd.attr("shape")[py::int_(0)];
    py::list comps(c.global("_connected_components_from_Q")(Qd));
    refuse_infinite_rows(c, comps, constr);
    py::object marg_var = c.global("np").attr("zeros")(n_all, py::arg("dtype") = float_type());
    for (py::handle comp : comps) python_component(c, Qd, comp, constr, eps, marg_var);
    py::dict out;
    out["Q"] = Qd;
    out["var"] = marg_var;
    return out;
}

}  // namespace corvel::gmrf
