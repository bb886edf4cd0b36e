#include "gmrfnorm/graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
// non-zero here); copies them to `out` when it is given.
template <class T>
typename Bits<T>::type chunk_bits(const T* x, T* out, std::int64_t len) {
    using U = typename Bits<T>::type;
    U acc = 0;
    for (std::int64_t k = 0; k < len; ++k) {
        U b;
        std::memcpy(&b, x + k, sizeof b);
        acc |= b << 1;  // drops the sign bit
    }
    if (out != nullptr) std::memcpy(out, x, static_cast<std::size_t>(len) * sizeof(T));
    return acc;
}

}  // namespace

template <class T>
RowGraph graph_from_dense(const T* a, std::int64_t n, T* copy_to) {
    RowGraph g;
    g.n = n;
    g.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    g.nonfinite.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const T* row = a + i * n;
        T* out = copy_to != nullptr ? copy_to + i * n : nullptr;
        bool bad = false;
        for (std::int64_t j0 = 0; j0 < n; j0 += kChunk) {
            const std::int64_t len = std::min(kChunk, n - j0);
            if (chunk_bits(row + j0, out != nullptr ? out + j0 : nullptr, len) == 0) continue;
            for (std::int64_t j = j0; j < j0 + len; ++j) {
                const T x = row[j];
                // x - x is NaN exactly for NaN and infinities
                bad |= !(x - x == T(0));
                if ((x > T(0) || x < T(0)) && j != i) g.col.push_back(j);
            }
        }
        g.nonfinite[static_cast<std::size_t>(i)] = bad;
        g.ptr[static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(g.col.size());
    }
    return g;
}

template <class T>
RowGraph graph_from_csr(const T* a, std::int64_t n, const std::int64_t* indptr,
                        const std::int64_t* indices) {
    RowGraph g;
    g.n = n;
    g.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    g.nonfinite.assign(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> cols;
    for (std::int64_t i = 0; i < n; ++i) {
        cols.assign(indices + indptr[i], indices + indptr[i + 1]);
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        bool bad = false;
        for (std::int64_t j : cols) {
            const T x = a[i * n + j];
            bad |= !(x - x == T(0));
            if ((x > T(0) || x < T(0)) && j != i) g.col.push_back(j);
        }
        g.nonfinite[static_cast<std::size_t>(i)] = bad;
        g.ptr[static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(g.col.size());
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
