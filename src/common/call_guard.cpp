#include "common/call_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
// No installed header declares these.  glibc keeps a thread's records on one
// last-in first-out chain; a thread's unwind (pthread_exit, cancellation)
// runs each record once it has left the frame that holds it, and a record
// not on the thread's stack (ours are on the heap) at the first frame.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer*, void (*)(void*), void*) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer*, int) noexcept;
#endif

namespace corvel {

namespace {

bool interpreter_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread waits here until the process ends; signals go to the others.
[[noreturn]] void stop_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

constexpr std::size_t kReserve = std::size_t(256) << 10;
// How much deeper than its first call the main thread runs before its
// stack's bounds are read.
constexpr std::size_t kMainThreadLead = std::size_t(32) << 10;

struct ThreadRecord {
#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
    _pthread_cleanup_buffer exit_record{};
    bool exit_registered = false;
#endif
    bool exit_pending = true;
    bool main_thread = false;
    bool bounds_known = false;
    // The lowest address of the thread's stack; null while unknown.
    const char* low = nullptr;
    // low + the reserve: a frame on the stack below it is refused.
    const char* floor = nullptr;
    // The main thread reads its bounds once a frame lies below this.
    const char* lead = nullptr;
    // Frames below this take the slow path (the only test on every call).
    const char* slow_below = nullptr;
};

// The calling thread's record; owned by `owner` below, whose destructor
// runs when the thread ends.  A pointer of its own so that the test on every
// call reads a plain thread-local word (no guard for its construction).
thread_local ThreadRecord* current = nullptr;

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
// The mark of our exit records (this file is linked into each module, and
// each module keeps a record of its own per thread): an argument that no
// other record can carry, as no object lives at that address.
void* const kOurs = reinterpret_cast<void*>(std::uintptr_t(0x636f7276656c0001u));

void on_thread_exit(void*) {
    if (interpreter_exiting()) stop_thread();
}

// The record on top of the calling thread's chain, read by pushing a probe
// and popping it again (nothing runs in between).
_pthread_cleanup_buffer* chain_top() {
    _pthread_cleanup_buffer probe;
    _pthread_cleanup_push(&probe, nullptr, nullptr);
    _pthread_cleanup_buffer* top = probe.__prev;
    _pthread_cleanup_pop(&probe, 0);
    return top;
}

// Puts the exit record on the chain, unless a record of someone else's is
// there: pushed above a record that its owner pops later (pthread_once's,
// while the once routine runs), ours would be dropped from the chain with
// it.  The next call tries again.
void register_exit_record(ThreadRecord& t) {
    for (_pthread_cleanup_buffer* r = chain_top(); r != nullptr; r = r->__prev) {
        if (r->__arg != kOurs) return;
    }
    _pthread_cleanup_push(&t.exit_record, &on_thread_exit, kOurs);
    t.exit_registered = true;
    t.exit_pending = false;
}

// Takes the exit record off the chain, at the thread's end: the C library
// may give the thread's descriptor, chain included, to the next thread.  A
// thread's unwind has run and dropped it already; a record of another
// module's made later may lie above it.
void unregister_exit_record(ThreadRecord& t) {
    _pthread_cleanup_buffer* const mine = &t.exit_record;
    _pthread_cleanup_buffer* top = chain_top();
    if (top == mine) {
        _pthread_cleanup_pop(mine, 0);
        return;
    }
    for (_pthread_cleanup_buffer* r = top; r != nullptr; r = r->__prev) {
        if (r->__prev == mine) {
            r->__prev = mine->__prev;
            return;
        }
    }
}
#else
void register_exit_record(ThreadRecord& t) { t.exit_pending = false; }
#endif

bool on_main_thread() {
#if defined(__linux__)
    return getpid() == static_cast<pid_t>(syscall(SYS_gettid));
#else
    return false;
#endif
}

// Reads the bounds of the calling thread's stack, where the C library tells
// them.
void read_bounds(ThreadRecord& t) {
    t.bounds_known = true;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
        t.low = static_cast<const char*>(low);
        t.floor = t.low + std::min(kReserve, size / 8);
    }
    pthread_attr_destroy(&attr);
#endif
}

void set_slow_below(ThreadRecord& t) {
    if (t.exit_pending) {
        t.slow_below = reinterpret_cast<const char*>(UINTPTR_MAX);
    } else if (!t.bounds_known) {
        t.slow_below = t.lead;
    } else {
        t.slow_below = t.floor;
    }
}

// Owns the calling thread's record: made at the thread's first call, freed
// when the thread ends.
struct Owner {
    ThreadRecord* record = nullptr;
    ~Owner() {
        if (record == nullptr) return;
#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
        if (record->exit_registered) unregister_exit_record(*record);
#endif
        current = nullptr;
        delete record;
    }
};

// The calling thread's record, made now if it has none; null where it
// cannot be made (no memory).
ThreadRecord* thread_record() {
    if (current != nullptr) return current;
    thread_local Owner owner;
    auto* t = new (std::nothrow) ThreadRecord;
    if (t == nullptr) return nullptr;
    owner.record = t;
    current = t;
    t->main_thread = on_main_thread();
    if (t->main_thread) {
        const auto* frame = static_cast<const char*>(__builtin_frame_address(0));
        t->lead = frame > reinterpret_cast<const char*>(kMainThreadLead) ? frame - kMainThreadLead : nullptr;
    } else {
        read_bounds(*t);
    }
    register_exit_record(*t);
    set_slow_below(*t);
    return t;
}

// A frame below the record's slow_below: registers a pending exit record,
// reads the main thread's bounds when it has run deep enough, and refuses a
// frame in the reserve of the thread's stack.
bool slow_path(ThreadRecord& t, const char* frame) {
    if (t.exit_pending) register_exit_record(t);
    if (!t.bounds_known && frame < t.lead) read_bounds(t);
    bool refuse = t.low != nullptr && frame >= t.low && frame < t.floor;
    if (refuse && t.main_thread) {
        // A stack limit raised since the bounds were read.
        read_bounds(t);
        refuse = t.low != nullptr && frame >= t.low && frame < t.floor;
    }
    set_slow_below(t);
    if (refuse)
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a corvel function");
    return !refuse;
}

}  // namespace

bool admit_call() {
    ThreadRecord* t = current;
    if (t == nullptr) t = thread_record();
    if (t != nullptr) {
        // The frame's address, not a local's: a sanitizer may keep locals
        // elsewhere.  The stack grows down on every platform that we build for.
        const auto* frame = static_cast<const char*>(__builtin_frame_address(0));
        if (frame < t->slow_below) return slow_path(*t, frame);
    }
    return true;
}

void guard_thread() {
    ThreadRecord* t = current;
    if (t == nullptr) t = thread_record();
    if (t != nullptr && t->exit_pending) {
        register_exit_record(*t);
        set_slow_below(*t);
    }
}

namespace detail {

void stop_if_exiting() noexcept {
    if (interpreter_exiting()) stop_thread();
}

}  // namespace detail

}  // namespace corvel
