// Symbolic analysis of the supernodal Cholesky factorisation: all that
// depends on the pattern of the block only (the fill-reducing order, the
// elimination tree, the supernodes and the rows of each), computed once
// before the numeric factorisation, in the manner of CHOLMOD's analyze and
// Eigen's analyzePattern.
#pragma once

#include "gmrfnorm/sparse.hpp"

#include <vector>

namespace corvel::gmrf {

struct SupernodalPattern {
    SparseIndex n = 0;
    // New position of node i: the chosen fill-reducing order, postordered.
    std::vector<SparseIndex> perm;
    // Supernode s holds columns first[s] .. first[s + 1] - 1; its rows are
    // rows[rowptr[s] .. rowptr[s + 1]) (its own columns first, then the rows
    // below, ascending); its panel is a column-major (rows x width) matrix at
    // offset panelptr[s].
    std::vector<SparseIndex> first;
    std::vector<SparseIndex> rowptr;
    std::vector<SparseIndex> rows;
    std::vector<SparseIndex> panelptr;
    std::vector<SparseIndex> snode;  // supernode of each column
    // Per row of L, 1 + the number of its entries below the diagonal.
    std::vector<double> row_terms;

    SparseIndex count() const { return static_cast<SparseIndex>(first.size()) - 1; }
};

SupernodalPattern analyse_pattern(const SparseBlock& M);

}  // namespace corvel::gmrf
