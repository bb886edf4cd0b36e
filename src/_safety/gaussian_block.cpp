// The gaussian family block: only hyperparameter overrides, priors loggamma
// and pc.prec, the offset precision kept read-only, and two positive finite
// loggamma parameters.  The block is read, never rewritten.
#include "_safety/safety.hpp"

#include <initializer_list>

namespace corvel::safety {

namespace {

// A gaussian family block may hold only 'hyper'; validate_gaussian_family_block refuses any other
// top-level key and names each one in its message.
const std::initializer_list<const char*> allowed_top_keys = {"hyper"};
// The keys one gaussian hyper entry may carry. 'to_theta' and 'from_theta' are absent, although
// holds_base_field in hyper_entries.cpp treats them as entry fields, so a gaussian entry carrying
// them is refused.
const std::initializer_list<const char*> allowed_hyper_keys = {"prior", "param", "initial", "fixed", "id"};
// The priors an entry may name (besides 'none' for the offset precision).
const std::initializer_list<const char*> allowed_priors = {"loggamma", "pc.prec"};
// The families for which requested_family_block hands enforce_gaussian_hyperstructure a block to
// check.
constexpr const char* runs_for[] = {"gaussian"};

// Checks one hyper entry in this order: that it is a dict, its keys, its prior name, the
// offset-precision rules, then the loggamma parameters.
void validate_entry(const Call& c, py::handle entry) {
    // PyDict_Check also accepts dict subclasses.
    if (!PyDict_Check(entry.ptr())) {
        refuse(c, "corvel safety check: entries within control['family']['hyper'] must be dicts.");
    }
    // keys_outside lists each disallowed key once, and sorted_joined puts them into the message.
    py::list extra = keys_outside(entry, allowed_hyper_keys);
    if (!extra.empty()) {
        refuse(c,
               "corvel safety check: unsupported keys in gaussian hyper specification: " + sorted_joined(extra) + ".");
    }

    // A missing 'prior' reads as None. prior_norm then stays null, which skips the prior-name
    // test, the precoffset prior test and the loggamma test.
    py::object prior = mapping_get(entry, "prior");
    // A missing id defaults to the empty text, so only an entry whose normalised id is
    // 'precoffset' gets the read-only rules.
    py::object entry_id = normalized_name(mapping_get(entry, "id", py::str("")));
    const bool precoffset = equals(entry_id, "precoffset");

    // Stays a null object while no prior is given; the `prior_norm &&` tests below depend on that.
    py::object prior_norm;
    if (!prior.is_none()) {
        prior_norm = normalized_name(prior);
        // 'none' passes only for the offset precision; for example prior 'none' with id 'prec' is
        // refused here.
        const bool allowed = equals_any(prior_norm, allowed_priors) || (precoffset && equals(prior_norm, "none"));
        if (!allowed) {
            refuse(c, "corvel safety check: unsupported prior '" + shown(prior) +
                          "' for gaussian; allowed: " + sorted_joined(text_set(allowed_priors)) + ".");
        }
    }

    if (precoffset) {
        // A precoffset entry whose prior passed the allow-list as 'loggamma' or 'pc.prec' is still
        // refused here.
        if (prior_norm && !equals(prior_norm, "none")) {
            refuse(c, "corvel safety check: gaussian 'precoffset' prior is read-only (must remain 'none').");
        }
        // Any falsy 'param', such as an empty list or 0, passes.
        if (corvel::truthy(mapping_get(entry, "param"))) {
            refuse(c, "corvel safety check: gaussian 'precoffset' does not accept custom 'param'.");
        }
        // An absent 'fixed' is accepted; only an explicit falsy value such as False or 0 is
        // refused.
        if (mapping_has(entry, "fixed") && !corvel::truthy(mapping_get(entry, "fixed"))) {
            refuse(c, "corvel safety check: gaussian 'precoffset' must stay 'fixed = True'.");
        }
    }

    // Only loggamma parameters are read; a 'pc.prec' entry's 'param' goes unchecked.
    if (prior_norm && equals(prior_norm, "loggamma")) {
        py::object params = mapping_get(entry, "param");
        // A missing 'param' yields an empty list, which fails the size test below, so loggamma
        // needs two explicit values.
        FloatValues vals = params.is_none() ? FloatValues() : as_float_values(c, "_as_float_list", "param", params);
        Math math(c);
        // For example [1.0, 0.01] passes; [1.0] fails on its size, [1.0, 0.0] on positivity, and
        // [1.0, inf] on finiteness. NaN fails the `> 0.0` comparison.
        bool valid = vals.size() == 2;
        for (std::size_t i = 0; valid && i < vals.size(); ++i) valid = vals[i] > 0.0 && math.isfinite(vals[i]);
        if (!valid) refuse(c, "corvel safety check: loggamma prior requires two positive parameters (shape, rate).");
    }
}

}  // namespace

// Checks the top-level keys, then that 'hyper' is a list or tuple, then each entry in turn.
void validate_gaussian_family_block(const Call& c, const py::dict& family_block) {
    py::list extra_keys = keys_outside(family_block, allowed_top_keys);
    if (!extra_keys.empty()) {
        refuse(c, "corvel safety check: unsupported keys in control['family'] for gaussian: " +
                      sorted_joined(extra_keys) + ".");
    }

    // A missing 'hyper', or any falsy one such as None, {} or "", becomes an empty list, so a
    // block without overrides passes.
    py::object hyper_list = mapping_get(family_block, "hyper", py::list());
    if (!corvel::truthy(hyper_list)) hyper_list = py::list();
    // A non-empty dict of entries is refused here; this check accepts only a list or tuple of
    // entries.
    if (!PyList_Check(hyper_list.ptr()) && !PyTuple_Check(hyper_list.ptr())) {
        refuse(c, "corvel safety check: control['family']['hyper'] must be a list of dicts.");
    }
    for (py::handle entry : paced(hyper_list)) validate_entry(c, entry);
}

// The gate's gaussian step. It finds the block for a gaussian request and validates it; it never
// rewrites the block.
void enforce_gaussian_hyperstructure(const Call& c, const py::dict& kwargs, py::handle families) {
    py::object family_block = requested_family_block(c, kwargs, families, runs_for);
    // A None block leaves nothing to check.
    if (family_block.is_none()) return;

    // Goes through the module function `_validate_gaussian_family_block`, whose row in module.cpp
    // requires an exact dict before the native body runs.
    c.call("_validate_gaussian_family_block", family_block);
}

}  // namespace corvel::safety
