// corvel.gmrfnorm: per-component scaling of a GMRF precision matrix to unit
// geometric-mean marginal variance under optional linear constraints.
#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/module.hpp"
#include "common/pyutil.hpp"
#include "gmrfnorm/scaling.hpp"
#include "gmrfnorm/supernodal.hpp"

#include <vector>

namespace py = pybind11;
using corvel::arg;
using corvel::Call;
using corvel::Type;

namespace {

// Type strings shown in the generated signatures.
const char* const kQ = "Union[np.ndarray, 'sp.spmatrix']";
const char* const kConstr = "Optional[Dict[str, np.ndarray]]";

const char* const kInternalDoc =
    "\n"
    "    Python version of vesk.scale.model.internal(Q, constr, eps)\n"
    "    Returns: dict(Q=<scaled dense Q>, var=<per-node marginal variances after scaling>)\n"
    "    The scaling makes the geometric mean of the marg. variances = 1 **in each connected component**.\n"
    "    ";
const char* const kScaleDoc =
    "\n"
    "    Python version of vesk.scale.model(Q, constr, eps) \u2192 returns scaled Q (dense ndarray).\n"
    "    ";
const char* const kComponentsDoc =
    "\n"
    "    Build an undirected graph from the sparsity pattern of Q (off-diagonals).\n"
    "    Return a list of node-index arrays, one per connected component.\n"
    "    ";
const char* const kNullspaceDoc =
    "\n"
    "    Orthonormal basis (columns) for the nullspace of A (rows are constraints).\n"
    "    If A is empty, return I.\n"
    "    ";
const char* const kRowwiseDoc = "diag(U S U^T) with S=Sinv given explicitly.";

// math.sqrt(np.finfo(float).eps), evaluated where each entry point is defined.
py::object default_eps(py::module_& m) {
    // This is about 1.49e-8 for float64, and it is computed once, when each entry point is
    // defined.
    return m.attr("math").attr("sqrt")(m.attr("np").attr("finfo")(corvel::float_type()).attr("eps"));
}

// The parameters of both entry points; eps is checked before constr.
std::vector<corvel::Param> entry_params(py::module_& m) {
    // constr must be a dict or None, and eps must be real.
    return {arg("Q", kQ), arg("constr", py::none(), kConstr).is(Type::dict),
            arg("eps", default_eps(m), "float").is(Type::real)};
}

}  // namespace

CORVEL_MODULE(gmrfnorm, m) {
    m.attr("__doc__") = py::none();
    m.attr("math") = py::module_::import("math");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    // One guard for both SciPy modules: either missing leaves both None.
    py::object sp = corvel::try_import("scipy.sparse");
    // scipy.linalg is tried only after scipy.sparse imports, and if it fails sp is reset to None,
    // so HAVE_SCIPY is true only when both are present.
    py::object la = sp.is_none() ? py::object(py::none()) : corvel::try_import("scipy.linalg");
    if (la.is_none()) sp = py::none();
    m.attr("sp") = sp;
    m.attr("la") = la;
    m.attr("HAVE_SCIPY") = py::bool_(!la.is_none());
    // Runs after np, sp, la and HAVE_SCIPY are set on the module.
    corvel::gmrf::remember_originals(m);
    // Which build of the dense kernels runs here; asking at import reads the
    // environment's override once, under the GIL.
    m.attr("_KERNELS") = corvel::gmrf::kernel_build();

    // The underscore helpers are the names the interpreter road reaches through module globals, so
    // rebinding one changes what that road calls.
    corvel::def(m, {"_to_dense", std::nullopt, {arg("Q", kQ)}, "np.ndarray"},
                [](const Call& c) { return corvel::gmrf::to_dense(c, c["Q"]); });
    corvel::def(m, {"_connected_components_from_Q", kComponentsDoc, {arg("Q", kQ)}, "List[np.ndarray]"},
                [](const Call& c) { return corvel::gmrf::connected_components_from_Q(c, c["Q"]); });
    // rtol defaults to 1e-12, the same value the native road uses for its null space.
    corvel::def(m,
                {"_nullspace",
                 kNullspaceDoc,
                 {arg("A", "np.ndarray"), arg("rtol", py::float_(1e-12), "float").is(Type::real)},
                 "np.ndarray"},
                [](const Call& c) { return corvel::gmrf::nullspace(c, c["A"], c.real("rtol")); });
    corvel::def(
        m, {"_rowwise_diag_of_USUt", kRowwiseDoc, {arg("U", "np.ndarray"), arg("Sinv", "np.ndarray")}, "np.ndarray"},
        [](const Call& c) { return corvel::gmrf::rowwise_diag_of_USUt(c, c["U"], c["Sinv"]); });
    corvel::def(m, {"gmrfnorm_internal", kInternalDoc, entry_params(m), "Dict[str, object]", {"eps"}},
                [](const Call& c) { return corvel::gmrf::gmrfnorm_internal(c, c["Q"], c["constr"], c.real("eps")); });
    // The module's current gmrfnorm_internal is looked up at call time, so a rebound one is what
    // runs; only its "Q" entry is returned.
    corvel::def(m, {"gmrfnorm", kScaleDoc, entry_params(m), kQ, {"eps"}}, [](const Call& c) -> py::object {
        py::object res = c.global("gmrfnorm_internal")(py::arg("Q") = c["Q"], py::arg("constr") = c["constr"],
                                                       py::arg("eps") = c["eps"]);
        return res[py::str("Q")];
    });
}
