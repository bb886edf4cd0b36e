// The gate's entry: the call snapshot and the fixed order of checks.
#include "_safety/safety.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvel::safety {

namespace {

struct GateOrder {
    std::string family_allow_list;
    std::vector<GateStep> checks;
};

// Set by the module's start-up.  A request holds the order it started with,
// so a second import of the module that sets it again cannot pull it away
// mid-request.
std::shared_ptr<const GateOrder>& gate_order() {
    static std::shared_ptr<const GateOrder> order = std::make_shared<const GateOrder>();
    return order;
}

}  // namespace

void set_gate_order(std::string family_allow_list, std::vector<GateStep> checks) {
    gate_order() = std::make_shared<const GateOrder>(GateOrder{std::move(family_allow_list), std::move(checks)});
}

py::dict capture_user_call(const Call& c, const py::tuple& args, const py::dict& kwargs) {
    py::dict snapshot = corvel::steal_or_throw<py::dict>(PyDict_Copy(kwargs.ptr()));
    snapshot["__args__"] = args.empty() ? py::tuple() : args;

    const std::shared_ptr<const GateOrder> order = gate_order();
    py::object families = c.global(order->family_allow_list.c_str())(snapshot);
    if (PyTuple_CheckExact(families.ptr())) {
        snapshot["__families__"] = families;
    } else {
        // The checks still get the result itself.
        snapshot["__families__"] = corvel::steal_or_throw(PySequence_Tuple(families.ptr()));
    }

    for (const GateStep& step : order->checks) {
        py::object check = c.global(step.check.c_str());
        if (step.takes_families) {
            check(snapshot, py::arg("families") = families);
        } else {
            check(snapshot);
        }
    }
    return snapshot;
}

}  // namespace corvel::safety
