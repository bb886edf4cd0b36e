// Hyperparameter blocks of random-effect terms: a list of elements, or a
// dictionary by semantic name (prec, rho, ...) or position (theta1, ...),
// checked against the model's hyperparameters and stored as a new list of
// plain dictionaries in the model's positional order.
#include "_safety/safety.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel::safety {

namespace {

// Per model: how many elements a block may have (inclusive bounds) and the
// semantic names of its positions (1-based), in the order the messages list
// them.  A model without a row takes exactly one element and positional
// names only.
struct HyperRow {
    const char* model;
    long min_count;
    long max_count;
    std::vector<std::pair<const char*, long>> names;
};

const std::vector<HyperRow>& hyper_rows() {
    static const std::vector<HyperRow> rows = {
        {"iid", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"clinear", 1, 1, {{"beta", 1}, {"b", 1}}},
        {"z", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"generic0", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"generic1", 2, 2, {{"prec", 1}, {"precision", 1}, {"beta", 2}, {"b", 2}}},
        {"generic2", 2, 2, {{"prec", 1}, {"precision", 1}, {"prec.random", 2}}},
        {"iidkd", 1, 299, {}},
        {"rw1", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"rw2", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"seasonal", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"ar1", 1, 3, {{"prec", 1}, {"precision", 1}, {"rho", 2}, {"mean", 3}}},
        {"ar",
         1,
         11,
         {{"prec", 1},
          {"precision", 1},
          {"pacf1", 2},
          {"pacf2", 3},
          {"pacf3", 4},
          {"pacf4", 5},
          {"pacf5", 6},
          {"pacf6", 7},
          {"pacf7", 8},
          {"pacf8", 9},
          {"pacf9", 10},
          {"pacf10", 11}}},
        {"besag", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"bym2", 1, 2, {{"prec", 1}, {"precision", 1}, {"phi", 2}}},
        // Models that the allowed-model test refuses before a block is read.
        {"generic", 1, 1, {{"prec", 1}, {"precision", 1}}},
        {"bym", 2, 2, {{"prec", 1}, {"precision", 1}, {"prec.iid", 2}}},
    };
    return rows;
}

const HyperRow& hyper_row(const std::string& model) {
    static const HyperRow one_element{"", 1, 1, {}};
    for (const HyperRow& row : hyper_rows()) {
        if (model == row.model) return row;
    }
    return one_element;
}

// Keys an element may hold.
const char* const element_keys[] = {"prior", "param", "initial", "fixed"};

struct Context {
    const Call& c;
    py::handle model_name;
    const HyperRow& row;
    py::dict name_map;  // semantic name -> position
};

std::string names_list(const HyperRow& row) {
    if (row.names.empty()) return "'theta1'";
    std::string out;
    for (const auto& [name, position] : row.names) {
        if (!out.empty()) out += ", ";
        out += std::string("'") + name + "'";
    }
    return out;
}

[[noreturn]] void refuse_unknown_key(const Context& ctx, py::handle key,
                                     const py::error_already_set* handled = nullptr) {
    const std::string message = "corvel safety check: " + shown(ctx.model_name) + " model 'hyper' has unknown key '" +
                                shown(key) + "'. Use semantic names like " + names_list(ctx.row) +
                                " or positional names like 'theta1', 'theta2', etc.";
    if (handled != nullptr) refuse_during(ctx.c, message, *handled);
    refuse(ctx.c, message);
}

py::object lowered(py::handle key) { return key.attr("lower")(); }

// The position a semantic name gives, if the key is one.
std::optional<py::object> semantic_position(const Context& ctx, const py::object& key_lower) {
    PyObject* v = PyDict_GetItemWithError(ctx.name_map.ptr(), key_lower.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool positional_name(const py::object& key_lower) { return truthy(key_lower.attr("startswith")("theta")); }

// "theta" alone is position 1, "theta<int>" that integer; ValueError when
// the text after "theta" is not an integer.
py::object theta_position(const py::object& key_lower) {
    py::object suffix = corvel::steal_or_throw(PySequence_GetSlice(key_lower.ptr(), 5, PY_SSIZE_T_MAX));
    if (!truthy(suffix)) return py::int_(1);
    return corvel::steal_or_throw(PyNumber_Long(suffix.ptr()));
}

// The position a block key names: its semantic name's, or N for thetaN.
// `unnamed` decides a key that names none (null) or whose number int()
// cannot read (the ValueError, while it is handled); nullopt skips the key.
template <class Unnamed>
std::optional<py::object> key_position(const Context& ctx, const py::object& key_lower, Unnamed unnamed) {
    if (std::optional<py::object> semantic = semantic_position(ctx, key_lower)) return semantic;
    if (!positional_name(key_lower)) return unnamed(nullptr);
    try {
        return theta_position(key_lower);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return unnamed(&e);
    }
}

// A dictionary block spread over its positions: a list of `max_theta`
// slots, those that no key names left as empty dictionaries.
struct Spread {
    py::object list;      // the slots, when the count can be right
    py::object too_many;  // else the number of slots, which the count refuses
};

Spread spread_by_name(const Context& ctx, const py::object& block) {
    py::object max_theta = py::int_(0);
    for (py::handle key : paced(block)) {
        std::optional<py::object> position =
            key_position(ctx, lowered(key), [](const py::error_already_set*) { return std::optional<py::object>(); });
        if (position && corvel::compare(*position, max_theta, Py_GT)) max_theta = *position;
    }

    // A block naming a position beyond the model's count is refused by the
    // count whatever its slots hold, so they are only made when they can be
    // right (a key such as theta1000000000 must not allocate).
    const bool fits = !greater(max_theta, ctx.row.max_count);
    py::list slots;
    if (fits) {
        const long n = max_theta.cast<long>();
        for (long i = 0; i < n; ++i) slots.append(py::dict());
    }

    for (py::handle pair : paced(block.attr("items")())) {
        auto [key, value] = unpack_pair(pair);
        // key reaches the lambda through an init-capture: Clang before 16
        // cannot capture a structured binding.
        py::object position = *key_position(
            ctx, lowered(key), [&ctx, &key = key](const py::error_already_set* e) -> std::optional<py::object> {
                refuse_unknown_key(ctx, key, e);
            });
        if (less(position, 1) || corvel::compare(position, max_theta, Py_GT)) {
            refuse(ctx.c, "corvel safety check: " + shown(ctx.model_name) + " model 'hyper' key '" + shown(key) +
                              "' maps to invalid position " + shown(position) + ".");
        }
        if (fits) slots[py::int_(position.cast<long>() - 1)] = value;
    }
    if (fits) return {slots, py::object()};
    return {py::object(), max_theta};
}

[[noreturn]] void refuse_count(const Context& ctx, const std::string& got) {
    const long lo = ctx.row.min_count;
    const long hi = ctx.row.max_count;
    if (lo == hi) {
        refuse(ctx.c, "corvel safety check: " + shown(ctx.model_name) + " model expects exactly " + std::to_string(lo) +
                          " hyperparameter entr" + (lo == 1 ? "y" : "ies") + "; got " + got + ".");
    }
    refuse(ctx.c, "corvel safety check: " + shown(ctx.model_name) + " model expects between " + std::to_string(lo) +
                      " and " + std::to_string(hi) + " hyperparameter entries; got " + got + ".");
}

}  // namespace

void normalize_random_hyper(const Call& c, const py::dict& entry, py::handle model_name, const std::string& model) {
    py::object block = mapping_get(entry, "hyper");
    if (block.is_none()) return;

    Context ctx{c, model_name, hyper_row(model), py::dict()};
    for (const auto& [name, position] : ctx.row.names) ctx.name_map[py::str(name)] = py::int_(position);

    if (PyDict_Check(block.ptr())) {
        Spread spread = spread_by_name(ctx, block);
        if (spread.too_many) refuse_count(ctx, shown(spread.too_many));
        block = spread.list;
    }
    if (!PyList_Check(block.ptr())) {
        refuse(c, "corvel safety check: " + shown(model_name) +
                      " model 'hyper' must be a list of dicts or a dict with semantic names.");
    }

    const Py_ssize_t count = PyObject_Size(block.ptr());
    if (count < 0) throw py::error_already_set();
    if (count < ctx.row.min_count || count > ctx.row.max_count) refuse_count(ctx, std::to_string(count));

    py::set allowed = text_set(element_keys);
    py::list validated_entries;
    for (py::handle element : paced(block)) {
        py::dict element_dict = plain_dict(element);
        py::set extra = keys_outside(element_dict, allowed);
        if (!extra.empty()) {
            const std::string allowed_text = sorted_joined(allowed);
            refuse(c, "corvel safety check: " + shown(model_name) + " model 'hyper' only allows " + allowed_text +
                          "; found " + sorted_joined(extra) + ".");
        }
        validated_entries.append(element_dict);
    }
    entry["hyper"] = validated_entries;
}

}  // namespace corvel::safety
