// The gate's entry: the call snapshot and the fixed order of checks.
#include "_safety/safety.hpp"

#include <string>
#include <vector>

namespace corvel::safety {

namespace {

struct Step {
    std::string check;
    bool takes_families = false;  // called with families= the family tuple
};

// The gate's fixed order of checks, placed by the module's table at start-up.
// Every check is looked up by name when a request reaches it, so checks
// rebound on the module are the ones called.
std::vector<Step>& gate_order() {
    static std::vector<Step> steps;
    return steps;
}

// The step before the checks: the family allow-list, whose tuple the
// family-driven checks receive.
std::string& family_step() {
    static std::string name;
    return name;
}

}  // namespace

void add_gate_step(int step, const char* name, bool takes_families) {
    if (step == family_allow_list_step) {
        family_step() = name;
        return;
    }
    std::vector<Step>& steps = gate_order();
    if (steps.size() < static_cast<std::size_t>(step)) steps.resize(static_cast<std::size_t>(step));
    steps[static_cast<std::size_t>(step) - 1] = {name, takes_families};
}

py::dict capture_user_call(const Call& c, const py::tuple& args, const py::dict& kwargs) {
    py::dict snapshot = corvel::steal_or_throw<py::dict>(PyDict_Copy(kwargs.ptr()));
    snapshot["__args__"] = args.empty() ? py::tuple() : args;

    py::object families = c.global(family_step().c_str())(snapshot);
    if (PyTuple_CheckExact(families.ptr())) {
        snapshot["__families__"] = families;
    } else {
        // The checks still get the result itself.
        snapshot["__families__"] = corvel::steal_or_throw(PySequence_Tuple(families.ptr()));
    }

    for (const Step& step : gate_order()) {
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
