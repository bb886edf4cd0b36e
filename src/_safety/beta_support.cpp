// The beta response check: values in (0,1), or in [0,1] when the family block
// sets a censoring value.  Unlike the other support checks, a response that
// numpy cannot convert is refused at once; the plain path serves only a
// process without numpy.
#include "_safety/safety.hpp"

#include <cmath>

namespace corvel::safety {

namespace {

// control['family']['beta.censor.value'] is not None, each level read with
// its own get() and only when it is a dict.
bool censoring_enabled(const py::dict& kwargs) {
    py::object family_block = family_section(kwargs);
    return !family_block.is_none() && !mapping_get(family_block, "beta.censor.value").is_none();
}

// Array form: the masks or-ed together, without branches.
template <bool Closed>
bool array_outside(double v) {
    const bool nan = is_nan(v), inf = is_inf(v);
    const bool interval = Closed ? (v < 0.0) | (v > 1.0) : (v <= 0.0) | (v >= 1.0);
    return (!nan) & (inf | interval);
}

// Plain form: the module's math tests in order, stopping at the first that
// decides.
bool plain_outside(Math& m, double v, bool closed) {
    if (m.isnan(v)) return false;
    if (m.isinf(v)) return true;
    return closed ? !(0.0 <= v && v <= 1.0) : !(0.0 < v && v < 1.0);
}

}  // namespace

void enforce_beta_support(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    if (!requests(normalized, "beta")) return;
    const bool closed = censoring_enabled(kwargs);
    py::object response = response_values(c, kwargs);
    if (response.is_none()) return;

    py::object np = corvel::try_import("numpy");
    const bool array_path = !np.is_none();
    FloatValues values =
        refuse_on_error(c, "corvel safety check: could not interpret response values for beta likelihood.",
                        [&] { return array_path ? asarray_float64(np, response) : item_values(response); });

    Offending found;
    if (!array_path) {
        Math m(c);
        found = plain_offending(values, [&](double v) { return plain_outside(m, v, closed); });
    } else if (closed) {
        found = first_offending(values, [](double v) { return array_outside<true>(v); });
    } else {
        found = first_offending(values, [](double v) { return array_outside<false>(v); });
    }
    if (!found.any()) return;

    // The interval and the censoring state are filled in before the values
    // are appended: a value's printed form may hold braces of its own.
    refuse(c, std::string("corvel safety check: beta likelihood requires response values in ") +
                  (closed ? "[0,1]" : "(0,1)") + " when censoring " + (closed ? "enabled" : "disabled") +
                  "; found invalid values (showing up to 5): " +
                  (array_path ? numpy_array_text(found) : float_list_text(found)));
}

}  // namespace corvel::safety
