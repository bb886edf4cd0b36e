// Top-level arguments whose meaning depends on the likelihood: which
// families may carry `scale` and which values it may hold, and which may
// carry `E` at all.
#include "_safety/safety.hpp"

namespace corvel::safety {

namespace {

// The largest scale that xbinomial accepts: the double nearest to 1 + 1e-12.
constexpr double xbinomial_scale_bound = 1.000000000001;

}  // namespace

// The requested families decide everything here. When none of the seven families that may carry a
// scale is requested, a scale that is present is refused and an absent one passes. When at least
// one of them is requested, an absent scale passes and a present one is judged by one of two rules
// chosen below.
void enforce_scale_usage(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    const bool has_gaussian = requests(normalized, "gaussian");
    const bool has_xbinomial = requests(normalized, "xbinomial");
    const bool has_gamma = requests(normalized, "gamma");
    const bool has_beta = requests(normalized, "beta");
    const bool has_logistic = requests(normalized, "logistic");
    const bool has_t = requests(normalized, "t");
    const bool has_nbinomial = requests(normalized, "nbinomial");

    py::object scale = mapping_get(kwargs, "scale");
    if (!(has_gaussian || has_xbinomial || has_gamma || has_beta || has_logistic || has_t || has_nbinomial)) {
        if (!scale.is_none()) {
            refuse(c,
                   "corvel safety check: 'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, "
                   "logistic, or t likelihoods.");
        }
        return;
    }
    if (scale.is_none()) return;

    // Every entry is converted to float before either rule runs, so both rules and the xbinomial
    // bound see the same list.
    FloatValues values = as_float_values(c, "_normalize_positive_sequence", "scale", scale);
    // This group takes precedence over xbinomial, gamma and beta. With gaussian and xbinomial both
    // requested, the strict positive rule applies, and the early return means the xbinomial bound
    // is never tested. So [0.5, 2.0] passes.
    if (has_gaussian || has_logistic || has_t || has_nbinomial) {
        // An infinite scale means nothing: refused with the non-positive ones.
        Offending bad =
            offending_with_math(c, values, [](double v, auto& m) { return !(v > 0.0) || m.isnan(v) || v == INFINITY; });
        if (bad.any()) {
            refuse(c,
                   "corvel safety check: all entries in 'scale' must be strictly positive for "
                   "gaussian/logistic/t/nbinomial; found invalid values " +
                       float_list_text(bad) + ".");
        }
        return;
    }

    // +inf too, unless the above-1 rule of xbinomial names it.
    const bool refuse_infinity = !has_xbinomial;
    Offending bad = offending_with_math(c, values, [refuse_infinity](double v, auto& m) {
        // Zero passes here, unlike the rule above. Only negatives, NaN and (without xbinomial)
        // +inf are collected.
        return v < 0.0 || m.isnan(v) || (refuse_infinity && v == INFINITY);
    });
    if (bad.any()) {
        refuse(c, "corvel safety check: 'scale' must be non-negative for xbinomial/gamma/beta; found invalid values " +
                      float_list_text(bad) + ".");
    }
    // This bound test runs only after the non-negative test has found nothing or has refused. For
    // example, 1.0000000000005 passes, while 1.01 and inf are reported.
    if (has_xbinomial) {
        // Plain comparison with no `math` lookups. NaN never compares greater, so it cannot appear
        // in this list.
        Offending too_large = first_offending(values, [](double v) { return v > xbinomial_scale_bound; });
        if (too_large.any()) {
            refuse(c, "corvel safety check: 'scale' entries for xbinomial must be <= 1; found values above 1: " +
                          float_list_text(too_large) + ".");
        }
    }
}

// E passes whenever poisson or nbinomial is among the requested families, whatever else is
// requested. Otherwise only its presence is tested, never its values.
void enforce_exposure_usage(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    const bool has_poisson = requests(normalized, "poisson");
    const bool has_nbinomial = requests(normalized, "nbinomial");
    if (has_poisson || has_nbinomial) return;
    if (!mapping_get(kwargs, "E").is_none()) {
        refuse(c, "corvel safety check: 'E' (exposure) is only permitted for poisson or nbinomial likelihoods.");
    }
}

}  // namespace corvel::safety
