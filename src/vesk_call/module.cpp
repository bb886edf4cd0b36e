// corvel.vesk_call: where the engine executable, the tessel executable and the
// remote launcher script are installed.  Loading this module never loads the
// option store; vesk_call_no_remote imports it when it runs.
#include "common/function.hpp"
#include "common/module.hpp"
#include "vesk_call/locator.hpp"

namespace cv = corvel::vesk_call;
using corvel::Call;

CORVEL_MODULE(vesk_call, m) {
    m.doc() = py::none();
    m.attr("os") = py::module_::import("os");
    m.attr("platform") = py::module_::import("platform");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");

    corvel::def(m, {"_bits", std::nullopt, {}, "str"}, cv::bits);
    corvel::def(m, {"_system", std::nullopt, {}, "str"}, cv::system);
    corvel::def(m, {"_machine", std::nullopt, {}, "str"}, cv::machine);
    corvel::def(m, {"_package_root", std::nullopt, {}, "str"}, cv::package_root);
    corvel::def(m, {"_resolve_path", std::nullopt, {corvel::varargs("parts")}, "Optional[str]"},
                [](const Call& c) { return cv::resolve_path(c, c["parts"]); });
    corvel::def(m, {"vesk_call_builtin", std::nullopt, {}, "str"}, cv::vesk_call_builtin);
    corvel::def(m, {"tessel_call_builtin", std::nullopt, {}, "str"}, cv::tessel_call_builtin);
    corvel::def(m, {"vesk_remote_script", std::nullopt, {}, "Optional[str]"}, cv::vesk_remote_script);
    corvel::def(m, {"vesk_call_no_remote", std::nullopt, {}, "str"}, cv::vesk_call_no_remote);
}
