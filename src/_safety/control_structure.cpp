// The shape of the request's `control` dictionary: its sections, their keys,
// the few engine choices the gate constrains, the gamma link block, and the
// output flags of control['compute'].  Nothing here changes the dictionary.
#include "_safety/safety.hpp"

namespace corvel::safety {

namespace {

// Any key of control outside this list is refused before a section is read; of the allowed
// sections, only family, predictor, vesk and compute are looked into here, and the rest pass with
// any value.
const std::initializer_list<const char*> allowed_top = {
    "family",  "predictor", "compute",  "vesk",    "fixed",  "mode",  "expert", "hazard",
    "lincomb", "update",    "lp_scale", "pardiso", "stiles", "taucs", "numa",   "only_hyperparam",
};
// Both spellings of the integration strategy are accepted as keys; check_vesk_section reads the
// dotted one first.
const std::initializer_list<const char*> allowed_vesk_keys = {
    "strategy", "int.strategy", "int_strategy", "control_vb", "adaptive_max",
};
// Only strategy and hessian_strategy have their values checked; the other keys pass with any
// value.
const std::initializer_list<const char*> allowed_vb_keys = {
    "enable", "strategy", "iter_max", "hessian_update", "hessian_strategy", "verbose", "f_enable_limit", "emergency",
};
// Compared after normalized_name and a swap of '_' for '.', so 'simplified_laplace' is looked up
// as 'simplified.laplace'.
const std::initializer_list<const char*> strategy_choices = {
    "auto", "gaussian", "simplified.laplace", "laplace", "adaptive",
};
// Also matched after the '_' to '.' swap: 'user_std' is looked up as 'user.std'.
const std::initializer_list<const char*> int_strategy_choices = {
    "auto", "ccd", "grid", "eb", "user", "user.std",
};
// These are matched after normalized_name only, with no '_' swap.
const std::initializer_list<const char*> vb_strategy_choices = {"mean", "variance"};
const std::initializer_list<const char*> vb_hessian_choices = {"default", "full", "partial", "diagonal"};
// With gammasurv requested, any of these three models passes; only 'quantile' then needs a
// quantile value.
const std::initializer_list<const char*> gammasurv_links = {"log", "neglog", "quantile"};

const std::initializer_list<const char*> allowed_compute_keys = {
    "config", "dic", "cpo", "mlik", "return_marginals", "waic", "po",
};

// `value_a or value_b` as the interpreter evaluates it.
py::object first_true(py::handle mapping, const char* key, const char* fallback_key) {
    // A falsy first value falls through, and the fallback's value is returned even when it is
    // falsy too: {'control.link': {}} alone gives the result for the absent 'control_link'.
    py::object value = mapping_get(mapping, key);
    if (corvel::truthy(value)) return value;
    return mapping_get(mapping, fallback_key);
}

// control['family']['control.link'], held against the families of the call.
void validate_control_link(const Call& c, const py::tuple& families, py::handle block) {
    // The family test comes before the block's form, so with only gaussian requested even a
    // malformed link block is refused with this message.
    if (!requests_any(families, {"gamma", "gammasurv"})) {
        refuse(c, "corvel safety check: control.link is only allowed for gamma likelihoods.");
    }
    if (!PyDict_Check(block.ptr())) refuse(c, "corvel safety check: control.link configuration must be a dict.");
    py::object model = mapping_get(block, "model");
    if (model.is_none()) refuse(c, "corvel safety check: control.link['model'] must be specified.");
    py::object model_norm = normalized_name(model);

    // When gamma and gammasurv are both requested this branch wins, so 'log' and 'neglog' pass
    // even though gamma alone allows only 'quantile'.
    if (requests(families, "gammasurv")) {
        if (!equals_any(model_norm, gammasurv_links)) {
            refuse(c,
                   "corvel safety check: only 'log', 'neglog', or 'quantile' control.link model is allowed for "
                   "gammasurv.");
        }
        // 'log' and 'neglog' end the check here, and any quantile key they carry is not read.
        if (!equals(model_norm, "quantile")) return;
    } else if (!equals(model_norm, "quantile")) {
        refuse(c, "corvel safety check: only 'quantile' control.link model is allowed for gamma.");
    }

    py::object quantile = mapping_get(block, "quantile");
    if (quantile.is_none()) {
        refuse(c, "corvel safety check: control.link['quantile'] must be provided when model='quantile'.");
    }
    // A value float_value cannot convert, such as a non-numeric string, ends in the 'numeric'
    // refusal.
    const double q =
        refuse_on_error(c, "corvel safety check: quantile must be numeric.", [&] { return float_value(quantile); });
    // Both ends are open and NaN fails both comparisons: q = 0.5 passes, while 0, 1 and NaN are
    // refused.
    if (!(0.0 < q && q < 1.0)) refuse(c, "corvel safety check: quantile must be in (0,1).");
}

// The link block handed to the validator must be exactly a dict (None
// passes this hand-over test).
void hand_over_link(const Call& c, const py::tuple& families, py::handle block) {
    corvel::require_result(block, &PyDict_Type);
    validate_control_link(c, families, block);
}

// The engine choice `value` of control['vesk'][name], read with '_' as '.'.
void normalize_choice(const Call& c, const char* name, py::handle value, const py::set& allowed) {
    const std::string key = name;
    // A value for which normalized_name or replace raises is refused as not a string.
    py::object normalized = refuse_on_error(c, "corvel safety check: control['vesk']['" + key + "'] must be a string.",
                                            [&] { return normalized_name(value).attr("replace")("_", "."); });
    // The refusal lists the allowed set sorted and shows the value as given, not its normalised
    // form.
    if (!corvel::contains(allowed, normalized)) {
        refuse(c, "corvel safety check: control['vesk']['" + key + "'] must be one of " + sorted_joined(allowed) +
                      "; got '" + shown(value) + "'.");
    }
}

void check_family_section(const Call& c, const py::tuple& families, py::handle control) {
    py::object family_block = mapping_get(control, "family");
    if (family_block.is_none()) return;
    if (!PyDict_Check(family_block.ptr())) refuse(c, "corvel safety check: control['family'] must be a dict.");
    // A truthy 'control.link' shadows 'control_link'; the chosen block is handed over only when it
    // is not None.
    py::object link_conf = first_true(family_block, "control.link", "control_link");
    if (!link_conf.is_none()) hand_over_link(c, families, link_conf);
}

void check_predictor_section(const Call& c, const py::tuple& families, py::handle predictor_block) {
    if (!PyDict_Check(predictor_block.ptr())) {
        refuse(c, "corvel safety check: control['predictor'] must be a dict.");
    }
    py::set allowed_predictor = text_set({"compute", "link"});
    // Presence of either key starts validation, unlike the family section: a block of None still
    // reaches validate_control_link, which refuses it.
    if (mapping_has(predictor_block, "control.link") || mapping_has(predictor_block, "control_link")) {
        py::object link_conf = mapping_get(predictor_block, "control.link");
        const bool dotted = corvel::truthy(link_conf);
        if (!dotted) link_conf = mapping_get(predictor_block, "control_link");
        hand_over_link(c, families, link_conf);
        // Only the spelling whose block was validated counts as a known key.
        allowed_predictor.add(py::str("control.link"));
        // For a truthy 'control.link' alongside a 'control_link' key, only 'control.link' is
        // added, so 'control_link' is then refused as an unsupported key.
        if (!dotted) allowed_predictor.add(py::str("control_link"));
    }
    py::list extra_pred = keys_outside(predictor_block, allowed_predictor);
    if (!extra_pred.empty()) {
        refuse(c, "corvel safety check: unsupported keys in control['predictor']: " + sorted_joined(extra_pred) + ".");
    }
    // Only the objects True and False pass here: 1 or 0 is refused, though control['compute']
    // accepts them.
    if (mapping_has(predictor_block, "compute")) {
        py::object compute = mapping_get(predictor_block, "compute");
        if (compute.ptr() != Py_True && compute.ptr() != Py_False) {
            refuse(c, "corvel safety check: control['predictor']['compute'] must be True/False.");
        }
    }
}

void check_control_vb(const Call& c, py::handle control_vb) {
    if (!PyDict_Check(control_vb.ptr()))
        refuse(c, "corvel safety check: control['vesk']['control_vb'] must be a dict.");
    // The refusal names the allowed keys sorted, then the extra ones.
    py::list extra_vb = keys_outside(control_vb, allowed_vb_keys);
    if (!extra_vb.empty()) {
        refuse(c, "corvel safety check: control['vesk']['control_vb'] supports only " +
                      sorted_joined(text_set(allowed_vb_keys)) + " keys; found " + sorted_joined(extra_vb) + ".");
    }
    py::object vb_strategy = mapping_get(control_vb, "strategy");
    // A None strategy skips the test; otherwise the normalised name must be one of the two choices
    // exactly, with no '_' swap.
    if (!vb_strategy.is_none() && !equals_any(normalized_name(vb_strategy), vb_strategy_choices)) {
        refuse(c, "corvel safety check: control['vesk']['control_vb']['strategy'] must be 'mean' or 'variance'; got '" +
                      shown(vb_strategy) + "'.");
    }
    py::object vb_hessian = mapping_get(control_vb, "hessian_strategy");
    if (!vb_hessian.is_none() && !equals_any(normalized_name(vb_hessian), vb_hessian_choices)) {
        refuse(c,
               "corvel safety check: control['vesk']['control_vb']['hessian_strategy'] must be one of 'default', "
               "'full', 'partial', 'diagonal'; got '" +
                   shown(vb_hessian) + "'.");
    }
}

void check_vesk_section(const Call& c, py::handle vesk_block) {
    if (!PyDict_Check(vesk_block.ptr()))
        refuse(c, "corvel safety check: control['vesk'] must be a dict when provided.");
    py::list extra_vesk = keys_outside(vesk_block, allowed_vesk_keys);
    if (!extra_vesk.empty()) {
        refuse(c, "corvel safety check: control['vesk'] currently supports only " +
                      sorted_joined(text_set(allowed_vesk_keys)) + " overrides; found " + sorted_joined(extra_vesk) +
                      ".");
    }
    // control_vb is checked before the strategies, so its refusal wins when both are wrong.
    py::object control_vb = mapping_get(vesk_block, "control_vb");
    if (!control_vb.is_none()) check_control_vb(c, control_vb);

    py::object strategy_val = mapping_get(vesk_block, "strategy");
    if (!strategy_val.is_none()) normalize_choice(c, "strategy", strategy_val, text_set(strategy_choices));

    // The underscore spelling is read only when the dotted one holds nothing.
    py::object int_strategy_val = mapping_get(vesk_block, "int.strategy");
    if (int_strategy_val.is_none() && mapping_has(vesk_block, "int_strategy")) {
        int_strategy_val = mapping_get(vesk_block, "int_strategy");
    }
    if (!int_strategy_val.is_none()) {
        // Either spelling is reported under the name 'int.strategy' in the refusal.
        normalize_choice(c, "int.strategy", int_strategy_val, text_set(int_strategy_choices));
    }
}

// A compute flag: True, False, or an int equal to 0 or 1.
bool is_flag(py::handle value) {
    PyObject* v = value.ptr();
    // True and False are accepted by identity first; bool, an int subclass, would otherwise reach
    // the comparison path below.
    if (v == Py_True || v == Py_False) return true;
    // Floats are not flags even when equal to 0 or 1: 1.0 returns false here.
    if (!PyLong_Check(v)) return false;
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // An exact int too large for a long sets overflow and is not a flag: 10**30 returns false
        // instead of raising.
        const long n = PyLong_AsLongAndOverflow(v, &overflow);
        // -1 is also a real value, so only the error indicator tells a failed read from the number
        // -1.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow == 0 && (n == 0 || n == 1);
    }
    // An int subclass compares as it defines.
    return corvel::compare(value, py::int_(0), Py_EQ) || corvel::compare(value, py::int_(1), Py_EQ);
}

}  // namespace

void enforce_control_structure(const Call& c, const py::dict& kwargs, const py::tuple& families) {
    py::object control = mapping_get(kwargs, "control");
    if (control.is_none()) return;
    if (!PyDict_Check(control.ptr())) refuse(c, "corvel safety check: 'control' must be a dict when provided.");
    py::list extra = keys_outside(control, allowed_top);
    // Unknown top-level keys are refused before any section is read.
    if (!extra.empty()) refuse(c, "corvel safety check: unsupported keys in 'control': " + sorted_joined(extra) + ".");

    // Sections are checked in the order family, predictor, vesk, and the first refusal ends the
    // call.
    check_family_section(c, families, control);

    py::object predictor_block = mapping_get(control, "predictor");
    if (!predictor_block.is_none()) check_predictor_section(c, families, predictor_block);

    py::object vesk_block = mapping_get(control, "vesk");
    if (!vesk_block.is_none()) check_vesk_section(c, vesk_block);
}

void enforce_compute_section(const Call& c, const py::dict& kwargs) {
    py::object control = control_section(kwargs);
    if (control.is_none()) return;
    py::object compute = mapping_get(control, "compute");
    if (compute.is_none()) return;
    if (!PyDict_Check(compute.ptr())) refuse(c, "corvel safety check: control['compute'] must be a dict if provided.");
    py::list extra = keys_outside(compute, allowed_compute_keys);
    if (!extra.empty()) {
        refuse(c, "corvel safety check: unsupported keys in control['compute']: " + sorted_joined(extra) +
                      ". Allowed: " + sorted_joined(text_set(allowed_compute_keys)) + ".");
    }
    // Keys are visited in allowed_compute_keys order, so with several bad flags the first of
    // config, dic, cpo and so on is reported.
    for (const char* key : allowed_compute_keys) {
        if (!mapping_has(compute, key)) continue;
        // A key present with a value of None is refused here rather than skipped, as are floats
        // and strings.
        if (!is_flag(compute[py::str(key)])) {
            refuse(c, std::string("corvel safety check: control['compute']['") + key + "'] must be boolean.");
        }
    }
}

}  // namespace corvel::safety
