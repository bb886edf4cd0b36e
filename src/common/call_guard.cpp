#include "common/call_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/auxv.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
// No installed header declares these.  glibc keeps a thread's records on one
// last-in first-out chain, whose top is a word of the thread's descriptor;
// call_guard.hpp says in which order its unwind runs them.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer*, void (*)(void*), void*) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer*, int) noexcept;
#endif

namespace corvel {

namespace detail {

struct ExitRecord {
#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
    _pthread_cleanup_buffer buffer{};
#endif
    ExitRecord* next_free = nullptr;
    ExitRecord* next_made = nullptr;
};

// Stack addresses as numbers: a frame f lies in the free part of the known
// stack when f - floor < top - floor (one comparison; an unknown stack has
// floor == top).
struct ThreadRecord {
    std::uintptr_t low = 0;
    std::uintptr_t floor = 0;
    std::uintptr_t top = 0;
    bool main_thread = false;
    // The main thread: the stack limit its bounds were computed from, and
    // the frame below which a call reads the limit again.
    rlim_t limit = 0;
    std::uintptr_t read_again_below = 0;
    unsigned off_stack_calls = 0;
    unsigned records_made = 0;
#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
    // The word that holds the top of the thread's chain; null where it was
    // not found (then calls push no exit record).
    _pthread_cleanup_buffer** chain = nullptr;
#endif
    ExitRecord* free_records = nullptr;
    ExitRecord* made_records = nullptr;
};

}  // namespace detail

namespace {

using detail::ExitRecord;
using detail::ThreadRecord;

constexpr std::size_t kReserve = std::size_t(256) << 10;
// How much deeper than the deepest call so far a call of the main thread
// runs before the stack limit is read again: on a stack of 1 MiB or more,
// less than the reserve minus a level of a chain, so no chain steps over the
// reserve unseen.
constexpr std::uintptr_t kReadAgainStep = std::uintptr_t(32) << 10;
// Our calls under way on stacks of unknown bounds: a level of a chain of
// conversions costs up to about 8 KiB of native stack, so such a chain stays
// within about half a megabyte.
constexpr unsigned kOffStackCalls = 64;

const char kRecursionMessage[] = "maximum recursion depth exceeded while calling a corvel function";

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

// The calling thread's record, owned by its `Owner` (made_record below),
// which frees it when the thread ends; `gone` stays set after that, for
// calls made later in the thread's end (from a pthread key's destructor).
thread_local ThreadRecord* current = nullptr;
thread_local bool gone = false;

struct Owner {
    ThreadRecord* record = nullptr;
    ~Owner() {
        gone = true;
        current = nullptr;
        // A call that never ended (a greenlet left inside one when its
        // thread ended) keeps its exit record on the chain of the ended
        // thread: then nothing is freed.
        if (record == nullptr) return;
        unsigned free = 0;
        for (ExitRecord* r = record->free_records; r != nullptr; r = r->next_free) ++free;
        if (free != record->records_made) return;
        for (ExitRecord* r = record->made_records; r != nullptr;) {
            ExitRecord* next = r->next_made;
            delete r;
            r = next;
        }
        delete record;
    }
};

#if defined(__linux__)
// The main thread's stack: its top is the end of the program's file name,
// which the kernel writes first, just below the top of the stack, and the
// kernel lets the stack grow to the stack limit below that top.  Below 128 MiB it keeps
// the space free of other mappings; above, or unlimited, the C library's own
// reading (a parse of /proc/self/maps) tells what is free.
bool read_main_stack(ThreadRecord& t, rlim_t limit) {
    const auto name = static_cast<std::uintptr_t>(getauxval(AT_EXECFN));
    if (name == 0 || limit == RLIM_INFINITY || limit > (rlim_t(128) << 20)) return false;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t end = name + std::strlen(reinterpret_cast<const char*>(name)) + 1 + sizeof(void*);
    t.top = (end + page - 1) & ~(page - 1);
    t.low = t.top > limit ? t.top - limit : 0;
    return true;
}
#endif

// Reads the bounds of the calling thread's stack; an unknown stack keeps
// floor == top.
void read_bounds(ThreadRecord& t, std::uintptr_t frame) {
    t.low = t.top = 0;
#if defined(__linux__)
    bool known = false;
    if (t.main_thread) {
        rlimit limit{};
        if (getrlimit(RLIMIT_STACK, &limit) == 0) {
            t.limit = limit.rlim_cur;
            known = read_main_stack(t, limit.rlim_cur);
        }
    }
    pthread_attr_t attr;
    if (!known && pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
            t.low = reinterpret_cast<std::uintptr_t>(low);
            t.top = t.low + size;
        }
        pthread_attr_destroy(&attr);
    }
    if (t.main_thread) {
        // From the top when the frame lies elsewhere (a first call on a
        // stack of its own).
        const std::uintptr_t from = frame >= t.low && frame < t.top ? frame : t.top;
        t.read_again_below = from > kReadAgainStep ? from - kReadAgainStep : 0;
    }
#else
    (void)frame;
#endif
    t.floor = std::min(t.low + std::min<std::uintptr_t>(kReserve, (t.top - t.low) / 8), t.top);
}

// The main thread, when a call on its stack runs deeper than any before:
// the bounds again, if the stack limit changed.
void follow_stack_limit(ThreadRecord& t, std::uintptr_t frame) {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != t.limit) {
        read_bounds(t, frame);
    } else {
        t.read_again_below = frame > kReadAgainStep ? frame - kReadAgainStep : 0;
    }
}

bool on_main_thread() {
#if defined(__linux__)
    return getpid() == static_cast<pid_t>(syscall(SYS_gettid));
#else
    return false;
#endif
}

void find_chain(ThreadRecord& t);

// The calling thread's record, made now; null where it cannot be made (no
// memory, or the thread's end has begun).
ThreadRecord* made_record(std::uintptr_t frame) noexcept {
    if (gone) return nullptr;
    thread_local Owner owner;
    auto* t = new (std::nothrow) ThreadRecord;
    if (t == nullptr) return nullptr;
    t->main_thread = on_main_thread();
    read_bounds(*t, frame);
    find_chain(*t);
    owner.record = t;
    current = t;
    return t;
}

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
void on_thread_exit(void*) {
    if (interpreter_exiting()) stop_thread();
}

// Where the top of the chain lies in a thread's descriptor (pthread_self()),
// found once by pushing two records and watching which word follows them;
// the C library's own calls cost more than the rest of the guard together,
// so a call reads and writes the word itself.  -1 where it was not found.
constexpr std::ptrdiff_t kNotFound = -1;
constexpr std::ptrdiff_t kUnknown = -2;
std::ptrdiff_t chain_offset = kUnknown;

std::ptrdiff_t find_chain_offset() {
    // The descriptor is larger than this on every glibc; the word lies well
    // inside.
    constexpr std::ptrdiff_t kScan = 1024;
    auto* const self = reinterpret_cast<char*>(pthread_self());
    auto word = [self](std::ptrdiff_t offset) {
        _pthread_cleanup_buffer* value;
        std::memcpy(&value, self + offset, sizeof value);
        return value;
    };
    _pthread_cleanup_buffer below{}, above{};
    _pthread_cleanup_push(&below, nullptr, nullptr);
    _pthread_cleanup_push(&above, nullptr, nullptr);
    std::ptrdiff_t found = kNotFound;
    for (std::ptrdiff_t offset = 0; offset < kScan && found == kNotFound; offset += sizeof(void*)) {
        if (word(offset) == &above) found = offset;
    }
    _pthread_cleanup_pop(&above, 0);
    const bool follows = found != kNotFound && word(found) == &below;
    _pthread_cleanup_pop(&below, 0);
    return follows && word(found) == below.__prev ? found : kNotFound;
}

void find_chain(ThreadRecord& t) {
    if (chain_offset == kUnknown) chain_offset = find_chain_offset();
    if (chain_offset != kNotFound)
        t.chain = reinterpret_cast<_pthread_cleanup_buffer**>(reinterpret_cast<char*>(pthread_self()) + chain_offset);
}

// Puts the record on top of the chain.
inline void link(ThreadRecord& t, ExitRecord* r) noexcept {
    if (t.chain != nullptr) {
        r->buffer.__prev = *t.chain;
        *t.chain = &r->buffer;
    }
}

// Takes the record off the chain: popped when it is on top, as it is but
// for calls that ended out of order; unlinked where it stands otherwise; not
// there at all once an unwind ran it.
inline void unlink(ThreadRecord& t, ExitRecord* r) noexcept {
    _pthread_cleanup_buffer* const mine = &r->buffer;
    if (t.chain == nullptr) return;
    if (*t.chain == mine) {
        *t.chain = mine->__prev;
        return;
    }
    for (_pthread_cleanup_buffer* above = *t.chain; above != nullptr; above = above->__prev) {
        if (above->__prev == mine) {
            above->__prev = mine->__prev;
            return;
        }
    }
}
#else
void find_chain(ThreadRecord&) {}
inline void link(ThreadRecord&, ExitRecord*) noexcept {}
inline void unlink(ThreadRecord&, ExitRecord*) noexcept {}
#endif

std::uintptr_t frame_address() noexcept {
    // The frame's address, not a local's: a sanitizer may keep locals
    // elsewhere.  The stack grows down on every platform that we build for.
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

CallScope::CallScope() noexcept : thread_(current) {
    const std::uintptr_t frame = frame_address();
    ThreadRecord* const t = thread_;
    if (t != nullptr && frame - t->floor < t->top - t->floor && frame >= t->read_again_below &&
        t->free_records != nullptr) {
        exit_record_ = t->free_records;
        t->free_records = exit_record_->next_free;
        link(*t, exit_record_);
        return;
    }
    enter_slow(frame);
}

// The thread's first call, a frame off the free part of the known stack, or
// no free exit record.
void CallScope::enter_slow(std::uintptr_t frame) noexcept {
    if (thread_ == nullptr && (thread_ = made_record(frame)) == nullptr) return;
    ThreadRecord& t = *thread_;
    if (!admit_frame(frame)) {
        admitted_ = false;
        return;
    }
    ExitRecord* r = t.free_records;
    if (r != nullptr) {
        t.free_records = r->next_free;
    } else if ((r = new (std::nothrow) ExitRecord) != nullptr) {
#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
        r->buffer.__routine = &on_thread_exit;
#endif
        r->next_made = t.made_records;
        t.made_records = r;
        ++t.records_made;
    } else {
        if (off_stack_) --t.off_stack_calls;
        PyErr_NoMemory();
        admitted_ = false;
        return;
    }
    exit_record_ = r;
    link(t, r);
}

bool CallScope::admit_frame(std::uintptr_t frame) noexcept {
    ThreadRecord& t = *thread_;
    if (frame >= t.low && frame < t.read_again_below) follow_stack_limit(t, frame);
    if (frame - t.floor < t.top - t.floor) return true;
    if ((frame < t.low || frame >= t.top) && t.off_stack_calls < kOffStackCalls) {
        ++t.off_stack_calls;
        off_stack_ = true;
        return true;
    }
    PyErr_SetString(PyExc_RecursionError, kRecursionMessage);
    return false;
}

CallScope::~CallScope() {
    ExitRecord* const r = exit_record_;
    if (r == nullptr) return;
    ThreadRecord& t = *thread_;
    unlink(t, r);
    r->next_free = t.free_records;
    t.free_records = r;
    if (off_stack_) --t.off_stack_calls;
}

namespace detail {

void stop_if_exiting() noexcept {
    if (interpreter_exiting()) stop_thread();
}

}  // namespace detail

}  // namespace corvel
