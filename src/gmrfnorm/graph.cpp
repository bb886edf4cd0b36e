#include "gmrfnorm/graph.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::gmrf {

template <class T>
RowGraph graph_from_dense(const T* a, std::int64_t n) {
    RowGraph g;
    g.n = n;
    g.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    g.nonfinite.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const T* row = a + i * n;
        bool bad = false;
        for (std::int64_t j = 0; j < n; ++j) {
            const T x = row[j];
            // x - x is NaN exactly for NaN and infinities
            bad |= !(x - x == T(0));
            if ((x > T(0) || x < T(0)) && j != i) g.col.push_back(j);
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

template RowGraph graph_from_dense<double>(const double*, std::int64_t);
template RowGraph graph_from_dense<float>(const float*, std::int64_t);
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
