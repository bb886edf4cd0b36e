// corvel.options: the process-wide options of the VESK engine and the tessel
// executable.
#include "common/function.hpp"
#include "common/module.hpp"
#include "options/store.hpp"

#include <string>

namespace co = corvel::options;
using corvel::arg;
using corvel::Call;
using corvel::varargs;
using corvel::varkw;

namespace {

// from <package>.<module> import <name>; both imports are required.
py::object import_from(const std::string& module, const char* name) {
    py::module_ mod = py::module_::import(module.c_str());
    if (!py::hasattr(mod, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module.c_str());
        throw py::error_already_set();
    }
    return mod.attr(name);
}

}  // namespace

CORVEL_MODULE(options, m) {
    m.doc() = py::none();
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Optional", "Union"}) m.attr(name) = typing.attr(name);

    const std::string self = py::str(m.attr("__name__"));
    const std::size_t dot = self.rfind('.');
    const std::string package = dot == std::string::npos ? std::string("corvel") : self.substr(0, dot);
    for (const char* name : {"vesk_call_builtin", "tessel_call_builtin", "vesk_remote_script"}) {
        m.attr(name) = import_from(package + ".vesk_call", name);
    }
    m.attr("_any_mb") = import_from(package + ".utils", "vesk_anyMultibyteUTF8Characters");
    m.attr("_VESK_OPTIONS") = py::dict();

    corvel::def(m, {"_cpu_default_string", std::nullopt, {}, "str"}, co::cpu_default_string);
    corvel::def(m, {"vesk_get_option_default", std::nullopt, {}, "Dict[str, Any]"}, co::vesk_get_option_default);
    corvel::def(m, {"vesk_get_option", std::nullopt, {arg("option", py::none(), "Optional[Union[str, list]]")}, "Any"},
                [](const Call& c) { return co::vesk_get_option(c, c[0]); });
    corvel::def(m, {"_set_one", std::nullopt, {arg("option", "str"), arg("value", "Any")}, "None"},
                [](const Call& c) { return co::set_one(c, c[0], c[1]); });
    corvel::def(m, {"_post_set_checks", std::nullopt, {}, "None"}, co::post_set_checks);
    corvel::def(m, {"vesk_set_option", std::nullopt, {varargs("args"), varkw("kwargs")}},
                [](const Call& c) { return co::vesk_set_option(c, c[0], c[1]); });
    corvel::def(m, {"vesk_enabled_VESKjoint_features", std::nullopt, {}, "bool"},
                co::vesk_enabled_VESKjoint_features);
}
