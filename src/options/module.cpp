// corvel.options: the process-wide options of the VESK engine and the tessel
// executable.
#include "common/function.hpp"
#include "common/module.hpp"
#include "common/pyutil.hpp"
#include "options/store.hpp"

namespace co = corvel::options;
using corvel::arg;
using corvel::Call;
using corvel::Type;
using corvel::varargs;
using corvel::varkw;

// Fills the module namespace that the option functions read through c.global: os, warnings, the
// typing names, the locator functions, the multibyte check and an empty _VESK_OPTIONS dict, so
// every process starts with no user values.
CORVEL_MODULE(options, m) {
    m.doc() = py::none();
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Optional", "Union"}) m.attr(name) = typing.attr(name);

    py::object globals = m.attr("__dict__");
    for (const char* name : {"vesk_call_builtin", "tessel_call_builtin", "vesk_remote_script"}) {
        // Each name is imported relative to this package (level 1) into this module's globals, so
        // loading options also loads the sibling vesk_call module.
        m.attr(name) = corvel::import_from("vesk_call", name, globals, 1);
    }
    m.attr("_any_mb") = corvel::import_from("utils", "vesk_anyMultibyteUTF8Characters", globals, 1);
    // Holds only values a user has set; defaults are never copied in, and reads fall back to a
    // freshly built default table.
    m.attr("_VESK_OPTIONS") = py::dict();

    corvel::def(m, {"_cpu_default_string", std::nullopt, {}, "str"}, co::cpu_default_string);
    corvel::def(m, {"vesk_get_option_default", std::nullopt, {}, "Dict[str, Any]"}, co::vesk_get_option_default);
    corvel::def(m, {"vesk_get_option", std::nullopt, {arg("option", py::none(), "Optional[Union[str, list]]")}, "Any"},
                [](const Call& c) { return co::vesk_get_option(c, c["option"]); });
    // Takes a str option name only; vesk_set_option calls it once per pair.
    corvel::def(m, {"_set_one", std::nullopt, {arg("option", "str").is(Type::str), arg("value", "Any")}, "None"},
                [](const Call& c) { return co::set_one(c, c["option"], c["value"]); });
    corvel::def(m, {"_post_set_checks", std::nullopt, {}, "None"}, co::post_set_checks);
    // Either one key and value given positionally, or keyword pairs; the counts are checked
    // inside.
    corvel::def(m, {"vesk_set_option", std::nullopt, {varargs("args"), varkw("kwargs")}, "None"},
                [](const Call& c) { return co::vesk_set_option(c, c["args"], c["kwargs"]); });
    corvel::def(m, {"vesk_enabled_VESKjoint_features", std::nullopt, {}, "bool"}, co::vesk_enabled_VESKjoint_features);
}
