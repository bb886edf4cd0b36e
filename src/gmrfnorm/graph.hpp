// Graph of a precision matrix: the off-diagonal non-zeros of each row, and
// its connected components.  Plain C++ on raw arrays.
#pragma once

#include <cstdint>
#include <vector>

namespace corvel::gmrf {

struct RowGraph {
    std::int64_t n = 0;
    std::vector<std::int64_t> ptr;        // n + 1 offsets into col
    std::vector<std::int64_t> col;        // per row: off-diagonal non-zero columns, ascending
    std::vector<double> val;              // the entry at each of them, as read
    std::vector<double> diag;             // per row: its diagonal entry, as read
    std::vector<std::uint8_t> nonfinite;  // per row: holds a NaN or infinite entry
};

// `a` is a C-contiguous n x n matrix.  An entry is an edge when its absolute
// value is greater than zero: NaN is no edge, an infinity is one.  The graph
// keeps the values it read, so that later passes over a large matrix need
// not read it again where it no longer sits in the caches.  With
// `copy_to` (another C-contiguous n x n matrix) the same pass also copies
// `a` there, so that the copy and the scan read the matrix once.
template <class T>
RowGraph graph_from_dense(const T* a, std::int64_t n, T* copy_to = nullptr);

// Same graph, read from the stored positions of a CSR structure (duplicates
// and unsorted columns allowed) with the values of its dense form `a`, so
// positions whose summed value is zero are no edge.
template <class T>
RowGraph graph_from_csr(const T* a, std::int64_t n, const std::int64_t* indptr, const std::int64_t* indices);

// Depth-first search from each unseen node in increasing order, following
// each row's own entries: the components in the order of their first node,
// each sorted ascending.
std::vector<std::vector<std::int64_t>> connected_components(const RowGraph& g);

}  // namespace corvel::gmrf
