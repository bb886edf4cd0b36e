#include "common/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__GLIBC__)
// glibc runs these records when a thread is cancelled or calls pthread_exit,
// from the first frame unwound on, whose stack lies above every record not
// kept on the stack (as ours are): before any cleanup of any frame.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer*, void (*)(void*), void*) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer*, int) noexcept;
#endif

namespace corvel {

namespace {

[[maybe_unused]] bool interpreter_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread waits here until the process ends; signals go to the others.
[[noreturn, maybe_unused]] void stop_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

#if defined(__GLIBC__)
struct ExitGuard::Record {
    _pthread_cleanup_buffer buffer;
};

namespace {
void on_thread_exit(void*) {
    if (interpreter_exiting()) stop_thread();
}
}  // namespace

// On the heap: a record on the stack would only run once the frames below
// it were unwound.
ExitGuard::ExitGuard() : record_(new Record) { _pthread_cleanup_push(&record_->buffer, &on_thread_exit, nullptr); }

ExitGuard::~ExitGuard() {
    _pthread_cleanup_pop(&record_->buffer, 0);
    delete record_;
}
#else
struct ExitGuard::Record {};
ExitGuard::ExitGuard() : record_(nullptr) {}
ExitGuard::~ExitGuard() = default;
#endif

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
