#include "common/threads.hpp"

#if CORVEL_FORCED_UNWIND
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace corvel {

namespace {

#if CORVEL_FORCED_UNWIND
// The thread waits here until the process ends; signals go to the others.
[[noreturn]] void stop_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}
#endif

}  // namespace

void Unlocked::relock(PyThreadState* state) noexcept {
#if CORVEL_FORCED_UNWIND
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Unwinding would release Python objects without the GIL.
        stop_thread();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

void Pacer::check() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const auto now = std::chrono::steady_clock::now();
    if (since_ == std::chrono::steady_clock::time_point{}) {
        since_ = now;
    } else if (now - since_ >= kSwitch) {
        // A thread waiting for the GIL has asked for it by now: releasing it
        // hands it over.
        { Unlocked handover; }
        since_ = std::chrono::steady_clock::now();
    }
}

}  // namespace corvel
