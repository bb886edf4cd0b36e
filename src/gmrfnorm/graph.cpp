#include "gmrfnorm/graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define CORVEL_STREAMING_COPY 1
#endif

namespace corvel::gmrf {

namespace {

// Entries are tested a chunk at a time: a chunk whose bits are all those of
// +0 or -0 (the common case in a sparse pattern) is skipped with a
// branch-free OR over its bits; only the others are looked at entry by
// entry.
constexpr std::int64_t kChunk = 16;

template <class T>
struct Bits;
template <>
struct Bits<double> {
    using type = std::uint64_t;
};
template <>
struct Bits<float> {
    using type = std::uint32_t;
};

// Non-zero unless every entry of x[0..len) is +0 or -0 (NaN counts as
// non-zero here).  A full chunk has a trip count the compiler knows, so the
// test unrolls into vector loads and ORs.
template <class T>
typename Bits<T>::type chunk_bits(const T* x, std::int64_t len) {
    using U = typename Bits<T>::type;
    auto step = [&](std::int64_t k, U& acc) {
        U b;
        std::memcpy(&b, x + k, sizeof b);
        acc |= b << 1;  // drops the sign bit
    };
    U acc = 0;
    if (len == kChunk) {
        for (std::int64_t k = 0; k < kChunk; ++k) step(k, acc);
    } else {
        for (std::int64_t k = 0; k < len; ++k) step(k, acc);
    }
    return acc;
}

// Entry (i, j) = x of a row: an edge when off the diagonal and greater than
// zero in absolute value; `bad` when NaN or infinite.
template <class T>
void take_entry(T x, std::int64_t i, std::int64_t j, bool& bad, RowGraph& g) {
    // x - x is NaN exactly for NaN and infinities
    bad |= !(x - x == T(0));
    if ((x > T(0) || x < T(0)) && j != i) {
        g.col.push_back(j);
        g.val.push_back(static_cast<double>(x));
    }
}

// The entries j0 .. j1 - 1 of a row that the chunk test found non-zero
// somewhere, one by one.
template <class T>
void examine(const T* row, std::int64_t j0, std::int64_t j1, std::int64_t i, bool& bad, RowGraph& g) {
    for (std::int64_t j = j0; j < j1; ++j) take_entry(row[j], i, j, bad, g);
}

// A graph of n nodes whose rows are yet to be read.
RowGraph graph_of_size(std::int64_t n) {
    RowGraph g;
    g.n = n;
    g.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    g.diag.assign(static_cast<std::size_t>(n), 0.0);
    g.nonfinite.assign(static_cast<std::size_t>(n), 0);
    return g;
}

// Row i is complete: its diagonal entry and whether it held a NaN or an
// infinity.
void close_row(RowGraph& g, std::int64_t i, double diag, bool bad) {
    g.diag[static_cast<std::size_t>(i)] = diag;
    g.nonfinite[static_cast<std::size_t>(i)] = bad;
    g.ptr[static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(g.col.size());
}

// One row: its off-diagonal non-zeros appended to the graph; true when it
// holds a NaN or an infinity.
template <class T>
bool scan_row(const T* row, std::int64_t n, std::int64_t i, RowGraph& g) {
    bool bad = false;
    for (std::int64_t j0 = 0; j0 < n; j0 += kChunk) {
        const std::int64_t len = std::min(kChunk, n - j0);
        if (chunk_bits(row + j0, len) != 0) examine(row, j0, j0 + len, i, bad, g);
    }
    return bad;
}

#ifdef CORVEL_STREAMING_COPY
// Copies of this many entries or more go straight to memory: the copy
// cannot stay in the caches, and bypassing them spares reading every line of
// the destination before it is overwritten.
constexpr std::int64_t kStreamEntries = std::int64_t{1} << 20;  // 8 MiB of doubles

// The row copied to `out` with non-temporal stores and scanned from the same
// loads.  The stores need an sfence before anything else reads `out`.
bool stream_copy_scan_row(const double* row, double* out, std::int64_t n, std::int64_t i, RowGraph& g) {
    bool bad = false;
    auto single = [&](std::int64_t j) {
        long long bits;
        std::memcpy(&bits, row + j, sizeof bits);
        _mm_stream_si64(reinterpret_cast<long long*>(out + j), bits);
        if ((static_cast<std::uint64_t>(bits) << 1) != 0) examine(row, j, j + 1, i, bad, g);
    };
    std::int64_t j0 = 0;
    // 16-byte stores need a 16-byte aligned destination.
    if (n > 0 && (reinterpret_cast<std::uintptr_t>(out) & 15) != 0) single(j0++);
    for (; j0 + kChunk <= n; j0 += kChunk) {
        __m128i acc = _mm_setzero_si128();
        for (std::int64_t k = 0; k < kChunk; k += 2) {
            const __m128d v = _mm_loadu_pd(row + j0 + k);
            _mm_stream_pd(out + j0 + k, v);
            acc = _mm_or_si128(acc, _mm_slli_epi64(_mm_castpd_si128(v), 1));  // drops the sign bits
        }
        acc = _mm_or_si128(acc, _mm_unpackhi_epi64(acc, acc));
        if (_mm_cvtsi128_si64(acc) != 0) examine(row, j0, j0 + kChunk, i, bad, g);
    }
    for (; j0 < n; ++j0) single(j0);
    return bad;
}
#endif

}  // namespace

template <class T>
RowGraph graph_from_dense(const T* a, std::int64_t n, T* copy_to) {
    RowGraph g = graph_of_size(n);
#ifdef CORVEL_STREAMING_COPY
    if constexpr (std::is_same_v<T, double>) {
        if (copy_to != nullptr && n * n >= kStreamEntries) {
            for (std::int64_t i = 0; i < n; ++i) {
                const bool bad = stream_copy_scan_row(a + i * n, copy_to + i * n, n, i, g);
                close_row(g, i, a[i * n + i], bad);
            }
            _mm_sfence();
            return g;
        }
    }
#endif
    for (std::int64_t i = 0; i < n; ++i) {
        const T* row = a + i * n;
        if (copy_to != nullptr) {
            // The library's copy moves the row at full memory speed; the scan
            // then reads the copy from the first-level cache.
            std::memcpy(copy_to + i * n, row, static_cast<std::size_t>(n) * sizeof(T));
            row = copy_to + i * n;
        }
        const bool bad = scan_row(row, n, i, g);
        close_row(g, i, static_cast<double>(row[i]), bad);
    }
    return g;
}

template <class T>
RowGraph graph_from_csr(const T* a, std::int64_t n, const std::int64_t* indptr, const std::int64_t* indices) {
    RowGraph g = graph_of_size(n);
    std::vector<std::int64_t> cols;
    for (std::int64_t i = 0; i < n; ++i) {
        cols.assign(indices + indptr[i], indices + indptr[i + 1]);
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        bool bad = false;
        for (std::int64_t j : cols) take_entry(a[i * n + j], i, j, bad, g);
        close_row(g, i, static_cast<double>(a[i * n + i]), bad);
    }
    return g;
}

template RowGraph graph_from_dense<double>(const double*, std::int64_t, double*);
template RowGraph graph_from_dense<float>(const float*, std::int64_t, float*);
template RowGraph graph_from_csr<double>(const double*, std::int64_t, const std::int64_t*, const std::int64_t*);
template RowGraph graph_from_csr<float>(const float*, std::int64_t, const std::int64_t*, const std::int64_t*);

std::vector<std::vector<std::int64_t>> connected_components(const RowGraph& g) {
    std::vector<std::vector<std::int64_t>> comps;
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(g.n), 0);
    std::vector<std::int64_t> stack;
    for (std::int64_t s = 0; s < g.n; ++s) {
        if (seen[static_cast<std::size_t>(s)]) continue;
        std::vector<std::int64_t> nodes{s};
        seen[static_cast<std::size_t>(s)] = 1;
        stack.assign(1, s);
        while (!stack.empty()) {
            const std::int64_t u = stack.back();
            stack.pop_back();
            for (std::int64_t p = g.ptr[static_cast<std::size_t>(u)]; p < g.ptr[static_cast<std::size_t>(u) + 1]; ++p) {
                const std::int64_t v = g.col[static_cast<std::size_t>(p)];
                if (seen[static_cast<std::size_t>(v)]) continue;
                seen[static_cast<std::size_t>(v)] = 1;
                stack.push_back(v);
                nodes.push_back(v);
            }
        }
        std::sort(nodes.begin(), nodes.end());
        comps.push_back(std::move(nodes));
    }
    return comps;
}

}  // namespace corvel::gmrf
